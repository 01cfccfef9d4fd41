// SPDX-License-Identifier: MIT OR Apache-2.0
// decodeBuffer over whole inputs, through the bounded variant so that the growth of the sample
// buffer, a failing allocation and the sample limit are reached too. The last byte of the input
// chooses the bounds; the rest is the stream.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mp3/front/front.h"

namespace {

int gResizesLeft = 0;  // resizes that succeed before the next one fails; < 0: never fails

void* limitedResize(void* block, size_t bytes) {
  if (gResizesLeft == 0) return nullptr;
  if (gResizesLeft > 0) --gResizesLeft;
  return std::realloc(block, bytes);
}

struct Progress {
  int32_t length;
  int32_t lastPosition;
  int calls;
};

void onProgress(void* context, int32_t totalLength, int32_t position, const mp3::FrameInfo* info) {
  Progress* progress = static_cast<Progress*>(context);
  FUZZ_CHECK(totalLength == progress->length);
  FUZZ_CHECK(position > progress->lastPosition && position <= totalLength);
  FUZZ_CHECK(info->channels == 1 || info->channels == 2);
  progress->lastPosition = position;
  ++progress->calls;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 0x7FFFFFFF) return 0;
  const uint8_t choice = data[size - 1];
  // The stream in an allocation of its own exact size.
  std::vector<uint8_t> stream(data, data + size - 1);
  mp3::DecodeLimits limits = mp3::kDefaultDecodeLimits;
  limits.resize = limitedResize;
  gResizesLeft = -1;
  if (choice & 0x80) gResizesLeft = choice & 3;          // the first, second ... resize fails
  if (choice & 0x40) limits.maxSamples = (choice & 0x3F) * 577;  // a small sample limit

  mp3::DecoderState state;
  std::memset(&state, 0xEE, sizeof state);  // decodeBuffer resets whatever the caller's state held
  mp3::DecodedAudio result;
  std::memset(&result, 0xEE, sizeof result);
  Progress progress = {static_cast<int32_t>(stream.size()), 0, 0};
  mp3::decodeBufferWithin(&state, stream.empty() ? nullptr : stream.data(),
                          static_cast<int32_t>(stream.size()), &result, onProgress, &progress,
                          &limits);

  FUZZ_CHECK(result.sampleCount >= 0 && result.sampleCount <= limits.maxSamples);
  FUZZ_CHECK((result.pcm == nullptr) == (result.sampleCount == 0));
  FUZZ_CHECK(result.status == mp3::kFrontOk || result.status == mp3::kFrontOutOfMemory ||
             result.status == mp3::kFrontSizeLimit);
  if (result.sampleCount > 0) {
    FUZZ_CHECK(result.channels >= 0 && result.channels <= 2);
    FUZZ_CHECK(result.layer >= 1 && result.layer <= 3);
    FUZZ_CHECK(result.sampleRate >= 8000 && result.sampleRate <= 48000);
    FUZZ_CHECK(result.averageKbps >= 0 && result.averageKbps <= 448);
    // Every frame gives at least 384 samples per channel: the samples bound the frames.
    FUZZ_CHECK(progress.calls + 1 <= result.sampleCount / 384);
    // Touch every sample: the buffer holds what the count says.
    int64_t sum = 0;
    for (int32_t i = 0; i < result.sampleCount; ++i) sum += result.pcm[i];
    FUZZ_CHECK(sum > INT64_MIN);
  } else {
    FUZZ_CHECK(progress.calls == 0);
  }
  std::free(result.pcm);
  return 0;
}
