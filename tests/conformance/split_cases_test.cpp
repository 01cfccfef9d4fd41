// SPDX-License-Identifier: MIT OR Apache-2.0
// The corners on which the outside decoders split (or agree against this decoder's rule), each
// settled from the decoding rules: frames are written with the Layer III writer, run through
// this decoder's stages, and every value is checked against what the rule derives from the
// values before the step.
//
// Intensity stereo (ISO/IEC 11172-3 2.4.3.4.9.3, ISO/IEC 13818-3 2.4.3.2) as this decoder does
// it: a band of the right channel above its highest coded band is an intensity band when its
// position is legal (MPEG-1: 0..6; MPEG-2: any but 7 read with 3 bits and 31 read with 5 bits);
// left' = left x kL, right' = left x kR, both times sqrt(2) under mid/side (the 1/sqrt(2) is in
// the gains); other bands get mid/side (left' = side + mid, right' = mid - side) or nothing. The
// highest coded band is one for long and mixed blocks, one per window for short blocks. The last
// band (no position of its own) takes the position of the band below it in its window; when that
// band is coded, MPEG-1 takes the neutral position 3 instead, MPEG-2 that band's scale factor.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/layer3/granule.h"
#include "mp3/layer3/huffman.h"
#include "mp3/layer3/scalefactors.h"
#include "mp3/layer3/side_info.h"
#include "mp3/layer3/stereo.h"
#include "tests/support/conformance.h"
#include "tests/support/layer3_writer.h"

namespace {

using testsupport::FrameHeader;
using testsupport::Layer3Channel;
using testsupport::Layer3Frame;
using testsupport::Layer3Layout;

const double kPi = 3.14159265358979323846;

// What the stereo step does to one granule: both channels' requantised values before and after.
struct Stereo {
  float before[2][576];
  float after[2][576];
};

// Runs scale factors and Huffman decoding of both channels of every granule up to `granule`,
// then the stereo step of that granule, as the granule decoder does.
Stereo stereoOf(const Layer3Frame& f, int granule) {
  const std::vector<uint8_t> bytes = testsupport::layer3FrameBytes(f);
  EXPECT_FALSE(bytes.empty()) << "frame does not fit";
  static mp3::DecoderState state;
  static mp3::DecodeScratch scratch;
  std::memset(&state, 0, sizeof state);
  std::memcpy(state.lastHeader, bytes.data(), 4);
  const uint8_t* header = state.lastHeader;
  mp3::bitReaderInit(&scratch.frameReader, bytes.data() + 4, static_cast<int32_t>(bytes.size()) - 4);
  if ((header[1] & 1) == 0) mp3::bitReaderRead(&scratch.frameReader, 16);
  const int32_t mainDataBegin = mp3::readSideInfo(&scratch.frameReader, scratch.granules, header);
  EXPECT_EQ(mainDataBegin, 0);
  EXPECT_EQ(mp3::assembleMainData(&state, &scratch, mainDataBegin), 1);
  Stereo out{};
  for (int g = 0; g <= granule; ++g) {
    std::memset(scratch.samples, 0, sizeof scratch.samples);
    mp3::GranuleInfo* info = &scratch.granules[2 * g];
    for (int c = 0; c < 2; ++c) {
      const int32_t end = scratch.mainReader.bitPos + info[c].part23Length;
      mp3::readScaleFactors(header, scratch.l3Scalefactors[c], &scratch.mainReader, &info[c],
                            scratch.l3Work, c);
      mp3::decodeSpectrum(scratch.samples[c], &scratch.mainReader, &info[c], scratch.l3Work, end);
    }
    if (g < granule) continue;
    std::memcpy(out.before, scratch.samples, sizeof out.before);
    if (header[3] & 0x10) {
      mp3::applyIntensityStereo(scratch.samples, scratch.l3Scalefactors[1], info, header);
    } else if (header[3] & 0x20) {
      mp3::applyMidSide(scratch.samples);
    }
    std::memcpy(out.after, scratch.samples, sizeof out.after);
  }
  return out;
}

FrameHeader jointHeader(int version, int rateIndex, bool midSide, bool intensity) {
  FrameHeader h;
  h.version = version;
  h.layer = 3;
  h.sampleRateIndex = rateIndex;
  h.bitrateIndex = 14;
  h.mode = testsupport::kJointStereo;
  h.modeExtension = (midSide ? 2 : 0) | (intensity ? 1 : 0);
  return h;
}

// Both channels of granule `gr` with the block type, every value coded with table 1 (big values
// to line 576). The left channel holds a pattern of -1, 0 and 1 everywhere (two neighbouring
// lines are never both 0); the right channel holds one in the entries for which `rightCoded` is
// true.
void fill(Layer3Frame* f, int gr, int blockType, bool mixed,
          const std::function<bool(int entry)>& rightCoded) {
  const Layer3Layout l = testsupport::layer3Layout(f->header, blockType, mixed);
  for (int c = 0; c < 2; ++c) {
    Layer3Channel& ch = f->granule[gr][c];
    ch.blockType = blockType;
    ch.mixed = mixed;
    ch.globalGain = 150;
    ch.tableSelect[0] = ch.tableSelect[1] = ch.tableSelect[2] = 1;
    ch.region0Count = 7;
    ch.region1Count = 7;
    ch.bigValues = 288;
    for (int k = 0; k < l.entries; ++k) {
      for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
        const int v = (i * 7 + c * 5) % 3 - 1;
        ch.values[i] = (c == 0 || rightCoded(k)) ? v : 0;
      }
    }
  }
}

// kL, kR of the rule for a legal position.
void weights(bool mpeg1, int p, int intensityScale, double* kL, double* kR) {
  if (mpeg1) {
    if (p == 6) {
      *kL = 1;
      *kR = 0;
      return;
    }
    const double r = std::tan(p * kPi / 12);
    *kL = r / (1 + r);
    *kR = 1 / (1 + r);
    return;
  }
  const double q = std::pow(2.0, -((p + 1) / 2) * (1 << intensityScale) / 4.0);
  *kL = (p & 1) ? q : 1.0;
  *kR = (p & 1) ? 1.0 : q;
}

enum Expect { kIntensity, kMidSide, kUnchanged };

// Checks every line of entry k of the layout against the rule.
void expectEntry(const Stereo& s, const Layer3Layout& l, int k, Expect e, bool mpeg1, int p,
                 int intensityScale, bool midSide, const char* what) {
  double kL = 0, kR = 0;
  if (e == kIntensity) weights(mpeg1, p, intensityScale, &kL, &kR);
  const double f = midSide ? std::sqrt(2.0) : 1.0;
  for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
    const double L = s.before[0][i], R = s.before[1][i];
    double el, er;
    if (e == kIntensity) {
      el = L * kL * f;
      er = L * kR * f;
    } else if (e == kMidSide) {
      el = R + L;
      er = L - R;
    } else {
      el = L;
      er = R;
    }
    const double tolerance = 2e-6 * (std::fabs(L) + std::fabs(R)) + 1e-30;
    ASSERT_NEAR(s.after[0][i], el, tolerance) << what << ": entry " << k << " line " << i;
    ASSERT_NEAR(s.after[1][i], er, tolerance) << what << ": entry " << k << " line " << i;
  }
}

// ---- MPEG-1 ----------------------------------------------------------------------------

// An all-zero right channel: no band is coded, so every band with a legal position is an
// intensity band, band 0 included; the last band takes band 20's position.
TEST(SplitCases, AllZeroRightChannelMakesEveryBandIntensity) {
  for (bool ms : {false, true}) {
    Layer3Frame f;
    f.header = jointHeader(testsupport::kMpeg1, 0, ms, true);
    fill(&f, 0, 0, false, [](int) { return false; });
    fill(&f, 1, 0, false, [](int) { return true; });
    f.granule[0][1].scalefacCompress = 15;  // lengths 4 and 3
    for (int k = 0; k < 21; ++k) f.granule[0][1].scalefactors[k] = k % 7;
    const Stereo s = stereoOf(f, 0);
    const Layer3Layout l = testsupport::layer3Layout(f.header, 0, false);
    for (int k = 0; k < 21; ++k) expectEntry(s, l, k, kIntensity, true, k % 7, 0, ms, "zero right");
    expectEntry(s, l, 21, kIntensity, true, 20 % 7, 0, ms, "zero right, last band");
  }
}

// Position 7 is illegal: the band is not an intensity band; it gets mid/side or nothing.
TEST(SplitCases, IllegalPositionSevenGetsMidSideOrNothing) {
  for (bool ms : {false, true}) {
    Layer3Frame f;
    f.header = jointHeader(testsupport::kMpeg1, 1, ms, true);
    fill(&f, 0, 0, false, [](int k) { return k <= 9; });
    fill(&f, 1, 0, false, [](int) { return true; });
    f.granule[0][1].scalefacCompress = 13;  // lengths 3 and 3
    for (int k = 10; k < 21; ++k) f.granule[0][1].scalefactors[k] = k % 2 ? 7 : 2;
    const Stereo s = stereoOf(f, 0);
    const Layer3Layout l = testsupport::layer3Layout(f.header, 0, false);
    const Expect below = ms ? kMidSide : kUnchanged;
    for (int k = 0; k <= 9; ++k) expectEntry(s, l, k, below, true, 0, 0, ms, "below the bound");
    for (int k = 10; k < 21; ++k) {
      expectEntry(s, l, k, k % 2 ? below : kIntensity, true, 2, 0, ms, "position 7 or 2");
    }
    // Band 20 has position 2 and lies above the bound: band 21 takes it.
    expectEntry(s, l, 21, kIntensity, true, 2, 0, ms, "last band");
  }
}

// The last band takes the position of band 20 when band 20 is an intensity band (libmad splits
// from the others here), and the neutral position 3 when band 20 is coded (the others then use
// band 20's scale factor as a position; this decoder keeps the neutral position).
TEST(SplitCases, LastLongBandInheritsOrIsNeutral) {
  for (int codedUpTo : {15, 20}) {
    Layer3Frame f;
    f.header = jointHeader(testsupport::kMpeg1, 0, false, true);
    fill(&f, 0, 0, false, [&](int k) { return k <= codedUpTo; });
    fill(&f, 1, 0, false, [](int) { return true; });
    f.granule[0][1].scalefacCompress = 15;
    for (int k = 0; k < 21; ++k) f.granule[0][1].scalefactors[k] = 5;
    const Stereo s = stereoOf(f, 0);
    const Layer3Layout l = testsupport::layer3Layout(f.header, 0, false);
    for (int k = codedUpTo + 1; k < 21; ++k) expectEntry(s, l, k, kIntensity, true, 5, 0, false, "above");
    expectEntry(s, l, 21, kIntensity, true, codedUpTo < 20 ? 5 : 3, 0, false, "last band");
  }
}

// Short blocks: the bound is per window. Window 0 codes the last band (12): that band is no
// intensity band in window 0; windows 1 and 2, coded up to band 5, are intensity bands from band
// 6 on, their last band taking band 11's position. (libmpg123 splits when the right channel codes
// the last short band.)
TEST(SplitCases, ShortBlockBoundsPerWindowWithTheLastBandCoded) {
  Layer3Frame f;
  f.header = jointHeader(testsupport::kMpeg1, 2, false, true);
  // Entry 3 x band + window.
  fill(&f, 0, 2, false, [](int k) { return k % 3 == 0 || k / 3 <= 5; });
  fill(&f, 1, 2, false, [](int) { return true; });
  f.granule[1][0].blockType = f.granule[1][1].blockType = 3;
  f.granule[0][1].scalefacCompress = 13;
  for (int k = 0; k < 36; ++k) f.granule[0][1].scalefactors[k] = (k / 3) % 7;
  const Stereo s = stereoOf(f, 0);
  const Layer3Layout l = testsupport::layer3Layout(f.header, 2, false);
  for (int band = 0; band < 13; ++band) {
    for (int w = 0; w < 3; ++w) {
      const int k = 3 * band + w;
      const bool intensity = w != 0 && band > 5;
      const int p = band == 12 ? 11 % 7 : band % 7;
      expectEntry(s, l, k, intensity ? kIntensity : kUnchanged, true, p, 0, false, "short");
    }
  }
}

// Mixed blocks: one bound for the whole spectrum. The right channel codes only band 3 of window
// 2 (entry 10 of the MPEG-1 mixed row): every entry up to it, band 3 of window 1 and the long
// bands included, is no intensity band; the outside decoders take the short part's bound per
// window and the long part's on its own.
TEST(SplitCases, MixedBlockHasOneBound) {
  Layer3Frame f;
  f.header = jointHeader(testsupport::kMpeg1, 0, true, true);
  fill(&f, 0, 2, true, [](int k) { return k == 10; });
  fill(&f, 1, 2, true, [](int) { return true; });
  f.granule[1][0].blockType = f.granule[1][1].blockType = 3;
  f.granule[1][0].mixed = f.granule[1][1].mixed = false;
  f.granule[0][1].scalefacCompress = 13;
  for (int k = 0; k < 35; ++k) f.granule[0][1].scalefactors[k] = 4;
  const Stereo s = stereoOf(f, 0);
  const Layer3Layout l = testsupport::layer3Layout(f.header, 2, true);
  ASSERT_EQ(l.longBands, 8);
  for (int k = 0; k <= 10; ++k) expectEntry(s, l, k, kMidSide, true, 0, 0, true, "up to the bound");
  for (int k = 11; k < l.entries; ++k) expectEntry(s, l, k, kIntensity, true, 4, 0, true, "above");
}

// ---- MPEG-2 and 2.5 ------------------------------------------------------------------------

Layer3Frame mpeg2Frame(int version, int rate, bool ms, int blockType, bool mixed,
                       const std::function<bool(int)>& rightCoded, const int lengths[3],
                       int intensityScale) {
  Layer3Frame f;
  f.header = jointHeader(version, rate, ms, true);
  fill(&f, 0, blockType, mixed, rightCoded);
  const int l4[4] = {lengths[0], lengths[1], lengths[2], 0};
  f.granule[0][1].scalefacCompress = testsupport::layer3Mpeg2Compress(true, 0, l4, intensityScale);
  return f;
}

// The power form with both intensity scales, every position of 3- and 4-bit lengths: position 7
// is legal where the length has 4 bits (libmpg123 treats it as illegal) and illegal where it has
// 3 (FFmpeg takes it for a position), 15 of 4 bits is a position (libmad takes it for illegal),
// and a partition of length 0 gives position 0, a legal one (libmad takes it for illegal).
TEST(SplitCases, Mpeg2PositionsScalesAndIllegalValues) {
  for (int scale : {0, 1}) {
    for (bool ms : {false, true}) {
      const int lengths[3] = {4, 3, 0};  // long block partitions 7, 7, 7 (row 0 of the right
                                         // channel's table)
      Layer3Frame f = mpeg2Frame(testsupport::kMpeg2, 0, ms, 0, false, [](int k) { return k <= 1; },
                                 lengths, scale);
      Layer3Channel& right = f.granule[0][1];
      for (int k = 0; k < 7; ++k) right.scalefactors[k] = 2 * k + (k == 3 ? 1 : 0);  // 0 2 4 7 8 10 12
      right.scalefactors[6] = 15;  // band 6: the largest 4-bit value, a position
      for (int k = 7; k < 14; ++k) right.scalefactors[k] = k - 7;  // 0..5, then 7: illegal
      right.scalefactors[13] = 7;
      const Stereo s = stereoOf(f, 0);
      const Layer3Layout l = testsupport::layer3Layout(f.header, 0, false);
      const Expect other = ms ? kMidSide : kUnchanged;
      for (int k = 0; k <= 1; ++k) expectEntry(s, l, k, other, false, 0, scale, ms, "coded");
      for (int k = 2; k < 6; ++k) {
        expectEntry(s, l, k, kIntensity, false, right.scalefactors[k], scale, ms, "4-bit position");
      }
      expectEntry(s, l, 6, kIntensity, false, 15, scale, ms, "4-bit 15");
      for (int k = 7; k < 14; ++k) {
        expectEntry(s, l, k, k == 13 ? other : kIntensity, false, k - 7, scale, ms, "3-bit");
      }
      for (int k = 14; k < 21; ++k) expectEntry(s, l, k, kIntensity, false, 0, scale, ms, "length 0");
      expectEntry(s, l, 21, kIntensity, false, 0, scale, ms, "last band");  // band 20's, 0
    }
  }
}

// The largest value of each length, 1 to 5 bits, in bands 7..13 above the bound: 1, 3 and 15
// are positions (libmad takes them for illegal), 7 and 31 are illegal (FFmpeg takes 7 for a
// position, libmpg123 31).
TEST(SplitCases, Mpeg2LargestValueOfEachLength) {
  for (int length = 1; length <= 5; ++length) {
    for (bool ms : {false, true}) {
      const int lengths[3] = {2, length, 2};  // partitions 7, 7, 7
      Layer3Frame f = mpeg2Frame(testsupport::kMpeg25, 2, ms, 0, false, [](int k) { return k <= 4; },
                                 lengths, length % 2);
      Layer3Channel& right = f.granule[0][1];
      const int largest = (1 << length) - 1;
      for (int k = 5; k < 21; ++k) right.scalefactors[k] = k >= 7 && k < 14 ? largest : k % 3;
      const Stereo s = stereoOf(f, 0);
      const Layer3Layout l = testsupport::layer3Layout(f.header, 0, false);
      const bool illegal = length == 3 || length == 5;
      for (int k = 5; k < 21; ++k) {
        const bool probed = k >= 7 && k < 14;
        const Expect e = probed && illegal ? (ms ? kMidSide : kUnchanged) : kIntensity;
        expectEntry(s, l, k, e, false, right.scalefactors[k], length % 2, ms,
                    ("length " + std::to_string(length)).c_str());
      }
    }
  }
}

// The last band after a coded band, in every block shape: it takes the coded band's scale factor
// as its position, per window for short blocks (libmad gives it a position of its own).
TEST(SplitCases, Mpeg2LastBandTakesTheScaleFactorOfTheCodedBandBelow) {
  struct Shape {
    int blockType;
    bool mixed;
  };
  for (const Shape shape : {Shape{0, false}, Shape{2, false}, Shape{2, true}}) {
    const int lengths[3] = {3, 3, 3};
    const Layer3Layout l = testsupport::layer3Layout(jointHeader(testsupport::kMpeg25, 0, false, true),
                                                     shape.blockType, shape.mixed);
    const int windows = l.shortBlocks ? 3 : 1;
    // Coded up to the band below the last one, in every window.
    Layer3Frame f = mpeg2Frame(testsupport::kMpeg25, 0, false, shape.blockType, shape.mixed,
                               [&](int k) { return k < l.entries - windows; }, lengths, 1);
    for (int k = 0; k < l.scalefactors; ++k) f.granule[0][1].scalefactors[k] = 1 + k % 5;
    const Stereo s = stereoOf(f, 0);
    for (int w = 0; w < windows; ++w) {
      const int last = l.entries - windows + w;
      expectEntry(s, l, last, kIntensity, false, f.granule[0][1].scalefactors[last - windows], 1,
                  false, "last band");
      expectEntry(s, l, last - windows, kUnchanged, false, 0, 1, false, "coded band below");
    }
  }
}

// Mixed blocks at the lower rates with mid/side (libmpg123 splits from the others here): one
// bound, mid/side below it, the power form above it.
TEST(SplitCases, Mpeg2MixedBlockIntensityWithMidSide) {
  for (int rate : {0, 1, 2}) {
    const int lengths[3] = {2, 2, 2};
    Layer3Frame f = mpeg2Frame(testsupport::kMpeg2, rate, true, 2, true,
                               [](int k) { return k <= 3; }, lengths, 0);
    // Mixed partitions of the right channel's row 0: 6, 15, 12.
    for (int k = 0; k < 33; ++k) f.granule[0][1].scalefactors[k] = k % 3;
    const Stereo s = stereoOf(f, 0);
    const Layer3Layout l = testsupport::layer3Layout(f.header, 2, true);
    ASSERT_EQ(l.longBands, 6);
    for (int k = 0; k <= 3; ++k) expectEntry(s, l, k, kMidSide, false, 0, 0, true, "coded");
    for (int k = 4; k < 33; ++k) expectEntry(s, l, k, kIntensity, false, k % 3, 0, true, "above");
    for (int w = 0; w < 3; ++w) {
      expectEntry(s, l, 33 + w, kIntensity, false, (30 + w) % 3, 0, true, "last band");
    }
  }
}

// ---- Band layouts the outside decoders read differently ------------------------------------

// Granule gains per line: runs scale factors and Huffman decoding of channel 0 of a mono frame
// whose values are all 1, so each line holds its band's gain.
std::vector<float> gainsPerLine(const Layer3Frame& f) {
  const std::vector<uint8_t> bytes = testsupport::layer3FrameBytes(f);
  static mp3::DecoderState state;
  static mp3::DecodeScratch scratch;
  std::memset(&state, 0, sizeof state);
  std::memcpy(state.lastHeader, bytes.data(), 4);
  mp3::bitReaderInit(&scratch.frameReader, bytes.data() + 4, static_cast<int32_t>(bytes.size()) - 4);
  const int32_t mdb = mp3::readSideInfo(&scratch.frameReader, scratch.granules, state.lastHeader);
  mp3::assembleMainData(&state, &scratch, mdb);
  std::vector<float> out(576, 0.0f);
  const int32_t end = scratch.mainReader.bitPos + scratch.granules[0].part23Length;
  mp3::readScaleFactors(state.lastHeader, scratch.l3Scalefactors[0], &scratch.mainReader,
                        &scratch.granules[0], scratch.l3Work, 0);
  mp3::decodeSpectrum(out.data(), &scratch.mainReader, &scratch.granules[0], scratch.l3Work, end);
  return out;
}

Layer3Frame monoOnes(int version, int rate, int blockType, bool mixed) {
  Layer3Frame f;
  f.header.version = version;
  f.header.layer = 3;
  f.header.sampleRateIndex = rate;
  f.header.bitrateIndex = 14;
  f.header.mode = testsupport::kSingleChannel;
  Layer3Channel& c = f.granule[0][0];
  c.blockType = blockType;
  c.mixed = mixed;
  c.globalGain = 210;
  c.tableSelect[0] = c.tableSelect[1] = c.tableSelect[2] = 1;
  c.region0Count = 7;
  c.region1Count = 7;
  c.bigValues = 288;
  for (int& v : c.values) v = 1;
  return f;
}

// 24000 Hz (FFmpeg decodes these streams unlike the others): a scale factor of band b attenuates
// exactly the lines of band b of the standard's 24 kHz partition (ISO/IEC 13818-3 Table B.2):
// long band 11 is lines 96..113; short band 11 is 44 lines per window from 3 x 136.
TEST(SplitCases, BandsAt24000HzFollowTheStandardsPartition) {
  // Long: scalefac_compress 1 gives lengths (0, 0, 0, 1), partitions 6 5 5 5: band 16..20 have 1
  // bit; band 11 is in the third partition, so use lengths (0, 0, 2, 0) from row 0 instead.
  Layer3Frame f = monoOnes(testsupport::kMpeg2, 1, 0, false);
  const int lengths[4] = {0, 0, 2, 0};
  f.granule[0][0].scalefacCompress = testsupport::layer3Mpeg2Compress(false, 0, lengths);
  f.granule[0][0].scalefactors[11] = 2;  // partition 2 holds bands 11..15
  const std::vector<float> g = gainsPerLine(f);
  const float unit = g[0];
  ASSERT_GT(unit, 0.0f);
  for (int i = 0; i < 576; ++i) {
    const bool inBand = i >= 96 && i < 114;
    EXPECT_FLOAT_EQ(g[i], inBand ? unit * 0.5f : unit) << "long line " << i;
  }
  // Short: band 11 of window 1 is values 3 x 136 + 44 .. + 88 in transmitted order; partitions
  // 9 9 9 9 put entry 34 in the fourth.
  Layer3Frame s = monoOnes(testsupport::kMpeg2, 1, 2, false);
  s.granule[0][0].scalefactors[3 * 11 + 1] = 2;
  const int shortLengths[4] = {0, 0, 0, 2};
  s.granule[0][0].scalefacCompress = testsupport::layer3Mpeg2Compress(false, 0, shortLengths);
  const std::vector<float> gs = gainsPerLine(s);
  for (int i = 0; i < 576; ++i) {
    const bool inBand = i >= 3 * 136 + 44 && i < 3 * 136 + 88;
    EXPECT_FLOAT_EQ(gs[i], inBand ? gs[0] * 0.5f : gs[0]) << "short line " << i;
  }
}

// Mixed blocks at 8000 Hz: the row is reconciled to six long bands of 12 lines (72 lines, four
// subbands) followed by the short bands from band 3 (each 3 x its width), the long part's
// scale factors in the first partition. A scale factor of long band 5 attenuates lines 60..71, one
// of short band 3, window 0, the 12 lines from 72.
TEST(SplitCases, MixedBlocksAt8000HzUseTheReconciledRow) {
  Layer3Frame f = monoOnes(testsupport::kMpeg25, 2, 2, true);
  const int lengths[4] = {2, 2, 0, 0};  // partitions 6 9 9 9
  f.granule[0][0].scalefacCompress = testsupport::layer3Mpeg2Compress(false, 0, lengths);
  f.granule[0][0].scalefactors[5] = 2;  // long band 5
  f.granule[0][0].scalefactors[6] = 1;  // short band 3, window 0
  const std::vector<float> g = gainsPerLine(f);
  const float unit = g[0];
  for (int i = 0; i < 576; ++i) {
    float expected = unit;
    if (i >= 60 && i < 72) expected = unit * 0.5f;
    if (i >= 72 && i < 84) expected = unit * 0.70710677f;
    EXPECT_NEAR(g[i], expected, 1e-6 * unit) << "line " << i;
  }
}

// MPEG-2 mixed blocks: region 0 spans eight entries of the mixed row, the six long bands and two
// short-band entries (48 lines at 22.05 kHz), before table_select[1] takes over. Written with a
// table that codes at most 1 in region 0 and values up to 15 from line 48 on, the values decode
// exactly when the boundary lies there.
TEST(SplitCases, Mpeg2MixedRegionBoundaryAfterEightEntries) {
  Layer3Frame f = monoOnes(testsupport::kMpeg2, 0, 2, true);
  Layer3Channel& c = f.granule[0][0];
  c.tableSelect[0] = 1;   // up to 1
  c.tableSelect[1] = 13;  // up to 15
  for (int i = 48; i < 576; ++i) c.values[i] = 2 + i % 13;
  int r1, r2;
  testsupport::layer3RegionStarts(f.header, c, &r1, &r2);
  ASSERT_EQ(r1, 48);
  const std::vector<float> g = gainsPerLine(f);
  const float unit = g[0];
  for (int i = 0; i < 576; ++i) {
    const double expected = unit * std::pow(static_cast<double>(c.values[i]), 4.0 / 3.0);
    EXPECT_NEAR(g[i], expected, 2e-6 * expected) << "line " << i;
  }
}

// Free format at its largest length, 2303 bytes (only libmpg123 of the outside decoders follows
// it): the frames decode to the same samples as the same granules in frames of another length.
TEST(SplitCases, FreeFormatAt2303BytesDecodesLikeAnyOtherLength) {
  auto stream = [](int length) {
    testsupport::Layer3Stream s;
    for (int i = 0; i < 12; ++i) {
      Layer3Frame f = monoOnes(testsupport::kMpeg1, 2, 0, false);
      f.header.bitrateIndex = 0;
      f.freeFormatBytes = length;
      f.granule[0][0].globalGain = f.granule[1][0].globalGain = 150 + i;
      f.granule[1][0] = f.granule[0][0];
      EXPECT_TRUE(testsupport::appendLayer3Frame(&s, f, 0));
    }
    return s.bytes;
  };
  const std::vector<uint8_t> big = stream(2303), small = stream(1000);
  const testsupport::OracleStream a = testsupport::quenbarDecode(big.data(), big.size());
  const testsupport::OracleStream b = testsupport::quenbarDecode(small.data(), small.size());
  ASSERT_EQ(a.frames.size(), 12u);
  ASSERT_EQ(b.frames.size(), 12u);
  EXPECT_EQ(a.frames[1].offset, 2303);
  EXPECT_EQ(a.pcm, b.pcm);
}

}  // namespace
