// SPDX-License-Identifier: MIT OR Apache-2.0
// findFirstFrame with arbitrary free-format lengths, and the run check it uses, over arbitrary
// buffers. The first four bytes of the input are the caller's free-format length (any value,
// negative and huge ones included); the rest is the buffer, in an allocation of its own size.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4 || size > 0x7FFFFFFF) return 0;
  int32_t given;
  std::memcpy(&given, data, 4);
  std::vector<uint8_t> buffer(data + 4, data + size);
  const int32_t length = static_cast<int32_t>(buffer.size());
  const uint8_t* bytes = buffer.empty() ? nullptr : buffer.data();

  int32_t freeFormat = given;
  int32_t frameLength = -7;
  const int32_t offset = mp3::findFirstFrame(bytes, length, &freeFormat, &frameLength);
  if (frameLength == 0) {
    // Nothing found: the bytes the caller may drop leave the last four.
    FUZZ_CHECK(offset == (length > 4 ? length - 4 : 0));
    FUZZ_CHECK(freeFormat == 0);
  } else {
    FUZZ_CHECK(offset >= 0 && offset < length - 4);
    // The caller's free-format length is taken as it is (a discovered one is 4 or more).
    FUZZ_CHECK(frameLength >= 1 && offset + int64_t{frameLength} <= length);
    FUZZ_CHECK(mp3::headerIsValid(bytes + offset));
    FUZZ_CHECK(freeFormat >= 0);
    const bool freeFormatFrame = (bytes[offset + 2] & 0xF0) == 0;
    if (freeFormatFrame) {
      // Either the caller's length or a discovered one below 2304 bytes.
      FUZZ_CHECK(freeFormat > 0);
      FUZZ_CHECK(freeFormat == given || freeFormat < 2304);
      FUZZ_CHECK(frameLength == freeFormat + mp3::headerPadding(bytes + offset));
    } else {
      FUZZ_CHECK(frameLength == mp3::headerFrameLength(bytes + offset, freeFormat) +
                                    mp3::headerPadding(bytes + offset));
    }
    // A trusted frame is followed by a matching header, or fills the buffer alone.
    const int64_t next = offset + int64_t{frameLength};
    FUZZ_CHECK((next + 4 <= length && mp3::headersMatch(bytes + offset, bytes + next)) ||
               (offset == 0 && frameLength == length));
  }

  // The run check from every offset with the caller's length must stay inside the buffer too.
  for (int32_t i = 0; i + 4 <= length && i < 64; ++i) {
    mp3::frameRunMatches(bytes + i, length - i, given);
  }
  return 0;
}
