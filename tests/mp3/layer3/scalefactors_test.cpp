// SPDX-License-Identifier: MIT OR Apache-2.0
// Scale factors and gains: lengths of both versions, reuse, intensity positions, pre-emphasis,
// subblock gain and the gain formula.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "mp3/layer3/scalefactors.h"
#include "mp3/layer3/tables.h"
#include "tests/mp3/layer3/bit_writer.h"

namespace {

using layer3test::BitWriter;

const uint8_t kMpeg1Stereo[4] = {0xFF, 0xFB, 0x90, 0x00};
const uint8_t kMpeg1MidSide[4] = {0xFF, 0xFB, 0x90, 0x60};
const uint8_t kMpeg2Stereo[4] = {0xFF, 0xF3, 0x90, 0x00};
const uint8_t kMpeg2Intensity[4] = {0xFF, 0xF3, 0x90, 0x50};

mp3::GranuleInfo longGranule(int compress, int globalGain = 210) {
  mp3::GranuleInfo g{};
  g.bandWidths = mp3::longBandWidths[5];
  g.longBands = 22;
  g.globalGain = static_cast<uint8_t>(globalGain);
  g.scalefacCompress = static_cast<uint16_t>(compress);
  return g;
}

struct Result {
  float gains[40];
  uint8_t saved[39];
  int32_t bitsRead;
};

Result run(const uint8_t* header, const mp3::GranuleInfo& g, const std::vector<uint8_t>& bytes,
           int channel = 0, const uint8_t* savedBefore = nullptr) {
  Result r;
  std::memset(r.saved, 0xEE, sizeof r.saved);
  if (savedBefore) std::memcpy(r.saved, savedBefore, sizeof r.saved);
  for (float& x : r.gains) x = -1.0f;
  mp3::BitReader reader;
  mp3::bitReaderInit(&reader, bytes.data(), static_cast<int32_t>(bytes.size()));
  mp3::readScaleFactors(header, r.saved, &reader, &g, r.gains, channel);
  r.bitsRead = reader.bitPos;
  return r;
}

// The value of a gain in the closed form: 2^((globalGain - 214)/4 - (1 + scale) sf / 2).
double closedForm(int globalGain, int sf, int scale, bool midSide) {
  double e = (globalGain - 214) / 4.0 - (1 + scale) * sf / 2.0;
  return std::pow(2.0, e) * (midSide ? std::sqrt(0.5) : 1.0);
}

TEST(ScaleByPowerOfTwo, ExactValues) {
  EXPECT_EQ(mp3::scaleByPowerOfTwo(1.0f, 0), 1.0f);
  EXPECT_EQ(mp3::scaleByPowerOfTwo(1.0f, 4), 0.5f);
  EXPECT_EQ(mp3::scaleByPowerOfTwo(1.0f, 121),
            std::ldexp(1.0f, -30) * static_cast<float>(std::pow(2.0, -0.25)));
  EXPECT_EQ(mp3::scaleByPowerOfTwo(3.0f, 480), std::ldexp(3.0f, -120));
  EXPECT_EQ(mp3::powerOfTwoSteps[0], std::ldexp(1.0f, -30));
  for (int k = 1; k < 4; ++k) {
    EXPECT_EQ(mp3::powerOfTwoSteps[k], std::ldexp(static_cast<float>(std::pow(2.0, -k / 4.0)), -30));
  }
}

TEST(ScaleByPowerOfTwo, AgreesWithDoublePrecision) {
  for (float a : {1.0f, 2048.0f, 0.7071f, 12345.678f}) {
    for (int n = 0; n <= 400; ++n) {
      const double exact = a * std::pow(2.0, -n / 4.0);
      const float got = mp3::scaleByPowerOfTwo(a, n);
      // Two roundings per pass of at most 120 quarter-steps.
      const int passes = n == 0 ? 1 : (n + 119) / 120;
      EXPECT_LE(std::fabs(got - exact) / exact, passes * 1.2e-7) << a << " " << n;
      if (n % 4 == 0) {
        EXPECT_EQ(got, std::ldexp(a, -n / 4));
      }
    }
  }
}

TEST(ScaleFactors, Mpeg1NothingTransmitted) {
  mp3::GranuleInfo g = longGranule(0, 210);
  std::vector<uint8_t> bytes(8, 0xFF);
  Result r = run(kMpeg1Stereo, g, bytes);
  EXPECT_EQ(r.bitsRead, 0);
  for (int k = 0; k < 22; ++k) EXPECT_EQ(r.gains[k], 0.5f) << k;
  EXPECT_EQ(r.gains[22], -1.0f);  // only the row's entries are written
  for (int k = 0; k < 21; ++k) EXPECT_EQ(r.saved[k], 0);
  // Under mid/side the base gain carries 1/sqrt(2).
  Result ms = run(kMpeg1MidSide, g, bytes);
  EXPECT_EQ(ms.gains[0], mp3::scaleByPowerOfTwo(2048.0f, 258 - 210 + 2));
  EXPECT_NEAR(ms.gains[0], 0.5 * std::sqrt(0.5), 1e-7);
}

TEST(ScaleFactors, Mpeg1LengthsAndGainFormula) {
  // scalefac_compress 13: slen1 3, slen2 3... table gives 4 x slen1 + slen2 = 15: (3, 3).
  // scalefac_compress 9: 10 = (2, 2); 14: 18 = (4, 2).
  struct Case {
    int compress, slen1, slen2, scale, globalGain;
  } cases[] = {{9, 2, 2, 0, 180}, {13, 3, 3, 1, 250}, {14, 4, 2, 0, 140}, {1, 0, 1, 1, 100}};
  for (const Case& c : cases) {
    mp3::GranuleInfo g = longGranule(c.compress, c.globalGain);
    g.scalefacScale = static_cast<uint8_t>(c.scale);
    BitWriter w;
    std::vector<int> sf;
    for (int i = 0; i < 21; ++i) {
      int length = i < 11 ? c.slen1 : c.slen2;
      int value = length ? (i * 7 + 3) % (1 << length) : 0;
      sf.push_back(value);
      w.put(value, length);
    }
    Result r = run(kMpeg1Stereo, g, w.finish(4));
    EXPECT_EQ(r.bitsRead, 11 * c.slen1 + 10 * c.slen2) << c.compress;
    for (int k = 0; k < 22; ++k) {
      int value = k < 21 ? sf[k] : 0;
      if (k < 21) {
        EXPECT_EQ(r.saved[k], value);
      }
      EXPECT_EQ(r.gains[k], mp3::scaleByPowerOfTwo(r.gains[21], value << (1 + c.scale)));
      EXPECT_NEAR(r.gains[k] / closedForm(c.globalGain, value, c.scale, false), 1.0, 1e-6) << k;
    }
  }
}

TEST(ScaleFactors, Mpeg1ReuseCopiesPartitions) {
  // Granule 1 with reuse bits 1000: the first 6 scale factors come from granule 0, the other
  // 15 are read.
  mp3::GranuleInfo g = longGranule(15);  // slen (4, 3)
  uint8_t saved[39];
  for (int i = 0; i < 39; ++i) saved[i] = static_cast<uint8_t>(i % 9);
  g.scfsiFlags = 0x8;
  BitWriter w;
  for (int i = 6; i < 11; ++i) w.put(14, 4);
  for (int i = 11; i < 21; ++i) w.put(5, 3);
  Result r = run(kMpeg1Stereo, g, w.finish(4), 1, saved);
  EXPECT_EQ(r.bitsRead, 5 * 4 + 10 * 3);
  const float base = r.gains[21];
  for (int k = 0; k < 21; ++k) {
    int expected = k < 6 ? k % 9 : k < 11 ? 14 : 5;
    EXPECT_EQ(r.saved[k], expected) << k;
    EXPECT_EQ(r.gains[k], mp3::scaleByPowerOfTwo(base, expected * 2)) << k;
  }
  // Reuse of partitions 2 and 4 (bits 0101).
  g.scfsiFlags = 0x5;
  BitWriter w2;
  for (int i = 0; i < 6; ++i) w2.put(1, 4);
  for (int i = 11; i < 16; ++i) w2.put(2, 3);
  Result r2 = run(kMpeg1Stereo, g, w2.finish(4), 1, saved);
  EXPECT_EQ(r2.bitsRead, 6 * 4 + 5 * 3);
  for (int k = 0; k < 21; ++k) {
    int expected = k < 6 ? 1 : k < 11 ? k % 9 : k < 16 ? 2 : k % 9;
    EXPECT_EQ(r2.saved[k], expected) << k;
  }
}

TEST(ScaleFactors, PreEmphasis) {
  mp3::GranuleInfo g = longGranule(0, 200);
  g.preflag = 1;
  std::vector<uint8_t> bytes(8, 0);
  Result r = run(kMpeg1Stereo, g, bytes);
  const uint8_t pretab[22] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 3, 3, 3, 2, 0};
  for (int k = 0; k < 22; ++k) {
    EXPECT_EQ(r.gains[k], mp3::scaleByPowerOfTwo(r.gains[0], pretab[k] * 2)) << k;
  }
  // MPEG-2: preflag from scalefac_compress >= 500; not applied to the intensity right channel.
  mp3::GranuleInfo g2 = longGranule(500, 200);
  g2.bandWidths = mp3::longBandWidths[2];
  g2.preflag = 1;
  std::vector<uint8_t> zeros(16, 0);
  Result left = run(kMpeg2Intensity, g2, zeros, 0);
  EXPECT_EQ(left.gains[17], mp3::scaleByPowerOfTwo(left.gains[0], 3 * 2));
  Result right = run(kMpeg2Intensity, g2, zeros, 1);
  EXPECT_EQ(right.gains[17], right.gains[0]);
}

TEST(ScaleFactors, Mpeg2Lengths) {
  struct Case {
    const uint8_t* header;
    int channel, compress;
    int kind;  // 0 long, 1 mixed, 2 short
    int lengths[4], sizes[4];
  } cases[] = {
      // 450: row 1, v = 50 -> (2, 2, 2, 0), partitions (6, 5, 7, 3).
      {kMpeg2Stereo, 0, 450, 0, {2, 2, 2, 0}, {6, 5, 7, 3}},
      // 0..399: row 0, (v / 80, v / 16 mod 5, v / 4 mod 4, v mod 4).
      {kMpeg2Stereo, 0, 399, 0, {4, 4, 3, 3}, {6, 5, 5, 5}},
      {kMpeg2Stereo, 0, 123, 2, {1, 2, 2, 3}, {9, 9, 9, 9}},
      // 500..511: row 2, (v / 3, v mod 3, 0, 0).
      {kMpeg2Stereo, 1, 511, 1, {3, 2, 0, 0}, {15, 18, 0, 0}},
      // The right channel of intensity stereo halves the value: 401 -> 200 -> row 4, v = 20.
      {kMpeg2Intensity, 1, 401, 0, {1, 1, 0, 0}, {6, 6, 6, 3}},
      {kMpeg2Intensity, 1, 359, 2, {4, 5, 5, 0}, {12, 12, 12, 0}},
      {kMpeg2Intensity, 1, 511, 1, {3, 2, 0, 0}, {6, 18, 9, 0}},
      // The left channel of the same frame uses the ordinary rows.
      {kMpeg2Intensity, 0, 401, 0, {0, 0, 1, 0}, {6, 5, 7, 3}},
  };
  for (const Case& c : cases) {
    mp3::GranuleInfo g = longGranule(c.compress, 180);
    const uint8_t* rows[3] = {mp3::longBandWidths[2], mp3::mixedBandWidths[2],
                              mp3::shortBandWidths[2]};
    g.bandWidths = rows[c.kind];
    g.longBands = static_cast<uint8_t>(c.kind == 0 ? 22 : c.kind == 1 ? 6 : 0);
    g.shortEntries = static_cast<uint8_t>(c.kind == 0 ? 0 : c.kind == 1 ? 30 : 39);
    BitWriter w;
    std::vector<int> values;
    for (int p = 0; p < 4; ++p) {
      for (int i = 0; i < c.sizes[p]; ++i) {
        int value = c.lengths[p] ? (i + p) % (1 << c.lengths[p]) : 0;
        values.push_back(value);
        w.put(value, c.lengths[p]);
      }
    }
    Result r = run(c.header, g, w.finish(8), c.channel);
    int bits = 0;
    for (int p = 0; p < 4; ++p) bits += c.lengths[p] * c.sizes[p];
    EXPECT_EQ(r.bitsRead, bits) << c.compress;
    const int entries = g.longBands + g.shortEntries;
    for (size_t k = 0; k < values.size(); ++k) {
      int length = 0;
      for (int p = 0, end = 0; p < 4; ++p) {
        end += c.sizes[p];
        if (static_cast<int>(k) < end) {
          length = c.lengths[p];
          break;
        }
      }
      // Every MPEG-2 channel marks 7 of a 3-bit length and 31 of a 5-bit length (an illegal
      // intensity position); the largest values of the other lengths are positions.
      const bool illegal = (length == 3 || length == 5) && values[k] == (1 << length) - 1;
      const int mark = illegal ? 0xFF : values[k];
      EXPECT_EQ(r.saved[k], mark) << c.compress << " " << k;
      if (static_cast<int>(k) < entries && g.shortEntries == 0) {
        EXPECT_EQ(r.gains[k], mp3::scaleByPowerOfTwo(r.gains[entries - 1], values[k] * 2));
      }
    }
  }
}

TEST(ScaleFactors, IntensityPositionSevenIsMarked) {
  // Intensity right channel, 216 -> v = 108 = 3 x 36: lengths (3, 0, 0, 0), partitions (7, 7, 7).
  mp3::GranuleInfo g = longGranule(216, 180);
  g.bandWidths = mp3::longBandWidths[2];
  BitWriter w;
  for (int i = 0; i < 7; ++i) w.put(i == 2 ? 7 : i, 3);
  Result r = run(kMpeg2Intensity, g, w.finish(4), 1);
  EXPECT_EQ(r.bitsRead, 21);
  EXPECT_EQ(r.saved[2], 0xFF);
  EXPECT_EQ(r.saved[3], 3);
  EXPECT_EQ(r.saved[10], 0);
  EXPECT_EQ(r.gains[2], mp3::scaleByPowerOfTwo(r.gains[21], 7 * 2));  // the gain uses the value
}

// The saved values past a granule's own scale factors are 0xFF, no intensity position: the
// right channel's are read as positions in the left channel's band layout, which has more
// entries when only the left channel has short blocks.
TEST(ScaleFactors, SavedValuesPastTheGranulesOwnAreNoPositions) {
  mp3::GranuleInfo shortGranule{};
  shortGranule.bandWidths = mp3::shortBandWidths[5];
  shortGranule.shortEntries = 39;
  shortGranule.blockType = 2;
  shortGranule.globalGain = 210;
  struct Case {
    const uint8_t* header;
    mp3::GranuleInfo granule;
    int own;  // scale factors the granule transmits
  };
  const Case cases[] = {{kMpeg1Stereo, longGranule(7), 21},
                        {kMpeg1Stereo, shortGranule, 36},
                        {kMpeg2Intensity, longGranule(216, 180), 21}};
  for (const Case& c : cases) {
    Result r = run(c.header, c.granule, std::vector<uint8_t>(40, 0x11), 1);
    for (int k = 0; k < c.own; ++k) EXPECT_NE(r.saved[k], 0xEE) << k;
    for (int k = c.own; k < 39; ++k) EXPECT_EQ(r.saved[k], 0xFF) << k;
  }
}

TEST(ScaleFactors, SubblockGain) {
  mp3::GranuleInfo g{};
  g.bandWidths = mp3::shortBandWidths[5];
  g.shortEntries = 39;
  g.blockType = 2;
  g.globalGain = 210;
  g.subblockGain[0] = 1;
  g.subblockGain[1] = 0;
  g.subblockGain[2] = 2;
  std::vector<uint8_t> zeros(8, 0);
  for (int scale = 0; scale < 2; ++scale) {
    g.scalefacScale = static_cast<uint8_t>(scale);
    Result r = run(kMpeg1Stereo, g, zeros);
    EXPECT_EQ(r.bitsRead, 0);
    for (int k = 0; k < 39; ++k) {
      // 2^(-2 x subblock gain): 8 quarter-steps for window 0 and 16 for window 2.
      const int quarterSteps = 8 * g.subblockGain[k % 3];
      EXPECT_EQ(r.gains[k], mp3::scaleByPowerOfTwo(0.5f, quarterSteps)) << k;
    }
  }
  // With scale factors: sf 3, scale 1, subblock gain 2: 2^(-(1 + 1) x 3 / 2 - 4).
  g.scalefacCompress = 10;  // slen (2, 3)
  g.scalefacScale = 1;
  BitWriter w;
  for (int i = 0; i < 18; ++i) w.put(3, 2);
  for (int i = 0; i < 18; ++i) w.put(1, 3);
  Result r = run(kMpeg1Stereo, g, w.finish(4));
  EXPECT_EQ(r.bitsRead, 18 * 2 + 18 * 3);
  EXPECT_NEAR(r.gains[2], 0.5 * std::pow(2.0, -3.0 - 4.0), 1e-9);
  EXPECT_NEAR(r.gains[20], 0.5 * std::pow(2.0, -1.0 - 4.0), 1e-9);
  EXPECT_NEAR(r.gains[38], 0.5 * std::pow(2.0, -4.0), 1e-9);  // last band: no scale factor
  EXPECT_NEAR(r.gains[36], 0.5 * std::pow(2.0, -2.0), 1e-9);
}

}  // namespace
