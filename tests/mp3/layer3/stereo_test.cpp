// SPDX-License-Identifier: MIT OR Apache-2.0
// Stereo processing: mid/side, MPEG-1 intensity ratios, the MPEG-2 power form, illegal positions
// and the per-window bounds of short blocks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "mp3/layer3/scalefactors.h"
#include "mp3/layer3/stereo.h"
#include "mp3/layer3/tables.h"

namespace {

// Four-byte frame headers passed to applyIntensityStereo; the tests pair the second with mid/side
// also applied and the third with the MPEG-2 rules.
const uint8_t kMpeg1Intensity[4] = {0xFF, 0xFB, 0x90, 0x50};
const uint8_t kMpeg1IntensityMs[4] = {0xFF, 0xFB, 0x90, 0x70};
const uint8_t kMpeg2Intensity[4] = {0xFF, 0xF3, 0x90, 0x50};

// Two granules sharing one band-width row, with each entry's first line precomputed so a test can
// fill or check an entry by its index.
struct Fixture {
  float samples[2][576];
  uint8_t positions[39];
  mp3::GranuleInfo g[2];
  const uint8_t* row;
  int start[40];  // first line of each entry

  explicit Fixture(const uint8_t* bandRow, int longBands, int shortEntries) : row(bandRow) {
    // Both granules are zeroed first, so fields not set here, such as scalefacCompress, start at
    // 0.
    std::memset(g, 0, sizeof g);
    g[0].bandWidths = g[1].bandWidths = bandRow;
    g[0].longBands = g[1].longBands = static_cast<uint8_t>(longBands);
    g[0].shortEntries = g[1].shortEntries = static_cast<uint8_t>(shortEntries);
    std::memset(positions, 0, sizeof positions);
    int line = 0;
    // Running sum of the widths: a row beginning 4, 4, 6 gives starts 0, 4, 8, 14; a zero width
    // adds nothing, and start[39] holds the line after entry 38.
    for (int k = 0; k < 40; ++k) {
      start[k] = line;
      if (k < 39 && bandRow[k]) line += bandRow[k];
    }
    // The left channel runs 1..7 and is never zero, while the right starts at zero, so an entry is
    // uncoded until code() fills it.
    for (int i = 0; i < 576; ++i) {
      samples[0][i] = 1.0f + static_cast<float>(i % 7);
      samples[1][i] = 0.0f;
    }
  }
  // Right channel coded (non-zero) in entry k.
  void code(int k) {
    // A nonzero value in the right channel marks the entry as coded, which moves the intensity
    // bound above it.
    for (int i = start[k]; i < start[k] + row[k]; ++i) samples[1][i] = 0.5f;
  }
};

// The output pair is (l + r, l - r) with no 1/sqrt(2) factor: 3 and 1 become 4 and 2, and the last
// line, 575, is processed too.
TEST(Stereo, MidSide) {
  float samples[2][576] = {};
  samples[0][7] = 3.0f;
  samples[1][7] = 1.0f;
  samples[0][575] = -2.0f;
  samples[1][575] = 0.5f;
  mp3::applyMidSide(samples);
  EXPECT_EQ(samples[0][7], 4.0f);
  EXPECT_EQ(samples[1][7], 2.0f);
  EXPECT_EQ(samples[0][575], -1.5f);
  EXPECT_EQ(samples[1][575], -2.5f);
}

// The left and right shares are t / (1 + t) and 1 / (1 + t) with t = tan(p pi / 12), so p = 3
// gives t = 1 and 0.5 each; p = 6 is left out of the formula check because tan(pi / 2) is
// infinite, and its row is checked as 1, 0.
TEST(Stereo, Mpeg1IntensityRatios) {
  const double r[7][2] = {{0, 1}, {0.211325, 0.788675}, {0.366025, 0.633975}, {0.5, 0.5},
                          {0.633975, 0.366025}, {0.788675, 0.211325}, {1, 0}};
  for (int p = 0; p < 7; ++p) {
    EXPECT_NEAR(mp3::intensityRatios[p][0], r[p][0], 1e-6);
    EXPECT_NEAR(mp3::intensityRatios[p][1], r[p][1], 1e-6);
    const double t = std::tan(p * 3.14159265358979323846 / 12);
    if (p < 6) {
      EXPECT_NEAR(mp3::intensityRatios[p][0], t / (1 + t), 1e-7);
    }
  }
}

TEST(Stereo, Mpeg1LongIntensityBand) {
  for (const uint8_t* header : {kMpeg1Intensity, kMpeg1IntensityMs}) {
    const bool ms = header == kMpeg1IntensityMs;
    Fixture f(mp3::longBandWidths[5], 22, 0);
    // The right channel is coded in bands 0..10 only, so the bound is band 11; bands 11..20 get
    // the illegal 7 except band 15, which gets 2.
    for (int k = 0; k <= 10; ++k) f.code(k);
    f.positions[15] = 2;
    for (int k = 11; k < 21; ++k) {
      if (k != 15) f.positions[k] = 7;  // illegal: no intensity
    }
    float before[2][576];
    std::memcpy(before, f.samples, sizeof before);
    mp3::applyIntensityStereo(f.samples, f.positions, f.g, header);
    // With mid/side also on, the intensity band comes out sqrt(2) times the plain ratios, while
    // each band without intensity gets the unscaled mid/side sum and difference.
    const float scale = ms ? mp3::sqrtTwo : 1.0f;
    for (int k = 0; k < 22; ++k) {
      for (int i = f.start[k]; i < f.start[k] + f.row[k]; ++i) {
        const float l = before[0][i], rr = before[1][i];
        if (k == 15) {
          // The right channel was zero in this band, so both outputs are the left sample times the
          // position-2 shares.
          EXPECT_EQ(f.samples[0][i], (l * mp3::intensityRatios[2][0]) * scale);
          EXPECT_EQ(f.samples[1][i], (l * mp3::intensityRatios[2][1]) * scale);
        } else if (k == 21) {
          // Band 20 has the illegal position 7: band 21 copies it, no intensity.
          EXPECT_EQ(f.positions[21], 7);
          EXPECT_EQ(f.samples[0][i], ms ? rr + l : l);
        } else if (ms) {
          // Bands below the bound and bands with an illegal position get mid/side when the header
          // asks for it, and otherwise pass through unchanged.
          EXPECT_EQ(f.samples[0][i], rr + l) << k;
          EXPECT_EQ(f.samples[1][i], l - rr) << k;
        } else {
          EXPECT_EQ(f.samples[0][i], l) << k;
          EXPECT_EQ(f.samples[1][i], rr) << k;
        }
      }
    }
  }
}

TEST(Stereo, LastBandPosition) {
  // Band 20 above the bound: band 21 takes its position.
  Fixture a(mp3::longBandWidths[5], 22, 0);
  a.code(3);
  a.positions[20] = 5;
  mp3::applyIntensityStereo(a.samples, a.positions, a.g, kMpeg1Intensity);
  // Band 21 lies above the bound with position 5 copied from band 20, so its right channel is the
  // left sample times intensityRatios[5][1].
  EXPECT_EQ(a.positions[21], 5);
  const int i21 = a.start[21];
  EXPECT_EQ(a.samples[1][i21], (1.0f + static_cast<float>(i21 % 7)) * mp3::intensityRatios[5][1]);
  // The right channel's last coded band is 20: band 21 is an intensity band with position 3.
  Fixture b(mp3::longBandWidths[5], 22, 0);
  b.code(20);
  b.positions[20] = 6;
  mp3::applyIntensityStereo(b.samples, b.positions, b.g, kMpeg1Intensity);
  EXPECT_EQ(b.positions[21], 3);
  // Position 3 splits evenly, so both channels become half the left sample, and the loop to 576
  // confirms that band 21 runs to the end of the granule.
  for (int i = b.start[21]; i < 576; ++i) {
    EXPECT_EQ(b.samples[0][i], (1.0f + static_cast<float>(i % 7)) * 0.5f);
    EXPECT_EQ(b.samples[1][i], (1.0f + static_cast<float>(i % 7)) * 0.5f);
  }
  EXPECT_EQ(b.samples[1][b.start[20]], 0.5f);  // band 20 itself is coded: unchanged
}

// MPEG-2: the last band takes the value of the band below it in its window, whether that band
// is an intensity band or coded (then its scale factor), in long and short blocks.
TEST(Stereo, Mpeg2LastBandTakesTheValueBelow) {
  struct Case {
    bool shortBlocks;
    int codedUpTo;  // highest coded band (every window), -1 for none
  } cases[] = {{false, 3}, {false, 20}, {true, 2}, {true, 11}};
  for (const Case& c : cases) {
    Fixture f(c.shortBlocks ? mp3::shortBandWidths[2] : mp3::longBandWidths[2],
              c.shortBlocks ? 0 : 22, c.shortBlocks ? 39 : 0);
    const int windows = c.shortBlocks ? 3 : 1;
    const int entries = c.shortBlocks ? 39 : 22;
    // Short-block entries are 3 * band + w, so coding the first (codedUpTo + 1) * windows entries
    // codes bands 0..codedUpTo in every window; the last band is never coded, so only the source
    // of its position varies between cases.
    for (int k = 0; k < (c.codedUpTo + 1) * windows; ++k) f.code(k);
    // Every entry below the last band gets a position from 1 to 5; the last band's entries start
    // at 0 and must be filled by the stereo code.
    for (int k = 0; k < entries - windows; ++k) f.positions[k] = static_cast<uint8_t>(1 + k % 5);
    float before[2][576];
    std::memcpy(before, f.samples, sizeof before);
    mp3::applyIntensityStereo(f.samples, f.positions, f.g, kMpeg2Intensity);
    for (int w = 0; w < windows; ++w) {
      // The last band of window w is entry entries - windows + w, and the band below it in the
      // same window is windows entries earlier: in short blocks, window 1's last entry is 37 and
      // its neighbour is 34.
      const int last = entries - windows + w;
      const int p = f.positions[last - windows];
      EXPECT_EQ(f.positions[last], p) << c.codedUpTo << " " << w;
      // Odd positions weight the left channel: 2^(-(p + 1) / 2 / 4) (intensity_scale 0).
      const float q = mp3::scaleByPowerOfTwo(1.0f, (p + 1) / 2);
      for (int i = f.start[last]; i < f.start[last] + f.row[last]; ++i) {
        EXPECT_EQ(f.samples[0][i], before[0][i] * (p & 1 ? q : 1.0f)) << c.codedUpTo << " " << i;
        EXPECT_EQ(f.samples[1][i], before[0][i] * (p & 1 ? 1.0f : q)) << c.codedUpTo << " " << i;
      }
    }
  }
}

TEST(Stereo, Mpeg2PowerForm) {
  // With scale 0 the number of steps is (position + 1) / 2, and with scale 1 it doubles: position
  // 9 gives 5, then 10, and position 3 with scale 1 gives 4 steps, which is 0.5.
  struct Case {
    int position, scale;
    float kL, kR;
  } cases[] = {
      {3, 1, 0.5f, 1.0f},
      {3, 0, mp3::scaleByPowerOfTwo(1.0f, 2), 1.0f},
      {0, 0, 1.0f, 1.0f},
      {4, 0, 1.0f, mp3::scaleByPowerOfTwo(1.0f, 2)},
      {9, 1, mp3::scaleByPowerOfTwo(1.0f, 10), 1.0f},
      {30, 0, 1.0f, mp3::scaleByPowerOfTwo(1.0f, 15)},
  };
  // This pins the unit of scaleByPowerOfTwo: two steps are 2^(-1/2).
  EXPECT_NEAR(cases[1].kL, std::sqrt(0.5), 1e-7);
  for (const Case& c : cases) {
    Fixture f(mp3::longBandWidths[2], 22, 0);
    // The two values differ only in the lowest bit, and the expected factors show that bit
    // selecting the doubled exponent.
    f.g[1].scalefacCompress = static_cast<uint16_t>(100 + c.scale);
    // Only band 0 is coded, so the bound is 1 and band 5, with its position, is an intensity band.
    f.code(0);
    f.positions[5] = static_cast<uint8_t>(c.position);
    f.positions[6] = 0xFF;  // illegal: left alone
    mp3::applyIntensityStereo(f.samples, f.positions, f.g, kMpeg2Intensity);
    for (int i = f.start[5]; i < f.start[5] + f.row[5]; ++i) {
      const float l = 1.0f + static_cast<float>(i % 7);
      EXPECT_EQ(f.samples[0][i], l * c.kL) << c.position;
      EXPECT_EQ(f.samples[1][i], l * c.kR) << c.position;
    }
    for (int i = f.start[6]; i < f.start[6] + f.row[6]; ++i) {
      EXPECT_EQ(f.samples[1][i], 0.0f);
      EXPECT_EQ(f.samples[0][i], 1.0f + static_cast<float>(i % 7));
    }
    EXPECT_EQ(f.positions[21], 0);  // MPEG-2 neutral position for the last band
  }
}

TEST(Stereo, ShortBlocksBoundPerWindow) {
  // Right channel coded up to band 5 in window 0 and up to band 2 in windows 1 and 2.
  Fixture f(mp3::shortBandWidths[5], 0, 39);
  // Entry 3 * band is window 0, and 3 * band + 1 and 3 * band + 2 are windows 1 and 2.
  for (int band = 0; band <= 5; ++band) f.code(3 * band);
  for (int band = 0; band <= 2; ++band) {
    f.code(3 * band + 1);
    f.code(3 * band + 2);
  }
  // Bands 0..11 get position 1 in every window; entries 36..38, which form band 12, are left for
  // the stereo code to fill.
  for (int k = 0; k < 36; ++k) f.positions[k] = 1;
  float before[2][576];
  std::memcpy(before, f.samples, sizeof before);
  mp3::applyIntensityStereo(f.samples, f.positions, f.g, kMpeg1Intensity);
  for (int k = 0; k < 39; ++k) {
    const int band = k / 3, w = k % 3;
    // Each window has its own bound, one above its highest coded band: 6 for window 0 and 3 for
    // the others, so band 4 is intensity in window 1 but not in window 0.
    const bool intensity = w == 0 ? band >= 6 : band >= 3;
    for (int i = f.start[k]; i < f.start[k] + f.row[k]; ++i) {
      if (intensity) {
        // In intensity entries only the right channel is checked: it is the left sample times the
        // position-1 right share.
        EXPECT_EQ(f.samples[1][i], before[0][i] * mp3::intensityRatios[1][1]) << k;
      } else {
        EXPECT_EQ(f.samples[1][i], before[1][i]) << k;
        EXPECT_EQ(f.samples[0][i], before[0][i]) << k;
      }
    }
  }
  // Band 12 of each window copies band 11's position (all above the bounds).
  EXPECT_EQ(f.positions[36], 1);
  EXPECT_EQ(f.positions[37], 1);
  EXPECT_EQ(f.positions[38], 1);
}

TEST(Stereo, SilentRightChannelMakesEveryLegalBandIntensity) {
  Fixture f(mp3::longBandWidths[5], 22, 0);
  // Positions cycle 0..7 over bands 0..20, so bands 7 and 15 get the illegal 7, and band 20 gets
  // 4, which band 21 then copies.
  for (int k = 0; k < 21; ++k) f.positions[k] = static_cast<uint8_t>(k % 8);  // 7 is illegal
  float before[2][576];
  std::memcpy(before, f.samples, sizeof before);
  mp3::applyIntensityStereo(f.samples, f.positions, f.g, kMpeg1Intensity);
  EXPECT_EQ(f.positions[21], f.positions[20]);
  // Only each band's first line is checked; with the right channel silent, every band with a legal
  // position is intensity, and the illegal ones keep the left sample and the zero right.
  for (int k = 0; k < 22; ++k) {
    const int p = f.positions[k];
    const int i = f.start[k];
    if (p < 7) {
      EXPECT_EQ(f.samples[0][i], before[0][i] * mp3::intensityRatios[p][0]) << k;
      EXPECT_EQ(f.samples[1][i], before[0][i] * mp3::intensityRatios[p][1]) << k;
    } else {
      EXPECT_EQ(f.samples[0][i], before[0][i]) << k;
      EXPECT_EQ(f.samples[1][i], 0.0f) << k;
    }
  }
  // -0.0 counts as zero.
  Fixture g(mp3::longBandWidths[5], 22, 0);
  g.samples[1][0] = -0.0f;
  g.positions[0] = 3;
  mp3::applyIntensityStereo(g.samples, g.positions, g.g, kMpeg1Intensity);
  EXPECT_EQ(g.samples[1][0], 0.5f);
}

}  // namespace
