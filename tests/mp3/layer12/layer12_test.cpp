// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer12/layer12.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/header.h"
#include "tests/support/mpeg_writer.h"

namespace {

using testsupport::FrameHeader;
using testsupport::Layer12Frame;
using testsupport::Layer12Layout;

// Builds a writer header from only the fields these tests vary; every other field keeps its
// FrameHeader default, so CRC and padding are whatever testsupport gives unless a test sets them.
FrameHeader header(int version, int layer, int bitrateIndex, int rateIndex, int mode,
                   int modeExtension = 0) {
  FrameHeader h;
  h.version = version;
  h.layer = layer;
  h.bitrateIndex = bitrateIndex;
  h.sampleRateIndex = rateIndex;
  h.mode = mode;
  h.modeExtension = modeExtension;
  return h;
}

// Class 0 means not coded. Classes 17, 18 and 19 are the grouped quantisers with 3, 5 and 9
// levels; any class above 19 also reads as 9. Every other class has 2^cls - 1 levels, e.g. class 3
// gives 7 and class 4 gives 15.
int levelsOfClass(int cls) {
  if (cls == 0) return 0;
  if (cls >= 17) return cls == 17 ? 3 : cls == 18 ? 5 : 9;
  return (1 << cls) - 1;
}

// Each case turns its header into the four header bytes and checks the limit, the joint-stereo
// bound and the class-table offset of the first plan entry that selectLayer12Table returns. The
// joint-stereo bound grows by 4 per mode extension (4, 8, 12, 16) and is cut to the limit, so
// extension 3 with a limit of 8 gives 8.
TEST(Layer12Table, SelectionCases) {
  using namespace testsupport;
  struct Case {
    const char* what;
    FrameHeader h;
    int sblimit;
    int jsbound;
    int firstOffset;  // class-table offset of the plan's first entry
  };
  const Case cases[] = {
      {"128 kbit/s stereo 44.1 kHz", header(kMpeg1, 2, 8, 0, kStereo), 27, 27, 0},
      {"192 kbit/s stereo 44.1 kHz", header(kMpeg1, 2, 10, 0, kStereo), 30, 30, 0},
      {"192 kbit/s stereo 32 kHz", header(kMpeg1, 2, 10, 2, kStereo), 30, 30, 0},
      {"192 kbit/s stereo 48 kHz", header(kMpeg1, 2, 10, 1, kStereo), 27, 27, 0},
      {"64 kbit/s mono 48 kHz", header(kMpeg1, 2, 4, 1, kSingleChannel), 27, 0, 0},
      {"32 kbit/s mono 32 kHz", header(kMpeg1, 2, 1, 2, kSingleChannel), 12, 0, 44},
      {"32 kbit/s mono 44.1 kHz", header(kMpeg1, 2, 1, 0, kSingleChannel), 8, 0, 44},
      {"96 kbit/s stereo 48 kHz (48 per channel)", header(kMpeg1, 2, 6, 1, kDualChannel), 8, 8, 44},
      {"112 kbit/s stereo 44.1 kHz (56 per channel)", header(kMpeg1, 2, 7, 0, kStereo), 27, 27, 0},
      {"free format stereo 44.1 kHz", header(kMpeg1, 2, 0, 0, kStereo), 30, 30, 0},
      {"free format stereo 48 kHz", header(kMpeg1, 2, 0, 1, kStereo), 27, 27, 0},
      {"MPEG-2 8 kbit/s 22.05 kHz", header(kMpeg2, 2, 1, 0, kSingleChannel), 30, 0, 60},
      {"MPEG-2 160 kbit/s 16 kHz", header(kMpeg2, 2, 14, 2, kStereo), 30, 30, 60},
      {"joint stereo, extension 0", header(kMpeg1, 2, 10, 0, kJointStereo, 0), 30, 4, 0},
      {"joint stereo, extension 1", header(kMpeg1, 2, 10, 0, kJointStereo, 1), 30, 8, 0},
      {"joint stereo, extension 2", header(kMpeg1, 2, 10, 0, kJointStereo, 2), 30, 12, 0},
      {"joint stereo, extension 3", header(kMpeg1, 2, 10, 0, kJointStereo, 3), 30, 16, 0},
      {"joint stereo bound above the limit", header(kMpeg1, 2, 3, 0, kJointStereo, 3), 8, 8, 44},
      {"Layer I stereo", header(kMpeg1, 1, 5, 0, kStereo), 32, 32, 76},
      {"Layer I joint stereo, extension 3", header(kMpeg1, 1, 5, 0, kJointStereo, 3), 32, 16, 76},
      {"Layer I MPEG-2 mono", header(kMpeg2, 1, 5, 1, kSingleChannel), 32, 0, 76},
  };
  for (const Case& c : cases) {
    auto bytes = testsupport::headerBytes(c.h);
    mp3::Layer12Alloc alloc;
    const mp3::Layer12PlanEntry* plan = mp3::selectLayer12Table(bytes.data(), &alloc);
    EXPECT_EQ(alloc.sblimit, c.sblimit) << c.what;
    EXPECT_EQ(alloc.jsbound, c.jsbound) << c.what;
    EXPECT_EQ(plan->classOffset, c.firstOffset) << c.what;
  }
}

// Every header's plan, read through the class table, gives the code widths and quantisers of the
// standard's allocation tables (as the writer has them from the standard).
TEST(Layer12Table, PlansAndClassesAgreeWithTheStandardsTables) {
  using namespace testsupport;
  // Counts every (subband, code) pair compared, so the final check fails if the loops compared
  // nothing.
  int checked = 0;
  for (int version : {kMpeg1, kMpeg2}) {
    for (int layer : {1, 2}) {
      for (int bitrate = 0; bitrate < 15; ++bitrate) {
        for (int rate = 0; rate < 3; ++rate) {
          for (int mode = 0; mode < 4; ++mode) {
            // Mode extension is fixed at 2, so every joint-stereo header here has bound 12, cut to
            // the limit where the limit is lower.
            FrameHeader h = header(version, layer, bitrate, rate, mode, 2);
            Layer12Layout layout = layer12Layout(h);
            auto bytes = headerBytes(h);
            mp3::Layer12Alloc alloc;
            const mp3::Layer12PlanEntry* entry = mp3::selectLayer12Table(bytes.data(), &alloc);
            std::string what = "version " + std::to_string(version) + " layer " +
                               std::to_string(layer) + " bitrate " + std::to_string(bitrate) +
                               " rate " + std::to_string(rate) + " mode " + std::to_string(mode);
            ASSERT_EQ(alloc.sblimit, layout.sblimit) << what;
            ASSERT_EQ(alloc.jsbound, layout.bound) << what;
            // The plan is run-length coded: each entry covers `subbands` consecutive subbands.
            // `left` counts what remains of the current entry and steps to the next entry when it
            // reaches zero; an entry with subbands 3 covers subbands 0 to 2.
            int left = entry->subbands;
            for (int sb = 0; sb < alloc.sblimit; ++sb) {
              if (left == 0) left = (++entry)->subbands;
              --left;
              ASSERT_EQ(entry->codeBits, layout.nbal[sb]) << what << " subband " << sb;
              // Each of the 2^codeBits allocation codes of the entry indexes the class table at
              // classOffset + code.
              for (int code = 0; code < (1 << entry->codeBits); ++code) {
                int cls = mp3::kLayer12Classes[entry->classOffset + code];
                ASSERT_EQ(levelsOfClass(cls), layout.levels[sb][code])
                    << what << " subband " << sb << " code " << code;
                if (cls != 0) {
                  // Grouping in Layer II exactly where the standard groups.
                  ASSERT_EQ(cls >= 17, layer12Grouped(layout, layout.levels[sb][code]));
                }
                ++checked;
              }
            }
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 10000);
}

// The table holds three steps per class for classes 2 to 19, at index 3*(cls-2)+m. Each is
// 2/levels x 2^(-m/3) x 2^-21 and must lie within one float step of the exact value. For class 2,
// m 0 that is 2/3 x 2^-21.
TEST(Layer12Steps, FollowTheFormulaAndTheTellingValues) {
  for (int cls = 2; cls <= 19; ++cls) {
    for (int m = 0; m < 3; ++m) {
      double exact = 2.0 / levelsOfClass(cls) * std::pow(2.0, -m / 3.0) * std::pow(2.0, -21);
      float step = mp3::kLayer12Steps[3 * (cls - 2) + m];
      EXPECT_LE(std::fabs(step - exact), std::nextafter(static_cast<float>(exact), 1.0f) -
                                             static_cast<float>(exact))
          << "class " << cls << " m " << m;
    }
  }
  // Reads a float's bit pattern through memcpy so that exact rounding can be pinned.
  auto bits = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
  };
  // Entries 0 and 45 are classes 2 and 17, which both have three levels, so they must share one
  // pattern.
  EXPECT_EQ(bits(mp3::kLayer12Steps[0]), 0x34AAAAABu);
  EXPECT_EQ(bits(mp3::kLayer12Steps[3 * 15]), 0x34AAAAABu);
  EXPECT_EQ(bits(mp3::kLayer12Steps[1]), 0x3487754Eu);
  EXPECT_EQ(bits(mp3::kLayer12Steps[3 * 2]), 0x33888889u);
  EXPECT_EQ(bits(mp3::kLayer12Steps[3 * 14]), 0x2D800080u);
  EXPECT_EQ(bits(mp3::kLayer12Steps[3 * 16]), 0x344CCCCDu);
  EXPECT_EQ(bits(mp3::kLayer12Steps[3 * 17 + 2]), 0x338F59DCu);
}

// The decoder's view of one frame: allocation and the scaled subband samples of its three parts.
struct Decoded {
  // Allocation, selection information and scales as readLayer12Allocation left them.
  mp3::Layer12Alloc alloc;
  // Indexed [block][channel][18*subband + slot]; slots 12 to 17 of each subband stay zero.
  float parts[3][2][576];  // scaled samples of each 12-slot block (Layer I: one block, in [2])
  // Number of 12-slot blocks completed: 3 for Layer II, 1 for Layer I.
  int blocks = 0;
  // Set when the reader's position passed its bit count after every read.
  bool overrun = false;
};

// A negative length decodes the whole buffer; a shorter length cuts the frame. The reader starts
// after the four header bytes.
Decoded decode(const std::vector<uint8_t>& frame, int length = -1) {
  Decoded d;
  std::memset(d.parts, 0, sizeof d.parts);
  if (length < 0) length = static_cast<int>(frame.size());
  mp3::BitReader reader;
  mp3::bitReaderInit(&reader, frame.data() + 4, length - 4);
  // A clear protection bit means a 16-bit CRC word follows the header, so it is skipped before the
  // allocation is read.
  if ((frame[1] & 1) == 0) mp3::bitReaderRead(&reader, 16);
  mp3::readLayer12Allocation(frame.data(), &reader, &d.alloc);
  int count = mp3::headerLayer(frame.data()) | 1;
  float samples[2][576] = {};
  mp3::Layer12Plan plan;
  int filled = 0;
  for (int part = 0; part < 3; ++part) {
    // The plan is built once from the allocation, before part 0, and is reused for all three
    // parts.
    if (part == 0) mp3::planLayer12Samples(&d.alloc, count, &plan, &samples[0][0]);
    filled += mp3::readLayer12Samples(&samples[0][filled], &reader, &plan, count,
                                      &d.alloc.scale[0][0][part]);
    // A full block is copied out and the buffer cleared, so the next block starts from zero.
    if (filled == 12) {
      std::memcpy(d.parts[part], samples, sizeof samples);
      std::memset(samples, 0, sizeof samples);
      filled = 0;
      ++d.blocks;
    }
  }
  d.overrun = reader.bitPos > reader.bitCount;
  return d;
}

// The standard's requantisation (ISO/IEC 11172-3 2.4.3.2 Layer I, 2.4.3.3.4 Layer II, Tables
// 3-B.1 and 3-B.4) in double precision: invert the code's first bit, read it as a two's
// complement fraction s'', s''' = C (s'' + D), times the scale factor 2 x 2^(-index/3).
double requantise(int levels, uint32_t value, int scaleIndex) {
  // Example with 3 levels: nb 2, c 4/3, d 0.5. Code 0 inverts to 2, which sign-extends to -2, a
  // fraction of -1, and gives 4/3 x (-0.5) x 2 = -4/3 at scale index 0. Code 2 inverts to 0 and
  // gives +4/3.
  int nb = 0;
  while ((1 << nb) < levels) ++nb;  // bits of one value: 3 levels 2, 5 levels 3, 9 levels 4, ...
  double c = static_cast<double>(1 << nb) / levels;
  // D is one half for the grouped level counts and 2^(1-nb) for the others, e.g. 0.25 for 7
  // levels.
  double d = (levels == 3 || levels == 5 || levels == 9) ? 0.5 : std::ldexp(1.0, 1 - nb);
  uint32_t inverted = value ^ (1u << (nb - 1));
  // Sign-extends the nb-bit inverted code into a two's complement value.
  int32_t signedValue = static_cast<int32_t>(inverted) - ((inverted >> (nb - 1)) ? (1 << nb) : 0);
  double fraction = std::ldexp(static_cast<double>(signedValue), 1 - nb);
  return c * (fraction + d) * 2.0 * std::pow(2.0, -scaleIndex / 3.0);
}

// The scale-factor index of each part after selection-information copying.
int partScale(const Layer12Frame& f, int sb, int c, int part) {
  if (f.header.layer == 1) return f.scalefactor[sb][c][0];
  // Selection information 1 shares the first factor between parts 0 and 1 and takes part 2's from
  // slot 2. Information 2 uses one factor for all parts. Information 3 gives part 0 the first
  // factor and parts 1 and 2 the second.
  switch (f.scfsi[sb][c]) {
    case 0: return f.scalefactor[sb][c][part];
    case 1: return f.scalefactor[sb][c][part == 2 ? 2 : 0];
    case 2: return f.scalefactor[sb][c][0];
    default: return f.scalefactor[sb][c][part == 0 ? 0 : 1];
  }
}

// Expected sample (at half the standard's amplitude) of channel c, subband sb, slot t of part p.
double expectedSample(const Layer12Frame& f, const Layer12Layout& layout, int c, int sb, int part,
                      int t) {
  // Subbands at or above the limit, and channel 1 of a mono frame, must decode to silence.
  if (sb >= layout.sblimit || c >= layout.channels) return 0.0;
  int code = testsupport::layer12EffectiveAllocation(f, layout, sb, c);
  int levels = layout.levels[sb][code];
  if (levels == 0) return 0.0;
  // At and above the joint-stereo bound only channel 0's codes are written, so channel 1 reads
  // them with its own scale.
  int coded = c == 1 && sb >= layout.bound ? 0 : c;  // jointly coded samples are channel 0's
  uint32_t value;
  if (f.header.layer == 1) {
    // With part = t / 4 from the caller, 4*part + t%4 is just t.
    value = f.codes[coded][sb][4 * part + t % 4];  // part = the slot's group of four
  } else if (testsupport::layer12Grouped(layout, levels)) {
    // One grouped code per three slots, stored at every third index. Its digits in base `levels`
    // give slots 0, 1 and 2, least significant first. With 3 levels, code 5 gives the digits 2, 1,
    // 0, which are the values +1, 0, -1.
    uint32_t group = f.codes[coded][sb][3 * (4 * part + t / 3)];
    for (int k = 0; k < t % 3; ++k) group /= static_cast<uint32_t>(levels);
    value = group % static_cast<uint32_t>(levels);
  } else {
    value = f.codes[coded][sb][12 * part + t];
  }
  // The decoder's samples are half the standard's amplitude, so the expectation is halved.
  return 0.5 * requantise(levels, value, partScale(f, sb, c, part));
}

void expectSamplesMatch(const Layer12Frame& f, const Decoded& d, const std::string& what) {
  Layer12Layout layout = testsupport::layer12Layout(f.header);
  int nonzero = 0;
  for (int block = 0; block < 3; ++block) {
    if (f.header.layer == 1 && block != 2) continue;
    for (int c = 0; c < 2; ++c) {
      for (int sb = 0; sb < 32; ++sb) {
        for (int t = 0; t < 18; ++t) {
          double expected = 0.0;
          if (t < 12) {
            // Layer I: slot t was read in part t / 4 and scaled once (all parts share a scale).
            int part = f.header.layer == 1 ? t / 4 : block;
            expected = expectedSample(f, layout, c, sb, part, t);
          }
          float got = d.parts[block][c][18 * sb + t];
          // The tolerance is relative, so an expected zero must decode to exactly zero.
          ASSERT_NEAR(got, expected, std::fabs(expected) * 2e-7)
              << what << ": block " << block << " channel " << c << " subband " << sb
              << " slot " << t;
          nonzero += got != 0.0f;
        }
      }
    }
  }
  // Guards against a random frame that came out entirely silent, which would prove nothing.
  EXPECT_GT(nonzero, 0) << what;
}

// Seven headers per kind (four modes, plus three more joint-stereo extensions) times 8 kinds gives
// 56 kinds. Each is tried with and without CRC, four frames each, which is eight frames per kind.
TEST(Layer12Decode, RandomFramesOfEveryKindRequantiseAsTheStandardSays) {
  using namespace testsupport;
  std::mt19937 rng(2024);
  struct Kind {
    const char* what;
    FrameHeader h;
  };
  std::vector<Kind> kinds;
  for (int mode = 0; mode < 4; ++mode) {
    for (int ext = 0; ext < (mode == kJointStereo ? 4 : 1); ++ext) {
      kinds.push_back({"Layer I 384k 44.1", header(kMpeg1, 1, 12, 0, mode, ext)});
      kinds.push_back({"Layer I MPEG-2 256k 24", header(kMpeg2, 1, 14, 1, mode, ext)});
      kinds.push_back({"Layer II 384k 44.1", header(kMpeg1, 2, 14, 0, mode, ext)});
      kinds.push_back({"Layer II 384k 48", header(kMpeg1, 2, 14, 1, mode, ext)});
      kinds.push_back({"Layer II 112k 44.1", header(kMpeg1, 2, 7, 0, mode, ext)});
      kinds.push_back({"Layer II 64k 32", header(kMpeg1, 2, 4, 2, mode, ext)});
      kinds.push_back({"Layer II 56k 48", header(kMpeg1, 2, 3, 1, mode, ext)});
      kinds.push_back({"Layer II MPEG-2 160k 16", header(kMpeg2, 2, 14, 2, mode, ext)});
    }
  }
  int frames = 0;
  for (Kind& kind : kinds) {
    for (bool crc : {false, true}) {
      // The CRC flag is set on the kind in place, so the label and the writer see the same header.
      kind.h.crc = crc;
      for (int n = 0; n < 4; ++n) {
        Layer12Frame f = randomLayer12Frame(&rng, kind.h, 0, 0);
        std::vector<uint8_t> bytes;
        ASSERT_TRUE(writeLayer12Frame(f, &bytes));
        Decoded d = decode(bytes);
        std::string what = std::string(kind.what) + " mode " + std::to_string(kind.h.mode) +
                           " ext " + std::to_string(kind.h.modeExtension) + (crc ? " crc" : "");
        ASSERT_FALSE(d.overrun) << what;
        ASSERT_EQ(d.blocks, kind.h.layer == 1 ? 1 : 3);
        expectSamplesMatch(f, d, what);
        // Stops at the first fatal mismatch rather than repeating it for every frame.
        if (HasFatalFailure()) return;
        ++frames;
      }
    }
  }
  EXPECT_EQ(frames, static_cast<int>(kinds.size()) * 8);
}

// A Layer II frame with one coded subband per channel and everything else silent.
Layer12Frame singleBandFrame(int bitrateIndex, int mode, int ext, int sb, int code) {
  Layer12Frame f;
  f.header = header(testsupport::kMpeg1, 2, bitrateIndex, 0, mode, ext);
  f.allocation[sb][0] = static_cast<uint16_t>(code);
  f.allocation[sb][1] = static_cast<uint16_t>(code);
  return f;
}

TEST(Layer12Decode, GroupedAndUngroupedCodes) {
  // Subband 0 of table b: code 1 = 3 levels grouped (class 17), code 2 = 7 levels (class 3).
  struct Case {
    int code;
    uint32_t sample;     // the (grouped) code in slot 0
    float expected[3];   // integer sample values of slots 0, 1, 2
  };
  const Case cases[] = {
      {1, 26, {1, 1, 1}},   {1, 0, {-1, -1, -1}}, {1, 5, {1, 0, -1}},
      {1, 31, {0, 0, -1}},  // forbidden grouped code: third digit reduced modulo 3
      {2, 0, {-3, -3, -3}}, {2, 3, {0, 0, 0}},    {2, 6, {3, 3, 3}},
      {2, 7, {4, 4, 4}},    // forbidden all-ones code
  };
  for (const Case& c : cases) {
    Layer12Frame f = singleBandFrame(10, testsupport::kSingleChannel, 0, 0, c.code);
    // Selection information 2 carries one scale factor for all three parts.
    f.scfsi[0][0] = 2;
    f.scalefactor[0][0][0] = 3;  // multiplier (2 / levels) x 2^-1
    for (int s = 0; s < 36; ++s) f.codes[0][0][s] = c.sample;
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(writeLayer12Frame(f, &bytes));
    Decoded d = decode(bytes);
    float levels = c.code == 1 ? 3.0f : 7.0f;
    for (int t = 0; t < 3; ++t) {
      // Ungrouped codes repeat in every slot, so every slot expects the first value.
      float expected = c.code == 1 ? c.expected[t] : c.expected[0];
      EXPECT_EQ(d.parts[0][0][t], expected * (2.0f / levels) * 0.5f)
          << "code " << c.code << " sample " << c.sample << " slot " << t;
    }
  }
}

// Channel 0's selection information varies; channel 1 always reads three factors, and its factors
// follow channel 0's in the bitstream.
TEST(Layer12Decode, ScaleFactorsAreCopiedBySelectionInformation) {
  struct Case {
    int scfsi;
    int expected[3];  // which written index each part uses
  };
  const Case cases[] = {{0, {10, 20, 30}}, {1, {10, 10, 30}}, {2, {10, 10, 10}}, {3, {10, 20, 20}}};
  for (const Case& c : cases) {
    Layer12Frame f = singleBandFrame(10, testsupport::kStereo, 0, 5, 4);
    for (int ch = 0; ch < 2; ++ch) {
      f.scfsi[5][ch] = static_cast<uint8_t>(ch == 0 ? c.scfsi : 0);
      f.scalefactor[5][ch][0] = 10;
      f.scalefactor[5][ch][1] = 20;
      f.scalefactor[5][ch][2] = 30;
    }
    std::vector<uint8_t> bytes;
    ASSERT_TRUE(writeLayer12Frame(f, &bytes));
    Decoded d = decode(bytes);
    EXPECT_FALSE(d.overrun);
    EXPECT_EQ(d.alloc.scfsi[5][0], c.scfsi);
    // Subband 4 has no allocation: its selection information reads as 6 and its scales as zero.
    EXPECT_EQ(d.alloc.scfsi[4][0], 6);
    for (int part = 0; part < 3; ++part) {
      // Subband 5, code 4 of table b: 9 levels (class 19).
      int index = c.expected[part];
      // A scale index splits into a step entry (index % 3) and a power of two (index / 3). Index
      // 20 gives entry 53 times 2^(21-6) = 2^15.
      float expected = mp3::kLayer12Steps[3 * 17 + index % 3] *
                       static_cast<float>((1u << 21) >> (index / 3));
      EXPECT_EQ(d.alloc.scale[5][0][part], expected) << "scfsi " << c.scfsi << " part " << part;
      // Channel 1 read all three (scfsi 0), after channel 0's.
      int index1 = 10 * (part + 1);
      EXPECT_EQ(d.alloc.scale[5][1][part], mp3::kLayer12Steps[3 * 17 + index1 % 3] *
                                               static_cast<float>((1u << 21) >> (index1 / 3)));
      EXPECT_EQ(d.alloc.scale[4][0][part], 0.0f);
    }
  }
}

TEST(Layer12Decode, ScaleIndexFourWithClassTwoAndIndexSixtyThree) {
  // Layer I, allocation code 1: 2-bit samples, 3 levels (class 2).
  Layer12Frame f;
  f.header = header(testsupport::kMpeg1, 1, 12, 0, testsupport::kStereo);
  f.allocation[7][0] = 1;
  f.allocation[7][1] = 1;
  f.scalefactor[7][0][0] = 4;
  f.scalefactor[7][1][0] = 63;  // forbidden by the standard, decoded as the smallest multiplier
  for (int s = 0; s < 12; ++s) {
    f.codes[0][7][s] = static_cast<uint32_t>(s % 3);
    f.codes[1][7][s] = 2;
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writeLayer12Frame(f, &bytes));
  Decoded d = decode(bytes);
  EXPECT_EQ(d.alloc.alloc[7][0], 2);
  EXPECT_EQ(d.alloc.scfsi[7][0], 2);
  // Index 4 gives entry 1 times 2^(21-1) = 2^20. Index 63 gives 63 / 3 = 21 shifts, leaving entry
  // 0 times 1.
  EXPECT_EQ(d.alloc.scale[7][0][0], mp3::kLayer12Steps[1] * 1048576.0f);
  EXPECT_FLOAT_EQ(d.alloc.scale[7][0][0], static_cast<float>(2.0 / 3.0 * std::pow(2.0, -4.0 / 3)));
  EXPECT_EQ(d.alloc.scale[7][1][2], static_cast<float>(2.0 / 3.0 * std::pow(2.0, -21)));
  for (int t = 0; t < 12; ++t) {
    EXPECT_EQ(d.parts[2][0][18 * 7 + t], static_cast<float>(t % 3 - 1) * d.alloc.scale[7][0][2]);
    EXPECT_EQ(d.parts[2][1][18 * 7 + t], d.alloc.scale[7][1][2]);
  }
}

// Allocation 15 reads 16-bit samples (the class with 65535 levels, entry 42) and allocation 14
// reads 15-bit samples (entry 39).
TEST(Layer12Decode, LayerOneAllocationFifteenReadsSixteenBitSamples) {
  Layer12Frame f;
  f.header = header(testsupport::kMpeg1, 1, 14, 0, testsupport::kSingleChannel);
  f.allocation[0][0] = 15;
  f.allocation[1][0] = 14;
  f.scalefactor[0][0][0] = 0;
  f.scalefactor[1][0][0] = 0;
  for (int s = 0; s < 12; ++s) {
    f.codes[0][0][s] = s == 0 ? 0xFFFFu : 0x8000u + static_cast<uint32_t>(s);
    f.codes[0][1][s] = 0x7FFF;  // all ones of 15 bits
  }
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writeLayer12Frame(f, &bytes));
  Decoded d = decode(bytes);
  EXPECT_FALSE(d.overrun);
  EXPECT_EQ(d.alloc.alloc[0][0], 16);
  float step16 = mp3::kLayer12Steps[3 * 14] * 2097152.0f;
  float step15 = mp3::kLayer12Steps[3 * 13] * 2097152.0f;
  // Inverting the top bit of 0x8000+s leaves s, and adding D gives s+1 steps; all ones, 0xFFFF,
  // gives 32767+1. The 15-bit all-ones code gives 16383+1 = 16384.
  EXPECT_EQ(d.parts[2][0][0], 32768.0f * step16);  // all ones: 2^(c-1)
  for (int t = 1; t < 12; ++t) EXPECT_EQ(d.parts[2][0][t], static_cast<float>(t + 1) * step16);
  for (int t = 0; t < 12; ++t) EXPECT_EQ(d.parts[2][0][18 + t], 16384.0f * step15);
}

TEST(Layer12Decode, JointStereoSharesSamplesButNotScales) {
  // Mode extension 2: bound 12. Subband 14 is coded once; channel 1 uses channel 0's samples with
  // its own scale factors.
  Layer12Frame f = singleBandFrame(10, testsupport::kJointStereo, 2, 14, 3);
  // Subband 14 is above bound 12, so the writer gives it one allocation, channel 0's.
  f.allocation[14][1] = 0;  // not written for a jointly coded subband
  f.scfsi[14][0] = 2;
  f.scfsi[14][1] = 2;
  f.scalefactor[14][0][0] = 6;
  f.scalefactor[14][1][0] = 12;
  for (int s = 0; s < 36; ++s) f.codes[0][14][s] = static_cast<uint32_t>(s % 7);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writeLayer12Frame(f, &bytes));
  Decoded d = decode(bytes);
  EXPECT_EQ(d.alloc.jsbound, 12);
  EXPECT_EQ(d.alloc.alloc[14][0], 3);
  EXPECT_EQ(d.alloc.alloc[14][1], 0);  // samples are read once
  EXPECT_EQ(d.alloc.scfsi[14][1], 2);  // but both channels have selection information
  for (int part = 0; part < 3; ++part) {
    for (int t = 0; t < 12; ++t) {
      // Code s%7 of the 7-level quantiser becomes the value s%7 - 3.
      float v = static_cast<float>(static_cast<int>((12 * part + t) % 7) - 3);
      EXPECT_EQ(d.parts[part][0][18 * 14 + t], v * d.alloc.scale[14][0][part]);
      EXPECT_EQ(d.parts[part][1][18 * 14 + t], v * d.alloc.scale[14][1][part]);
    }
  }
  // Index 12 is two powers of two (four times) smaller than index 6 and uses the same step entry,
  // since 6 % 3 = 12 % 3.
  EXPECT_EQ(d.alloc.scale[14][1][0] * 4.0f, d.alloc.scale[14][0][0]);
}

TEST(Layer12Decode, SingleChannelReadsOneChannel) {
  std::mt19937 rng(5);
  Layer12Frame f =
      testsupport::randomLayer12Frame(&rng, header(testsupport::kMpeg1, 2, 8, 0, 3), 0, 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writeLayer12Frame(f, &bytes));
  Decoded d = decode(bytes);
  EXPECT_FALSE(d.overrun);
  for (int sb = 0; sb < 32; ++sb) {
    EXPECT_EQ(d.alloc.alloc[sb][1], 0);
    // A channel that is never read keeps 6 as its selection information and zero scales.
    EXPECT_EQ(d.alloc.scfsi[sb][1], 6);
    for (int part = 0; part < 3; ++part) {
      EXPECT_EQ(d.alloc.scale[sb][1][part], 0.0f);
      for (int t = 0; t < 18; ++t) ASSERT_EQ(d.parts[part][1][18 * sb + t], 0.0f);
    }
  }
  expectSamplesMatch(f, d, "single channel");
}

TEST(Layer12Decode, ReadsPastTheFrameEndGiveZerosAndAnOverrun) {
  std::mt19937 rng(6);
  Layer12Frame f =
      testsupport::randomLayer12Frame(&rng, header(testsupport::kMpeg1, 2, 14, 0, 0), 0, 0);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(writeLayer12Frame(f, &bytes));
  // The writer's bit count rounded up to bytes. Decoding exactly that many bytes must not overrun,
  // and one byte fewer must, so the overrun flag follows the real frame end.
  size_t used = (testsupport::layer12FrameBits(f) + 7) / 8;
  Decoded whole = decode(bytes, static_cast<int>(used));
  EXPECT_FALSE(whole.overrun);
  Decoded cut = decode(bytes, static_cast<int>(used) - 1);
  EXPECT_TRUE(cut.overrun);
}

}  // namespace
