// SPDX-License-Identifier: MIT OR Apache-2.0
// Huffman decoding with requantisation: pow43, the pair and quadruple regions, escapes, bounds.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "mp3/layer3/huffman.h"
#include "mp3/layer3/tables.h"
#include "tests/mp3/layer3/bit_writer.h"
#include "tests/support/iso_tables.h"
#include "tests/support/test_paths.h"

namespace {

using layer3test::BitWriter;

const int kLinbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                          1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};

mp3::GranuleInfo granule(int bigValues, int table, int count1Table = 0) {
  mp3::GranuleInfo g{};
  g.bandWidths = mp3::longBandWidths[5];
  g.bandPairs = &mp3::longBandPairs[5];
  g.longBands = 22;
  g.bigValues = static_cast<uint16_t>(bigValues);
  g.tableSelect[0] = g.tableSelect[1] = g.tableSelect[2] = static_cast<uint8_t>(table);
  g.regionCount[0] = 15;
  g.regionCount[1] = 7;
  g.regionCount[2] = 255;
  g.count1Table = static_cast<uint8_t>(count1Table);
  return g;
}

// Output with guard values on both sides of the 576 lines.
struct Output {
  float guard0[8];
  float values[576];
  float guard1[8];
};

struct Decoded {
  Output out;
  int32_t bitPos;
};

Decoded decode(const mp3::GranuleInfo& g, const std::vector<uint8_t>& bytes, int32_t end,
           const float* gains) {
  Decoded r;
  for (float& v : r.out.guard0) v = 99.0f;
  for (float& v : r.out.guard1) v = 99.0f;
  for (float& v : r.out.values) v = 0.0f;
  mp3::BitReader reader;
  mp3::bitReaderInit(&reader, bytes.data(), static_cast<int32_t>(bytes.size()));
  mp3::decodeSpectrum(r.out.values, &reader, &g, gains, end);
  for (float v : r.out.guard0) EXPECT_EQ(v, 99.0f);
  for (float v : r.out.guard1) EXPECT_EQ(v, 99.0f);
  r.bitPos = reader.bitPos;
  return r;
}

std::vector<float> unitGains() { return std::vector<float>(40, 1.0f); }

TEST(Pow43, TableIsCorrectlyRounded) {
  for (int k = 0; k <= 128; ++k) {
    const double exact = std::cbrt(static_cast<double>(k) * k * k * k);
    const float v = mp3::pow43Table[k];
    EXPECT_LE(std::fabs(v - exact), std::fabs(std::nextafter(v, 1e9f) - v) / 2 + 1e-12) << k;
    if (k < 16) {
      EXPECT_EQ(mp3::pow43Table[k - 16], -v) << k;
    }
  }
  EXPECT_FALSE(std::signbit(mp3::pow43Table[-16]));  // +0 for a zero value with its sign bit set
}

TEST(Pow43, AgreesWithDoublePrecision) {
  double worst = 0;
  for (int n = 0; n <= 8206; ++n) {
    const double exact = std::pow(static_cast<double>(n), 4.0 / 3.0);
    const float got = mp3::pow43(n);
    if (n == 0) {
      EXPECT_EQ(got, 0.0f);
      continue;
    }
    worst = std::max(worst, std::fabs(got - exact) / exact);
  }
  EXPECT_LT(worst, 2.5e-6);  // the second-order series
  EXPECT_EQ(mp3::pow43(1024), 40.317474f * 256.0f);
  EXPECT_EQ(mp3::pow43(1024), mp3::pow43Table[16] * 256.0f);
  EXPECT_NEAR(mp3::pow43(129), 651.808, 0.001);
  EXPECT_EQ(mp3::pow43(128), mp3::pow43Table[128]);
}

TEST(Spectrum, Count1TableB) {
  // bigValues 0: the code 1111 stores nothing; 0000 stores four values of magnitude g, each with
  // its own sign bit.
  std::vector<float> gains(40, 0.25f);
  mp3::GranuleInfo g = granule(0, 0, 1);
  BitWriter w;
  w.putBits("1111");
  w.putBits("0000" "1" "0" "0" "1");
  Decoded r = decode(g, w.finish(4), 12, gains.data());
  EXPECT_EQ(r.bitPos, 12);
  const float expected[8] = {0, 0, 0, 0, -0.25f, 0.25f, 0.25f, -0.25f};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(r.out.values[i], expected[i]) << i;
  for (int i = 8; i < 576; ++i) EXPECT_EQ(r.out.values[i], 0.0f);
}

TEST(Spectrum, TableZeroConsumesNothing) {
  // Ten pairs coded with table 0 are zeros; the count1 region starts at bit 0 with table A:
  // 0100 is x alone, then its sign bit.
  std::vector<float> gains = unitGains();
  mp3::GranuleInfo g = granule(10, 0);
  BitWriter w;
  w.putBits("0100" "1");
  Decoded r = decode(g, w.finish(4), 5, gains.data());
  for (int i = 0; i < 20; ++i) EXPECT_EQ(r.out.values[i], 0.0f);
  EXPECT_EQ(r.out.values[20], 0.0f);
  EXPECT_EQ(r.out.values[21], 0.0f);
  EXPECT_EQ(r.out.values[22], -1.0f);
  EXPECT_EQ(r.out.values[23], 0.0f);
  EXPECT_EQ(r.bitPos, 5);
}

TEST(Spectrum, TableOneSigns) {
  std::vector<float> gains(40, 3.0f);
  mp3::GranuleInfo g = granule(1, 1);
  BitWriter w;
  w.putBits("000" "1" "0");
  Decoded r = decode(g, w.finish(4), 5, gains.data());
  EXPECT_EQ(r.out.values[0], -3.0f);
  EXPECT_EQ(r.out.values[1], 3.0f);
}

TEST(Spectrum, EscapeOfTableSixteen) {
  // Table 16 has one escape bit: x = 15 with escape bit 1 is 16.
  std::vector<float> gains(40, 0.5f);
  mp3::GranuleInfo g = granule(1, 16);
  BitWriter w;
  // Codeword of (15, 0) in table 16 from the data, then escape bit 1, sign 1.
  std::ifstream in(testsupport::sourcePath("scripts/iso-tables/huffman_pairs.txt"));
  std::string line, code;
  bool inTable = false;
  while (std::getline(in, line)) {
    if (line.rfind("table", 0) == 0) inTable = line.rfind("table 16 ", 0) == 0;
    int x, y, len;
    std::string bits;
    if (inTable && std::istringstream(line) >> x >> y >> len >> bits && x == 15 && y == 0) code = bits;
  }
  ASSERT_FALSE(code.empty());
  w.putBits(code);
  w.putBits("1" "1");
  const int32_t end = static_cast<int32_t>(code.size()) + 2;
  Decoded r = decode(g, w.finish(4), end, gains.data());
  EXPECT_EQ(r.out.values[0], -(mp3::pow43Table[16] * 0.5f));
  EXPECT_EQ(r.out.values[1], 0.0f);
  EXPECT_EQ(r.bitPos, end);
}

TEST(Spectrum, Count1CodewordPastTheEndIsDropped) {
  std::vector<float> gains = unitGains();
  mp3::GranuleInfo g = granule(0, 0, 0);
  BitWriter w;
  w.putBits("0110" "0");  // table A: w alone, sign +
  w.putBits("00101");     // table A: x and y, five bits
  w.putBits("00");
  for (int32_t end : {9, 10}) {
    Decoded r = decode(g, w.finish(4), end, gains.data());
    EXPECT_EQ(r.out.values[1], 1.0f);
    // Ending at bit 10 the second quadruple is accepted although its sign bits lie beyond.
    EXPECT_EQ(r.out.values[6], end == 10 ? 1.0f : 0.0f) << end;
    EXPECT_EQ(r.out.values[7], end == 10 ? 1.0f : 0.0f) << end;
    EXPECT_EQ(r.bitPos, end);
  }
}

TEST(Spectrum, Count1KeepsTheGainOfAnUnfinishedEntry) {
  // Long row at 44.1 kHz: entries 0..5 are 4 lines (2 pairs). Three pairs of big values end in
  // the middle of entry 1, so the first quadruple spans entries 1 and 2.
  std::vector<float> gains(40);
  for (int k = 0; k < 40; ++k) gains[k] = static_cast<float>(k + 1);
  mp3::GranuleInfo g = granule(3, 1, 1);
  BitWriter w;
  w.putBits("1" "1" "1");  // three pairs (0, 0) of table 1
  w.putBits("0000" "0000");  // table B: all four values, signs + + + +
  w.putBits("0000" "0101");  // again, signs + - + -
  Decoded r = decode(g, w.finish(4), 3 + 16, gains.data());
  // Lines 6, 7 finish entry 1 (gain 2); 8..11 are entry 2 (gain 3); 12, 13 start entry 3.
  const float expected[16] = {0, 0, 0, 0, 0, 0, 2, 2, 3, 3, 3, -3, 4, -4, 0, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(r.out.values[i], expected[i]) << i;
}

TEST(Spectrum, ReaderEndsAtTheGivenEnd) {
  std::vector<float> gains = unitGains();
  mp3::GranuleInfo g = granule(0, 0, 1);
  BitWriter w;
  w.putBits("1111" "1111");
  w.put(0, 24);  // stuffing
  Decoded r = decode(g, w.finish(4), 3, gains.data());
  EXPECT_EQ(r.bitPos, 3);  // the first codeword already passes the end
  Decoded r2 = decode(g, w.finish(4), 30, gains.data());
  EXPECT_EQ(r2.bitPos, 30);
}

// Every codeword of every pair table, through the decoder, with escape fields and signs.
TEST(Spectrum, EveryPairCodewordThroughTheDecoder) {
  std::ifstream in(testsupport::sourcePath("scripts/iso-tables/huffman_pairs.txt"));
  std::string line;
  int dataTable = -1;
  int decoded = 0;
  std::vector<float> gains(40, 0.75f);
  while (std::getline(in, line)) {
    line = line.substr(0, line.find('#'));
    std::istringstream fields(line);
    std::string first;
    if (!(fields >> first)) continue;
    if (first == "table") {
      fields >> dataTable;
      continue;
    }
    int x = std::stoi(first), y, length;
    std::string code;
    fields >> y >> length >> code;
    std::vector<int> tables = {dataTable};
    if (dataTable == 16) tables = {16, 17, 18, 19, 20, 21, 22, 23};
    if (dataTable == 24) tables = {24, 25, 26, 27, 28, 29, 30, 31};
    for (int table : tables) {
     // Every pattern of the two sign bits.
     for (int signPattern = 0; signPattern < 4; ++signPattern) {
      const int linbits = kLinbits[table];
      BitWriter w;
      w.putBits(code);
      int values[2] = {x, y};
      const int signs[2] = {signPattern >> 1, signPattern & 1};
      for (int i = 0; i < 2; ++i) {
        if (values[i] == 15 && linbits > 0) {
          const uint32_t escape = (1u << linbits) - 1 - (table % 3);  // a few patterns
          w.put(escape, linbits);
          values[i] += static_cast<int>(escape);
        }
        if (values[i] != 0) w.putBit(signs[i]);
      }
      const int32_t end = w.bits;
      w.putBits("1111111111111111");  // count1 codes of table A that would store nothing
      mp3::GranuleInfo g = granule(1, table);
      Decoded r = decode(g, w.finish(4), end, gains.data());
      for (int i = 0; i < 2; ++i) {
        const float magnitude = mp3::pow43(values[i]) * 0.75f;
        const float expected = values[i] == 0 ? 0.0f : (signs[i] ? -magnitude : magnitude);
        ASSERT_EQ(r.out.values[i], expected) << "table " << table << " code " << code;
      }
      for (int i = 2; i < 8; ++i) ASSERT_EQ(r.out.values[i], 0.0f) << table << " " << code;
      ASSERT_EQ(r.bitPos, end);
      ++decoded;
     }
    }
  }
  EXPECT_EQ(decoded, 4 * (1378 + 7 * 256 * 2));
}

// Random granules against a decoder written from the code lists alone (one codeword at a time,
// by prefix): three regions of random tables, pairs with random values, escapes and signs, then
// quadruples of table A or B, each value times the gain of its band entry (a different gain for
// every entry). Long and short rows at several rates, regions and count1 regions ending inside
// bands, granules that end before the row does and ones that fill it.
TEST(Spectrum, RandomGranulesMatchAReferenceDecoder) {
  std::vector<testsupport::HuffmanCodeword> pairCodes = testsupport::huffmanPairCodewords();
  std::vector<testsupport::HuffmanCodeword> quadCodes = testsupport::huffmanQuadCodewords();
  auto codeText = [](const testsupport::HuffmanCodeword& c) {
    std::string bits;
    for (int i = c.length - 1; i >= 0; --i) bits += ((c.bits >> i) & 1) ? '1' : '0';
    return bits;
  };
  std::mt19937 random(33);
  std::vector<float> gains(40);
  for (int e = 0; e < 40; ++e) gains[e] = 0.375f + 0.0625f * static_cast<float>(e);
  const int tableChoices[] = {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20,
                              21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  int checked = 0;
  for (int round = 0; round < 600; ++round) {
    const int rateRow = static_cast<int>(random() % 8);
    const bool shortRow = random() % 4 == 0;
    mp3::GranuleInfo g{};
    g.bandWidths = shortRow ? mp3::shortBandWidths[rateRow] : mp3::longBandWidths[rateRow];
    g.bandPairs = shortRow ? &mp3::shortBandPairs[rateRow] : &mp3::longBandPairs[rateRow];
    g.regionCount[0] = static_cast<uint8_t>(random() % 16);
    g.regionCount[1] = static_cast<uint8_t>(random() % 8);
    g.bigValues = static_cast<uint16_t>(random() % 289);
    for (int r = 0; r < 3; ++r) g.tableSelect[r] = static_cast<uint8_t>(tableChoices[random() % 30]);
    g.count1Table = static_cast<uint8_t>(random() % 2);
    const uint16_t* firstPair = g.bandPairs->firstPair;
    const uint8_t* entryOf = g.bandPairs->entryOfPair;
    const int entries0 = g.regionCount[0] + 1;
    const int entries1 = entries0 + g.regionCount[1] + 1;
    const int regionEnd[2] = {firstPair[entries0 < 40 ? entries0 : 40],
                              firstPair[entries1 < 40 ? entries1 : 40]};

    BitWriter w;
    std::vector<float> expected(576, 0.0f);
    int p = 0;
    for (; p < g.bigValues; ++p) {
      const int table = g.tableSelect[p < regionEnd[0] ? 0 : p < regionEnd[1] ? 1 : 2];
      if (table == 0) continue;  // no bits, zeros
      const int dataTable = table >= 24 ? 24 : table >= 16 ? 16 : table;
      std::vector<const testsupport::HuffmanCodeword*> candidates;
      for (const auto& c : pairCodes) {
        if (c.table == dataTable) candidates.push_back(&c);
      }
      const testsupport::HuffmanCodeword& c = *candidates[random() % candidates.size()];
      w.putBits(codeText(c));
      for (int i = 0; i < 2; ++i) {
        int value = c.values[i];
        const int linbits = kLinbits[table];
        if (value == 15 && linbits > 0) {
          const uint32_t escape = static_cast<uint32_t>(random()) & ((1u << linbits) - 1);
          w.put(escape, linbits);
          value += static_cast<int>(escape);
        }
        const int sign = value != 0 ? static_cast<int>(random() % 2) : 0;
        if (value != 0) w.putBit(sign);
        const float magnitude = mp3::pow43(value) * gains[entryOf[p]];
        expected[2 * p + i] = value == 0 ? 0.0f : (sign ? -magnitude : magnitude);
      }
    }
    // Quadruples up to a random end: to the end of the row, or a few before it.
    const int quadEnd = random() % 3 == 0 ? 288 : p + static_cast<int>(random() % (289 - p));
    for (; p < quadEnd; p += 2) {
      std::vector<const testsupport::HuffmanCodeword*> candidates;
      for (const auto& c : quadCodes) {
        if (c.table == g.count1Table) candidates.push_back(&c);
      }
      const testsupport::HuffmanCodeword& c = *candidates[random() % candidates.size()];
      w.putBits(codeText(c));
      for (int i = 0; i < 4; ++i) {
        if (c.values[i] == 0) continue;
        const int sign = static_cast<int>(random() % 2);
        w.putBit(sign);
        const int line = 2 * p + i;
        if (line >= 576) continue;  // a quadruple that starts in the last pair keeps two values
        const float gain = gains[entryOf[line / 2]];
        expected[line] = sign ? -gain : gain;
      }
    }
    const int32_t end = w.bits;
    w.put(static_cast<uint32_t>(random()), 32);  // whatever follows the channel's data
    Decoded r = decode(g, w.finish(8), end, gains.data());
    ASSERT_EQ(r.bitPos, end);
    for (int i = 0; i < 576; ++i) {
      ASSERT_EQ(std::signbit(r.out.values[i]), std::signbit(expected[i])) << round << " line " << i;
      ASSERT_EQ(r.out.values[i], expected[i]) << "round " << round << " line " << i;
    }
    ++checked;
  }
  EXPECT_EQ(checked, 600);
}

// Big values that run past the end of the data read zeros and stay within the 576 lines;
// count1 stops at the end of the row.
TEST(Spectrum, OutOfRangeStaysInsideTheBuffers) {
  std::vector<float> gains = unitGains();
  std::vector<uint8_t> ones(3, 0xFF);
  for (int table : {1, 13, 15, 24, 31}) {
    mp3::GranuleInfo g = granule(288, table, 1);
    Decoded r = decode(g, ones, 100000, gains.data());
    EXPECT_EQ(r.bitPos, 100000);
  }
  // Table B count1 codes 0000 with sign bits 0 all the way: values up to line 575, no further.
  std::vector<uint8_t> zeros(600, 0);
  mp3::GranuleInfo g = granule(0, 0, 1);
  Decoded r = decode(g, zeros, 4800, gains.data());
  for (int i = 0; i < 576; ++i) ASSERT_EQ(r.out.values[i], 1.0f) << i;
  for (int row = 0; row < 8; ++row) {
    const std::pair<const uint8_t*, const mp3::BandPairs*> rows[] = {
        {mp3::longBandWidths[row], &mp3::longBandPairs[row]},
        {mp3::shortBandWidths[row], &mp3::shortBandPairs[row]},
        {mp3::mixedBandWidths[row], &mp3::mixedBandPairs[row]}};
    for (const auto& rowTables : rows) {
      mp3::GranuleInfo h = granule(0, 0, 1);
      h.bandWidths = rowTables.first;
      h.bandPairs = rowTables.second;
      Decoded s = decode(h, zeros, 4800, gains.data());
      EXPECT_EQ(s.out.values[575], 1.0f);
    }
  }
}

}  // namespace
