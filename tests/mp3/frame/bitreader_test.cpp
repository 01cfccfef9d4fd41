// SPDX-License-Identifier: MIT OR Apache-2.0
// The most-significant-bit-first reader: field values, overrun handling, and that it never
// touches a byte outside its buffer (the buffers here are exact-size heap blocks, so
// AddressSanitizer sees any stray read).
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "mp3/frame/bitreader.h"

namespace {

using mp3::BitReader;
using mp3::bitReaderInit;
using mp3::bitReaderRead;

// Bit `index` of the buffer, counted from the most significant bit of the first byte.
uint32_t bitAt(const std::vector<uint8_t>& bytes, int index) {
  return (bytes[static_cast<size_t>(index) / 8] >> (7 - index % 8)) & 1u;
}

std::unique_ptr<uint8_t[]> exactCopy(const std::vector<uint8_t>& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::copy(bytes.begin(), bytes.end(), copy.get());
  return copy;
}

TEST(BitReaderTest, SequencesOfReads) {
  struct Read {
    int n;
    uint32_t value;
    int32_t bitPosAfter;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::vector<Read> reads;
  };
  const Case cases[] = {
      {"two bytes then one bit too many", {0xA5, 0x3C}, {{16, 0xA53C, 16}, {1, 0, 17}}},
      {"thirteen bits from bit 5 span three bytes",
       {0xFF, 0x00, 0xFF},
       {{5, 0x1F, 5}, {13, 0x1C03, 18}}},  // bits 5..17 = 111 00000000 11
      {"zero bits does not move", {0x80}, {{0, 0, 0}, {1, 1, 1}, {0, 0, 1}, {7, 0, 8}, {0, 0, 8}}},
      {"single bits", {0xB4}, {{1, 1, 1}, {1, 0, 2}, {1, 1, 3}, {1, 1, 4}, {1, 0, 5}, {3, 4, 8}}},
      {"32 bits aligned", {0xDE, 0xAD, 0xBE, 0xEF}, {{32, 0xDEADBEEF, 32}}},
      {"32 bits from bit 7 span five bytes",
       {0x01, 0x23, 0x45, 0x67, 0x89},
       {{7, 0, 7}, {32, 0x91A2B3C4, 39}, {1, 1, 40}}},
      {"read ending exactly at the end", {0x12, 0x34, 0x56}, {{4, 0x1, 4}, {20, 0x23456, 24}}},
      {"overrun reads nothing and keeps advancing",
       {0xFF, 0xFF},
       {{9, 0x1FF, 9}, {8, 0, 17}, {3, 0, 20}, {32, 0, 52}, {0, 0, 52}}},
      {"empty buffer", {}, {{0, 0, 0}, {1, 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = exactCopy(c.bytes);
    BitReader reader;
    bitReaderInit(&reader, data.get(), static_cast<int32_t>(c.bytes.size()));
    EXPECT_EQ(reader.data, data.get());
    EXPECT_EQ(reader.bitPos, 0);
    EXPECT_EQ(reader.bitCount, static_cast<int32_t>(c.bytes.size() * 8));
    for (const auto& r : c.reads) {
      EXPECT_EQ(bitReaderRead(&reader, r.n), r.value) << "n=" << r.n;
      EXPECT_EQ(reader.bitPos, r.bitPosAfter);
    }
  }
}

// Every start position and width over buffers of several sizes, against the value assembled bit
// by bit; reads that would pass the end give 0 and still advance.
TEST(BitReaderTest, EveryPositionAndWidthAgreesWithBitByBitReading) {
  for (size_t size : {1u, 2u, 5u, 9u}) {
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(0x9E * (i + 1) ^ (i << 5));
    auto data = exactCopy(bytes);
    const int total = static_cast<int>(size * 8);
    for (int p = 0; p <= total + 3; ++p) {
      for (int n = 0; n <= 32; ++n) {
        BitReader reader{data.get(), p, total};
        uint32_t expected = 0;
        if (p + n <= total) {
          for (int b = 0; b < n; ++b) expected = (expected << 1) | bitAt(bytes, p + b);
        }
        ASSERT_EQ(bitReaderRead(&reader, n), expected) << "size " << size << " p " << p << " n " << n;
        ASSERT_EQ(reader.bitPos, p + n);
      }
    }
  }
}

}  // namespace
