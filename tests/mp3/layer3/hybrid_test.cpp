// SPDX-License-Identifier: MIT OR Apache-2.0
// Hybrid filterbank against the direct formulas of ISO/IEC 11172-3 (2.4.3.4.10): alias reduction,
// 36- and 12-point inverse MDCT with the four windows, overlap-add across granules, frequency
// inversion.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "mp3/layer3/hybrid.h"
#include "mp3/layer3/tables.h"

namespace {

const double kPi = 3.14159265358979323846;
const uint8_t kHeader44k[4] = {0xFF, 0xFB, 0x90, 0x00};
const uint8_t kHeader8k[4] = {0xFF, 0xE3, 0x98, 0x00};

// The standard's window of a block type, n = 0..35.
double window(int blockType, int n) {
  auto longSine = [](int i) { return std::sin(kPi / 36 * (i + 0.5)); };
  auto shortSine = [](int i) { return std::sin(kPi / 12 * (i + 0.5)); };
  switch (blockType) {
    case 1:
      if (n < 18) return longSine(n);
      if (n < 24) return 1.0;
      if (n < 30) return shortSine(n - 18);
      return 0.0;
    case 3:
      if (n < 6) return 0.0;
      if (n < 12) return shortSine(n - 6);
      if (n < 18) return 1.0;
      return longSine(n);
    default:
      return longSine(n);
  }
}

// The standard's decoding of one channel, in double precision, with an 18-value overlap per
// subband holding the previous block's windowed second half.
struct Reference {
  double tail[32][18] = {};

  // `in`: 576 values in transmitted order; `row`: band widths (short bands from entry
  // `longBands` on); `longSubbands` subbands use long blocks when the granule is short.
  void granule(const float* in, int blockType, const uint8_t* row, int longBands, int longSubbands,
               double* out) {
    double x[576];
    for (int i = 0; i < 576; ++i) x[i] = in[i];
    const bool shortBlocks = blockType == 2;
    double win[3][192] = {};
    if (shortBlocks) {
      // Transmitted order band, window, line -> window, frequency line.
      int pos = 18 * longSubbands;
      int line = 6 * longSubbands;
      for (int k = longBands; row[k]; k += 3) {
        for (int w = 0; w < 3; ++w) {
          for (int j = 0; j < row[k]; ++j) win[w][line + j] = x[pos + w * row[k] + j];
        }
        pos += 3 * row[k];
        line += row[k];
      }
    }
    // Alias reduction: every boundary of long blocks; the long subbands' of a mixed block.
    const double c[8] = {-0.6, -0.535, -0.33, -0.185, -0.095, -0.041, -0.0142, -0.0037};
    const int boundaries = shortBlocks ? longSubbands - 1 : 31;
    for (int b = 1; b <= boundaries; ++b) {
      for (int i = 0; i < 8; ++i) {
        const double cs = 1 / std::sqrt(1 + c[i] * c[i]), ca = c[i] / std::sqrt(1 + c[i] * c[i]);
        const double bu = x[18 * b - 1 - i], bd = x[18 * b + i];
        x[18 * b - 1 - i] = bu * cs - bd * ca;
        x[18 * b + i] = bd * cs + bu * ca;
      }
    }
    for (int sb = 0; sb < 32; ++sb) {
      double z[36] = {};
      if (!shortBlocks || sb < longSubbands) {
        const int bt = shortBlocks ? 0 : blockType;
        for (int n = 0; n < 36; ++n) {
          double y = 0;
          for (int k = 0; k < 18; ++k) y += x[18 * sb + k] * std::cos(kPi / 72 * (2 * n + 1 + 18) * (2 * k + 1));
          z[n] = y * window(bt, n);
        }
      } else {
        for (int w = 0; w < 3; ++w) {
          for (int n = 0; n < 12; ++n) {
            double y = 0;
            for (int k = 0; k < 6; ++k) y += win[w][6 * sb + k] * std::cos(kPi / 24 * (2 * n + 1 + 6) * (2 * k + 1));
            z[6 * w + n + 6] += y * std::sin(kPi / 12 * (n + 0.5));
          }
        }
      }
      for (int n = 0; n < 18; ++n) {
        double v = z[n] + tail[sb][n];
        if ((sb & 1) && (n & 1)) v = -v;
        out[18 * sb + n] = v;
        tail[sb][n] = z[18 + n];
      }
    }
  }
};

mp3::GranuleInfo granuleOf(int blockType, bool mixed, int row) {
  mp3::GranuleInfo g{};
  g.blockType = static_cast<uint8_t>(blockType);
  g.mixedBlock = mixed ? 1 : 0;
  if (blockType == 2 && mixed) {
    g.bandWidths = mp3::mixedBandWidths[row];
    g.longBands = static_cast<uint8_t>(row >= 5 ? 8 : 6);
    g.shortEntries = 30;
  } else if (blockType == 2) {
    g.bandWidths = mp3::shortBandWidths[row];
    g.shortEntries = 39;
  } else {
    g.bandWidths = mp3::longBandWidths[row];
    g.longBands = 22;
  }
  return g;
}

// Runs a sequence of granules through both and returns the largest difference.
double compareSequence(const std::vector<std::pair<int, bool>>& blocks, const uint8_t* header,
                       int row, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  Reference ref;
  float overlap[288] = {};
  uint8_t last = 0;
  float work[576];
  double worst = 0;
  for (auto [blockType, mixed] : blocks) {
    mp3::GranuleInfo g = granuleOf(blockType, mixed, row);
    float samples[576];
    for (float& v : samples) v = dist(rng);
    double expected[576];
    const int longSubbands = mixed ? mp3::mixedLongSubbands(header) : 0;
    ref.granule(samples, blockType, g.bandWidths, g.longBands, longSubbands, expected);
    mp3::hybridFilterbank(samples, overlap, &g, header, work, &last);
    for (int i = 0; i < 576; ++i) worst = std::max(worst, std::fabs(samples[i] - expected[i]));
  }
  return worst;
}

TEST(Hybrid, Dct9MatchesItsDefinition) {
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  for (int trial = 0; trial < 100; ++trial) {
    float v[9];
    double in[9];
    for (int n = 0; n < 9; ++n) in[n] = v[n] = dist(rng);
    mp3::dct9(v);
    for (int k = 0; k < 9; ++k) {
      double expected = 0;
      for (int n = 0; n < 9; ++n) expected += in[n] * std::cos(kPi * (2 * k + 1) * n / 18);
      EXPECT_NEAR(v[k], expected, 2e-6) << k;
    }
  }
}

TEST(Hybrid, LongBlockSequenceMatchesTheStandard) {
  // normal, normal, start, short, short, stop, normal, start, short, stop.
  std::vector<std::pair<int, bool>> blocks = {{0, false}, {0, false}, {1, false}, {2, false},
                                              {2, false}, {3, false}, {0, false}, {1, false},
                                              {2, false}, {3, false}, {0, false}};
  for (unsigned seed : {1u, 2u, 3u}) EXPECT_LT(compareSequence(blocks, kHeader44k, 5, seed), 3e-6);
}

TEST(Hybrid, MixedBlocksMatchTheStandard) {
  std::vector<std::pair<int, bool>> blocks = {{2, true}, {2, true}, {2, true}};
  for (int row : {5, 6, 7}) EXPECT_LT(compareSequence(blocks, kHeader44k, row, 7), 3e-6) << row;
  // MPEG-2 rows: long part 36 lines; 8000 Hz: its long bands are twice as wide, four subbands.
  const uint8_t header22k[4] = {0xFF, 0xF3, 0x90, 0x00};
  EXPECT_EQ(mp3::mixedLongSubbands(header22k), 2);
  EXPECT_LT(compareSequence(blocks, header22k, 2, 8), 3e-6);
  EXPECT_EQ(mp3::mixedLongSubbands(kHeader8k), 4);
  EXPECT_LT(compareSequence(blocks, kHeader8k, 1, 9), 3e-6);
}

TEST(Hybrid, MixedBlocksNextToStartShortAndStopBlocksMatchTheStandard) {
  // The long subbands of a mixed block follow a start or short block and precede a short or
  // stop block: each block's second half keeps its own window across the granule boundary.
  std::vector<std::pair<int, bool>> blocks = {{0, false}, {1, false}, {2, true}, {2, true},
                                              {2, false}, {2, true}, {3, false}, {0, false},
                                              {1, false}, {2, false}, {2, true}, {2, false},
                                              {3, false}, {0, false}};
  for (int row : {5, 6, 7}) EXPECT_LT(compareSequence(blocks, kHeader44k, row, 21), 3e-6) << row;
  const uint8_t header22k[4] = {0xFF, 0xF3, 0x90, 0x00};
  EXPECT_LT(compareSequence(blocks, header22k, 2, 22), 3e-6);
  EXPECT_LT(compareSequence(blocks, kHeader8k, 1, 23), 3e-6);
}

TEST(Hybrid, ZeroGranuleKeepsZeroOverlap) {
  float overlap[288] = {};
  uint8_t last = 0;
  float samples[576] = {};
  float work[576];
  for (int blockType : {0, 1, 2, 3}) {
    mp3::GranuleInfo g = granuleOf(blockType, false, 5);
    mp3::hybridFilterbank(samples, overlap, &g, kHeader44k, work, &last);
    for (float v : samples) ASSERT_EQ(v, 0.0f);
    for (float v : overlap) ASSERT_EQ(v, 0.0f);
  }
}

uint32_t bitsOf(float x) {
  uint32_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}

// Long blocks whose upper subbands hold only +0 values, for several granules in a row: the
// filterbank skips work there (alias butterflies between silent subbands, the transform of
// silent groups), so its output must keep every bit, signs of zeros included, of the plain
// composition of alias reduction over all boundaries, the transform of each subband on its own
// and the frequency inversion.
TEST(Hybrid, SilentUpperSubbandsGiveTheBitsOfTheFullTransform) {
  std::mt19937 rng(31);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  // (block type, subbands with values): normal, start and stop blocks; silence growing,
  // shrinking, complete and absent, long enough for the silent overlap to settle.
  const std::pair<int, int> granules[] = {{0, 32}, {0, 26}, {0, 26}, {0, 26}, {1, 25}, {3, 13},
                                          {3, 13}, {0, 13}, {0, 0},   {0, 0},   {0, 0},  {1, 0},
                                          {3, 0},  {0, 0},  {0, 5},   {0, 29},  {0, 29}, {0, 29},
                                          {0, 32}, {0, 8},  {0, 8},   {0, 8},   {1, 8},  {3, 8}};
  float overlap[288] = {}, refOverlap[288] = {};
  uint8_t last = 0;
  int lastType = 0;
  float work[576];
  int silentGroups = 0;
  for (const auto& [blockType, used] : granules) {
    float samples[576] = {};
    for (int i = 0; i < 18 * used; ++i) samples[i] = dist(rng);
    float ref[576];
    std::memcpy(ref, samples, sizeof ref);
    mp3::reduceAliasing(ref, 31);
    const float* window = blockType == 3 ? mp3::windowStop : mp3::windowNormal;
    const float* previous = lastType == 0 || lastType == 3 ? mp3::windowNormal : mp3::windowStop;
    for (int sb = 0; sb < 32; ++sb) mp3::imdctLong(ref + 18 * sb, refOverlap + 9 * sb, window, previous, 1);
    for (int sb = 1; sb < 32; sb += 2) {
      for (int t = 1; t < 18; t += 2) ref[18 * sb + t] = -ref[18 * sb + t];
    }
    mp3::GranuleInfo g = granuleOf(blockType, false, 5);
    mp3::hybridFilterbank(samples, overlap, &g, kHeader44k, work, &last);
    for (int i = 0; i < 576; ++i) ASSERT_EQ(bitsOf(samples[i]), bitsOf(ref[i])) << "value " << i;
    for (int i = 0; i < 288; ++i) ASSERT_EQ(bitsOf(overlap[i]), bitsOf(refOverlap[i])) << "overlap " << i;
    // The silent output is not all +0: the transform of +0 values leaves -0 in places.
    for (int sb = used + 1; sb < 32; ++sb) {
      bool negativeZero = false;
      for (int t = 0; t < 18; ++t) negativeZero = negativeZero || bitsOf(samples[18 * sb + t]) == 0x80000000u;
      silentGroups += negativeZero ? 1 : 0;
    }
    lastType = blockType;
  }
  EXPECT_GT(silentGroups, 0);
}

TEST(Hybrid, SingleLineImpulse) {
  // A 1 at line 0 of subband 0 in a normal block: slot n is w[n] cos(pi/72 (2n + 19)); the
  // overlap holds the unwindowed second half; an all-zero block then outputs its windowed half.
  float overlap[288] = {};
  uint8_t last = 0;
  float samples[576] = {};
  float work[576];
  samples[0] = 1.0f;
  mp3::GranuleInfo g = granuleOf(0, false, 5);
  mp3::hybridFilterbank(samples, overlap, &g, kHeader44k, work, &last);
  for (int n = 0; n < 18; ++n) {
    EXPECT_NEAR(samples[n], std::sin(kPi / 36 * (n + 0.5)) * std::cos(kPi / 72 * (2 * n + 19)), 1e-6);
  }
  for (int n = 18; n < 27; ++n) EXPECT_NEAR(overlap[n - 18], std::cos(kPi / 72 * (2 * n + 19)), 1e-6);
  for (int i = 18; i < 576; ++i) EXPECT_EQ(samples[i], 0.0f);
  std::memset(samples, 0, sizeof samples);
  mp3::hybridFilterbank(samples, overlap, &g, kHeader44k, work, &last);
  for (int n = 0; n < 18; ++n) {
    EXPECT_NEAR(samples[n], std::sin(kPi / 36 * (17 - n + 0.5)) * std::cos(kPi / 72 * (2 * n + 55)), 1e-6);
  }
}

TEST(Hybrid, OddSubbandsOddSlotsAreNegated) {
  // The same spectrum in subband 0 and subband 1 (no alias reduction across a short block) gives
  // the same time signal with odd slots negated in subband 1.
  float overlap[288] = {};
  uint8_t last = 0;
  float samples[576] = {};
  float work[576];
  mp3::GranuleInfo g = granuleOf(2, false, 5);
  // Short row at 44.1 kHz: band 0 (4 lines) x 3 windows = values 0..11, band 1 = values 12..23;
  // line j of window w of band b sits at 12b + 4w + j; subband 0 holds lines 0..5 of each window.
  samples[0] = 1.0f;   // band 0, window 0, line 0 -> subband 0 line 0
  samples[12 + 2] = 1.0f;  // band 1, window 0, line 2 -> frequency line 6: subband 1 line 0
  mp3::hybridFilterbank(samples, overlap, &g, kHeader44k, work, &last);
  for (int t = 0; t < 18; ++t) {
    const float expected = (t & 1) ? -samples[t] : samples[t];
    EXPECT_EQ(samples[18 + t], expected) << t;
  }
  bool anyNonZero = false;
  for (int t = 0; t < 18; ++t) anyNonZero |= samples[t] != 0.0f;
  EXPECT_TRUE(anyNonZero);
}

TEST(Hybrid, StopAfterShortStartsWithTheStoredValues) {
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float overlap[288] = {};
  uint8_t last = 1;  // after a start block
  float samples[576];
  float work[576];
  for (float& v : samples) v = dist(rng);
  mp3::GranuleInfo shortGranule = granuleOf(2, false, 5);
  mp3::hybridFilterbank(samples, overlap, &shortGranule, kHeader44k, work, &last);
  float stored[288];
  std::memcpy(stored, overlap, sizeof stored);
  for (float& v : samples) v = dist(rng);
  mp3::GranuleInfo stop = granuleOf(3, false, 5);
  mp3::hybridFilterbank(samples, overlap, &stop, kHeader44k, work, &last);
  for (int sb = 0; sb < 32; ++sb) {
    for (int t = 0; t < 6; ++t) {
      const float expected = ((sb & 1) && (t & 1)) ? -stored[9 * sb + t] : stored[9 * sb + t];
      EXPECT_EQ(samples[18 * sb + t], expected) << sb << " " << t;
    }
  }
}

TEST(Hybrid, StartBlockUsesTheNormalWindow) {
  std::mt19937 rng(12);
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  float a[576], b[576], work[576];
  for (int i = 0; i < 576; ++i) a[i] = b[i] = dist(rng);
  float overlapA[288] = {}, overlapB[288] = {};
  uint8_t lastA = 0, lastB = 0;
  mp3::GranuleInfo normal = granuleOf(0, false, 5);
  mp3::GranuleInfo start = granuleOf(1, false, 5);
  mp3::hybridFilterbank(a, overlapA, &normal, kHeader44k, work, &lastA);
  mp3::hybridFilterbank(b, overlapB, &start, kHeader44k, work, &lastB);
  EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
  EXPECT_EQ(std::memcmp(overlapA, overlapB, sizeof overlapA), 0);
}

TEST(Hybrid, ReorderAndAliasReductionOfMixedBlocks) {
  // Mixed block: only the boundary between subbands 0 and 1 gets butterflies.
  float samples[576];
  for (int i = 0; i < 576; ++i) samples[i] = static_cast<float>(i);
  float copy[576];
  std::memcpy(copy, samples, sizeof copy);
  mp3::reduceAliasing(samples, 1);
  for (int i = 0; i < 576; ++i) {
    if (i >= 10 && i < 26) continue;
    EXPECT_EQ(samples[i], copy[i]) << i;
  }
  EXPECT_EQ(samples[18], mp3::aliasCs[0] * 18.0f - mp3::aliasCa[0] * 17.0f);
  EXPECT_EQ(samples[17], mp3::aliasCs[0] * 17.0f + mp3::aliasCa[0] * 18.0f);
  // Reordering from value 36 (44.1 kHz mixed row): band 3 is 4 lines per window.
  float work[576];
  std::memcpy(samples, copy, sizeof copy);
  mp3::reorderShortBlocks(samples, mp3::mixedBandWidths[5], 8, 36, work);
  for (int i = 0; i < 36; ++i) EXPECT_EQ(samples[i], copy[i]);
  for (int j = 0; j < 4; ++j) {
    for (int w = 0; w < 3; ++w) EXPECT_EQ(samples[36 + 3 * j + w], copy[36 + 4 * w + j]);
  }
  // Every row's reordering is a permutation of exactly the values from its start to 576.
  for (int row = 0; row < 8; ++row) {
    const int starts[2] = {0, row == 1 ? 72 : 36};
    const uint8_t* rows[2] = {mp3::shortBandWidths[row], mp3::mixedBandWidths[row]};
    const int firsts[2] = {0, row >= 5 ? 8 : 6};
    for (int kind = 0; kind < 2; ++kind) {
      float buffer[576 + 8];
      for (int i = 0; i < 576 + 8; ++i) buffer[i] = static_cast<float>(i);
      mp3::reorderShortBlocks(buffer, rows[kind], firsts[kind], starts[kind], work);
      std::vector<int> seen(576, 0);
      for (int i = 0; i < 576; ++i) seen[static_cast<int>(buffer[i])]++;
      for (int i = 0; i < 576; ++i) ASSERT_EQ(seen[i], 1) << row << " " << kind;
      for (int i = 576; i < 584; ++i) ASSERT_EQ(buffer[i], static_cast<float>(i));
    }
  }
}

}  // namespace
