// SPDX-License-Identifier: MIT OR Apache-2.0
// skipTags and forEachFrame over arbitrary inputs: the bytes between the tags stay inside the
// input, and every frame of a walk lies inside the buffer, after the previous one, with the
// header values its first bytes say. The walk stops where the visitor says (last input byte).
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"

namespace {

struct Walk {
  const uint8_t* start;
  int32_t length;
  int32_t nextOffset;  // frames come in order and do not overlap
  int frames;
  int stopAfter;       // the visitor stops the walk at this frame (0: never)
};

int32_t visit(void* context, const uint8_t* frame, int32_t length, int32_t offset,
              const mp3::FrameInfo* info) {
  Walk* walk = static_cast<Walk*>(context);
  FUZZ_CHECK(frame == walk->start + offset);
  FUZZ_CHECK(offset >= walk->nextOffset);
  // A free-format length found by the search may be as short as the header (4 bytes), and a
  // caller's length is taken as it is; the frame still lies inside the buffer.
  FUZZ_CHECK(length >= 4 && length <= walk->length - offset);
  FUZZ_CHECK(mp3::headerIsValid(frame));
  FUZZ_CHECK(info->bytesConsumed == length);
  FUZZ_CHECK(info->layer == mp3::headerLayer(frame));
  FUZZ_CHECK(info->sampleRate == mp3::headerSampleRate(frame));
  FUZZ_CHECK(info->channels == mp3::headerChannels(frame));
  // Touch the whole frame.
  uint32_t sum = 0;
  for (int32_t i = 0; i < length; ++i) sum += frame[i];
  FUZZ_CHECK(sum >= frame[0]);
  walk->nextOffset = offset + length;
  ++walk->frames;
  return walk->frames == walk->stopAfter ? 1000 + walk->frames : 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  std::vector<uint8_t> buffer(data, data + size - 1);
  const uint8_t* start = buffer.empty() ? nullptr : buffer.data();

  const uint8_t* inner = start;
  uint32_t innerLength = static_cast<uint32_t>(buffer.size());
  if (innerLength > 0) {
    mp3::skipTags(&inner, &innerLength);
    FUZZ_CHECK(inner >= start && inner + innerLength <= start + buffer.size());
    if (innerLength > 0) {
      uint32_t sum = 0;
      for (uint32_t i = 0; i < innerLength; ++i) sum += inner[i];
      FUZZ_CHECK(sum >= inner[0]);
    }
  }

  Walk walk = {start, static_cast<int32_t>(buffer.size()), 0, 0, data[size - 1] % 8};
  const int32_t stopped =
      mp3::forEachFrame(start, static_cast<int32_t>(buffer.size()), visit, &walk);
  if (walk.stopAfter != 0 && walk.frames == walk.stopAfter) {
    FUZZ_CHECK(stopped == 1000 + walk.stopAfter);
  } else {
    FUZZ_CHECK(stopped == 0);
    FUZZ_CHECK(walk.stopAfter == 0 || walk.frames < walk.stopAfter);
  }
  // Frames lie between the tags.
  if (walk.frames > 0) {
    FUZZ_CHECK(walk.nextOffset <= static_cast<int32_t>(inner - start + innerLength));
  }
  return 0;
}
