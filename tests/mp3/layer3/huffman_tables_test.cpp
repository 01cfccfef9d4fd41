// SPDX-License-Identifier: MIT OR Apache-2.0
// The Huffman lookup tables decode every codeword of the standard's tables (kept as data in
// scripts/iso-tables) to its value and length.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "mp3/layer3/tables.h"
#include "tests/support/iso_tables.h"

namespace {

struct Code {
  int table;
  int x, y;  // pair values; quadruples: x holds v w x y as bits 3..0
  std::string bits;
};

// A codeword's bits as text, most significant first.
std::string bitText(const testsupport::HuffmanCodeword& c) {
  std::string bits;
  for (int i = c.length - 1; i >= 0; --i) bits += ((c.bits >> i) & 1) ? '1' : '0';
  return bits;
}

std::vector<Code> pairCodes() {
  std::vector<Code> codes;
  for (const testsupport::HuffmanCodeword& c : testsupport::huffmanPairCodewords())
    codes.push_back({c.table, c.values[0], c.values[1], bitText(c)});
  return codes;
}

std::vector<Code> quadCodes() {
  std::vector<Code> codes;
  for (const testsupport::HuffmanCodeword& c : testsupport::huffmanQuadCodewords()) {
    const int flags = (c.values[0] << 3) | (c.values[1] << 2) | (c.values[2] << 1) | c.values[3];
    codes.push_back({c.table, flags, 0, bitText(c)});
  }
  return codes;
}

// The next n bits of `stream` from `pos` as a number (positions past the end read as `fill`).
uint32_t peek(const std::string& stream, size_t pos, int n) {
  uint32_t value = 0;
  for (int i = 0; i < n; ++i) value = (value << 1) | (stream[pos + i] == '1' ? 1u : 0u);
  return value;
}

// Looks a pair codeword up as the decoder does: returns the leaf and the codeword's length (the
// leaf's total less one sign bit per non-zero value).
int lookupPair(int table, const std::string& stream, int* consumed) {
  const uint16_t* block = mp3::pairLookup + mp3::pairLookupStart[table];
  const int k = mp3::pairLookupBits[table];
  EXPECT_GE(k, 1);
  EXPECT_LE(k, 10);
  int entry = block[peek(stream, 0, k)];
  if (entry & 0x8000) {
    const int width = (entry >> 11) & 15;
    EXPECT_GE(width, 1);
    EXPECT_LE(k + width, 19);
    entry = block[(entry & 0x7FF) + static_cast<int>(peek(stream, k, width))];
    EXPECT_EQ(entry & 0x8000, 0);
  }
  const int x = (entry >> 6) & 15, y = (entry >> 10) & 15;
  *consumed = (entry & 63) - (x != 0) - (y != 0);
  return (y << 4) | x;
}

int lookupQuad(int table, const std::string& stream, int* length) {
  const uint16_t* q = table == 0 ? mp3::quadLookupA : mp3::quadLookupB;
  const int entry = q[peek(stream, 0, 6)];
  const int flags = (entry >> 9) & 15;
  *length = (entry >> 6) & 7;
  int signs = 0;
  for (int i = 0; i < 4; ++i) signs += (flags >> i) & 1;
  EXPECT_EQ(entry & 63, *length + signs);
  return flags;
}

// Every table number that uses the codes of `dataTable`.
std::vector<int> tablesUsing(int dataTable) {
  if (dataTable == 16) return {16, 17, 18, 19, 20, 21, 22, 23};
  if (dataTable == 24) return {24, 25, 26, 27, 28, 29, 30, 31};
  return {dataTable};
}

TEST(HuffmanTables, EveryPairCodewordDecodesToItsValueAndLength) {
  std::vector<Code> codes = pairCodes();
  ASSERT_EQ(codes.size(), 1378u);  // the number of codewords in the data
  std::map<int, int> perTable;
  for (const Code& code : codes) {
    for (int table : tablesUsing(code.table)) {
      // Whatever follows the codeword must not change the result.
      for (char fill : {'0', '1'}) {
        std::string stream = code.bits + std::string(32, fill);
        int consumed = 0;
        int leaf = lookupPair(table, stream, &consumed);
        ASSERT_EQ(leaf & 15, code.x) << "table " << table << " code " << code.bits;
        ASSERT_EQ((leaf >> 4) & 15, code.y) << "table " << table << " code " << code.bits;
        ASSERT_EQ(consumed, static_cast<int>(code.bits.size()))
            << "table " << table << " code " << code.bits;
      }
    }
    ++perTable[code.table];
  }
  EXPECT_EQ(perTable.size(), 15u);
  EXPECT_EQ(perTable[1], 4);
  EXPECT_EQ(perTable[13], 256);
  EXPECT_EQ(perTable[24], 256);
}

TEST(HuffmanTables, TablesWithoutCodesHaveNoLookup) {
  for (int table : {0, 4, 14}) EXPECT_EQ(mp3::pairLookupBits[table], 0) << table;
  for (int table = 1; table < 32; ++table) {
    if (table == 4 || table == 14) continue;
    EXPECT_GT(mp3::pairLookupBits[table], 0) << table;
  }
}

TEST(HuffmanTables, TableOneIsASingleLevel) {
  ASSERT_EQ(mp3::pairLookupBits[1], 3);
  const uint16_t* block = mp3::pairLookup + mp3::pairLookupStart[1];
  // 1 -> (0, 0); 01 -> (1, 0) and a sign; 001 -> (0, 1), 000 -> (1, 1), each with their signs.
  const int expected[8] = {(1 << 10) | (1 << 6) | 5, (1 << 10) | 4, (1 << 6) | 3, (1 << 6) | 3,
                           1, 1, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(block[i], expected[i]) << i;
}

// The decoder's bit buffer holds at least 56 bits after each refill, and each pair refills first
// when fewer are valid than it may take: the bits of its one-lookup table, 21 for a pair of
// tables 1 to 15 (a codeword and two signs), 47 for one of the escape tables (13 escape bits for
// each value): this holds only while the codewords stay within these bounds.
TEST(HuffmanTables, PairsFitTheBitBuffer) {
  for (const Code& code : pairCodes()) {
    const int length = static_cast<int>(code.bits.size());
    if (code.table >= 16) {
      EXPECT_LE(length + 2 + 2 * 13, 47) << "table " << code.table << " " << code.bits;
    } else {
      EXPECT_LE(length + 2, 21) << "table " << code.table << " " << code.bits;
    }
  }
  for (int table = 0; table < 32; ++table) EXPECT_LE(mp3::pairFastBits[table], 11) << table;
}

// The one-lookup tables: every codeword of every table followed by each pattern of its sign bits
// gives the bits taken and the signed values, or the mark for the two-level tables exactly where
// the codeword and its signs are longer than the table's bits or a value is 15.
TEST(HuffmanTables, EveryPairCodewordWithItsSignsInOneLookup) {
  int fast = 0;
  for (const Code& code : pairCodes()) {
    const int signs = (code.x != 0) + (code.y != 0);
    const int total = static_cast<int>(code.bits.size()) + signs;
    for (int table : tablesUsing(code.table)) {
      const int k = mp3::pairFastBits[table];
      ASSERT_GE(k, 1) << table;
      for (int pattern = 0; pattern < (1 << signs); ++pattern) {
        std::string stream = code.bits;
        for (int i = signs - 1; i >= 0; --i) stream += ((pattern >> i) & 1) ? '1' : '0';
        const int sx = code.x != 0 ? (pattern >> (signs - 1)) & 1 : 0;
        const int sy = code.y != 0 ? pattern & 1 : 0;
        for (char fill : {'0', '1'}) {
          const uint16_t entry =
              mp3::pairFastLookup[mp3::pairFastStart[table] + peek(stream + std::string(16, fill), 0, k)];
          if (total > k || code.x == 15 || code.y == 15) {
            ASSERT_EQ(entry, 0x8000) << "table " << table << " " << stream;
            continue;
          }
          ASSERT_EQ(entry & 15, total) << "table " << table << " " << stream;
          ASSERT_EQ((entry >> 4) & 31, code.x + 16 * sx) << "table " << table << " " << stream;
          ASSERT_EQ((entry >> 9) & 31, code.y + 16 * sy) << "table " << table << " " << stream;
          ASSERT_EQ(entry >> 14, 0) << "table " << table << " " << stream;
          ++fast;
        }
      }
    }
  }
  EXPECT_GT(fast, 0);
  // Tables 1, 2, 3 and 6 decode every codeword with its signs in one lookup.
  for (int table : {1, 2, 3, 6}) {
    for (int i = 0; i < (1 << mp3::pairFastBits[table]); ++i) {
      EXPECT_NE(mp3::pairFastLookup[mp3::pairFastStart[table] + i], 0x8000) << table << " " << i;
    }
  }
}

// The one-lookup count1 tables: every codeword with each pattern of its sign bits.
TEST(HuffmanTables, EveryQuadrupleCodewordWithItsSignsInOneLookup) {
  for (const Code& code : quadCodes()) {
    int flags[4], signs = 0;
    for (int lane = 0; lane < 4; ++lane) {
      flags[lane] = (code.x >> (3 - lane)) & 1;
      signs += flags[lane];
    }
    for (int pattern = 0; pattern < (1 << signs); ++pattern) {
      std::string stream = code.bits;
      for (int i = signs - 1; i >= 0; --i) stream += ((pattern >> i) & 1) ? '1' : '0';
      for (char fill : {'0', '1'}) {
        const uint16_t entry = mp3::quadFastLookup[code.table][peek(stream + std::string(12, fill), 0, 10)];
        ASSERT_EQ(entry & 15, static_cast<int>(stream.size())) << stream;
        ASSERT_EQ((entry >> 4) & 7, static_cast<int>(code.bits.size())) << stream;
        int index = entry >> 7;
        int next = signs - 1;
        for (int lane = 0; lane < 4; ++lane) {
          const int expected = flags[lane] ? (((pattern >> next--) & 1) ? -1 : 1) : 0;
          ASSERT_EQ(index % 3 - 1, expected) << stream << " lane " << lane;
          index /= 3;
        }
        ASSERT_EQ(index, 0) << stream;
      }
    }
  }
}

TEST(HuffmanTables, EveryQuadrupleCodewordDecodesToItsFlagsAndLength) {
  std::vector<Code> codes = quadCodes();
  ASSERT_EQ(codes.size(), 32u);
  for (const Code& code : codes) {
    for (char fill : {'0', '1'}) {
      int length = 0;
      int flags = lookupQuad(code.table, code.bits + std::string(8, fill), &length);
      EXPECT_EQ(flags, code.x) << code.bits;
      EXPECT_EQ(length, static_cast<int>(code.bits.size())) << code.bits;
    }
  }
  // Table B: 16 codewords of length 4, flags the inverted code bits.
  for (int i = 0; i < 64; ++i) {
    const int flags = 15 - (i >> 2);
    int signs = 0;
    for (int b = 0; b < 4; ++b) signs += (flags >> b) & 1;
    EXPECT_EQ(mp3::quadLookupB[i], (flags << 9) | (4 << 6) | (4 + signs)) << i;
  }
}

}  // namespace
