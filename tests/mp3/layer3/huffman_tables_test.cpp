// The packed Huffman tables decode every codeword of the standard's tables (kept as data in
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

// Walks the packed pair form as the decoder does: returns the leaf and the bits consumed.
int lookupPair(int table, const std::string& stream, int* consumed) {
  const int16_t* block = mp3::huffmanTrees + mp3::huffmanTreeStart[table];
  size_t pos = 0;
  int width = 5;
  int entry = block[peek(stream, pos, 5)];
  int levels = 0;
  while (entry < 0) {
    pos += width;
    width = entry & 7;
    EXPECT_GE(width, 1);
    EXPECT_LE(width, 7);
    entry = block[-(entry >> 3) + static_cast<int>(peek(stream, pos, width))];
    EXPECT_LT(++levels, 8);
  }
  *consumed = static_cast<int>(pos) + (entry >> 8);
  return entry;
}

int lookupQuad(int table, const std::string& stream, int* length) {
  const uint8_t* q = table == 0 ? mp3::quadTableA : mp3::quadTableB;
  int entry = q[peek(stream, 0, 4)];
  if ((entry & 8) == 0) entry = q[(entry >> 3) + static_cast<int>(peek(stream, 4, entry & 3))];
  EXPECT_TRUE(entry & 8);
  *length = entry & 7;
  return entry >> 4;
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

TEST(HuffmanTables, TablesWithoutCodesDecodeZerosAndConsumeNothing) {
  for (int table : {0, 4, 14}) {
    for (uint32_t pattern = 0; pattern < 32; ++pattern) {
      std::string stream;
      for (int i = 4; i >= 0; --i) stream += ((pattern >> i) & 1) ? '1' : '0';
      stream += std::string(32, '1');
      int consumed = -1;
      EXPECT_EQ(lookupPair(table, stream, &consumed), 0);
      EXPECT_EQ(consumed, 0);
    }
  }
}

TEST(HuffmanTables, TableOneIsASingleLevel) {
  const int16_t* block = mp3::huffmanTrees + mp3::huffmanTreeStart[1];
  for (int i = 0; i < 32; ++i) {
    int expected = i < 4 ? 0x311 : i < 8 ? 0x310 : i < 16 ? 0x201 : 0x100;
    EXPECT_EQ(block[i], expected) << i;
  }
}

// The bit window of the decoder refills to more than 24 bits before each pair and after each
// escape field; this holds only while escape-table codewords that end in a value of 15 stay short.
TEST(HuffmanTables, EscapeCodewordsFitTheLookAheadWindow) {
  for (const Code& code : pairCodes()) {
    const int length = static_cast<int>(code.bits.size());
    EXPECT_LE(length, 19);
    if (code.table < 16) continue;
    if (code.x == 15) {
      EXPECT_LE(length + 13, 24) << code.bits;
    }
    if (code.y == 15 && code.x != 15) {
      EXPECT_LE(length + 1 + 13, 25) << code.bits;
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
  // Table B: 16 leaves of length 4, flags the inverted code bits.
  for (int i = 0; i < 16; ++i) EXPECT_EQ(mp3::quadTableB[i], ((15 - i) << 4) | 8 | 4);
}

}  // namespace
