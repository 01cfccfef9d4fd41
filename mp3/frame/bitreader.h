// SPDX-License-Identifier: MIT OR Apache-2.0
// Most-significant-bit-first reader over a caller's byte buffer.
#pragma once

#include <cstdint>
#include <cstring>

namespace mp3 {

struct BitReader {
  const uint8_t* data;  // first byte of the buffer (not owned)
  int32_t bitPos;       // bits consumed so far; may pass bitCount, which marks an overrun
  int32_t bitCount;     // readable bits: the byte count times 8
};

void bitReaderInit(BitReader* reader, const uint8_t* data, int32_t byteCount);

// The next n bits (0..32), most significant first. A read that would pass the end returns 0,
// reads nothing and still advances bitPos, so callers test bitPos > bitCount after a group of
// reads. Only bytes inside the buffer are touched: away from its end one 8-byte load serves the
// read, in its last 8 bytes the bytes that hold the requested bits are read one by one.
inline uint32_t bitReaderRead(BitReader* reader, int n) {
  int32_t p = reader->bitPos;
  reader->bitPos = p + n;
  const int32_t first = p >> 3;
  if (n > 0 && first + 8 <= (reader->bitCount >> 3)) {
    uint64_t word;
    std::memcpy(&word, reader->data + first, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    return static_cast<uint32_t>((word << (p & 7)) >> (64 - n));
  }
  if (n == 0 || p + n > reader->bitCount) return 0;
  const uint8_t* byte = reader->data + first;
  uint32_t current = *byte & (0xFFu >> (p & 7));
  int k = (p & 7) + n;
  uint32_t result = 0;
  while ((k -= 8) > 0) {
    result |= current << k;
    current = *++byte;
  }
  return result | (current >> -k);
}

}  // namespace mp3
