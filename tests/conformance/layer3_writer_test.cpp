// SPDX-License-Identifier: MIT OR Apache-2.0
// The Layer III writer itself: its streams are valid (outside decoders take every frame), its
// CRC words are the standard's (libmad checks them), the reservoir reaches back as far as
// allowed, and it refuses content the standard cannot code.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "tests/support/layer3_writer.h"
#include "tests/support/mpeg_oracle.h"

namespace {

using testsupport::Layer3Frame;
using testsupport::Layer3Stream;

Layer3Frame loudFrame(int version, int rateIndex, int mode, int lines) {
  Layer3Frame f;
  f.header.version = version;
  f.header.layer = 3;
  f.header.sampleRateIndex = rateIndex;
  f.header.bitrateIndex = 9;
  f.header.mode = mode;
  for (int gr = 0; gr < testsupport::layer3Granules(f.header); ++gr) {
    for (int ch = 0; ch < testsupport::headerChannelCount(f.header); ++ch) {
      testsupport::Layer3Channel& c = f.granule[gr][ch];
      c.globalGain = 140;
      c.tableSelect[0] = c.tableSelect[1] = c.tableSelect[2] = 13;
      for (int i = 0; i < lines; ++i) c.values[i] = (i * 5 + ch) % 9 - 4;
    }
  }
  return f;
}

int decodedFrames(const testsupport::OracleStream& s) {
  int n = 0;
  for (const auto& f : s.frames) n += f.samples > 0 ? 1 : 0;
  return n;
}

TEST(Layer3Writer, ReservoirReachesBackAsFarAsAllowed) {
  struct Case {
    int version, rate, limit;
  };
  for (const Case c : {Case{testsupport::kMpeg1, 1, 511}, Case{testsupport::kMpeg2, 0, 255}}) {
    Layer3Stream s;
    // Quiet frames leave their room to the reservoir, loud ones take it.
    for (int i = 0; i < 24; ++i) {
      const Layer3Frame f = loudFrame(c.version, c.rate, testsupport::kStereo, i % 4 == 3 ? 150 : 0);
      ASSERT_TRUE(testsupport::appendLayer3Frame(&s, f)) << i;
    }
    int deepest = 0;
    for (int b : s.mainDataBegin) deepest = std::max(deepest, b);
    EXPECT_EQ(deepest, c.limit);
    EXPECT_EQ(s.mainDataBegin[0], 0);
    // Every frame's main data is there: both outside decoders decode all of them.
    EXPECT_EQ(decodedFrames(testsupport::mpg123Decode(s.bytes)), 24);
    EXPECT_EQ(decodedFrames(testsupport::madDecode(s.bytes)), 24);
  }
}

TEST(Layer3Writer, CrcWordsAreTheStandards) {
  // libmad checks the CRC of protected frames and drops those that do not match.
  for (bool corrupt : {false, true}) {
    Layer3Stream s;
    for (int i = 0; i < 10; ++i) {
      Layer3Frame f = loudFrame(testsupport::kMpeg1, 0, testsupport::kJointStereo, 100);
      f.header.crc = true;
      f.corruptCrc = corrupt && i == 5;
      ASSERT_TRUE(testsupport::appendLayer3Frame(&s, f, 0));
    }
    EXPECT_EQ(decodedFrames(testsupport::madDecode(s.bytes)), corrupt ? 9 : 10);
    EXPECT_EQ(decodedFrames(testsupport::mpg123Decode(s.bytes)), 10);
  }
}

TEST(Layer3Writer, Mpeg2CompressionCodesEveryValue) {
  // Every scalefac_compress value maps to lengths that map back to it, in both groups.
  for (bool right : {false, true}) {
    for (int v = 0; v < 512; ++v) {
      Layer3Frame f;
      f.header.version = testsupport::kMpeg2;
      f.header.layer = 3;
      f.header.mode = right ? testsupport::kJointStereo : testsupport::kStereo;
      f.header.modeExtension = right ? 1 : 0;
      f.granule[0][1].scalefacCompress = v;
      const testsupport::Layer3ScalefactorPlan p = testsupport::layer3ScalefactorPlan(f, 0, 1);
      const int row = right ? (v / 2 < 180 ? 0 : v / 2 < 244 ? 1 : 2) : (v < 400 ? 0 : v < 500 ? 1 : 2);
      EXPECT_EQ(testsupport::layer3Mpeg2Compress(right, row, p.length, p.intensityScale), v);
      EXPECT_EQ(p.preflag, !right && v >= 500);
      int count = 0;
      for (int n : p.count) count += n;
      EXPECT_TRUE(count == 21 || count == 20 || count == 18) << v << " " << count;  // long block
    }
  }
}

TEST(Layer3Writer, RefusesWhatTheStandardCannotCode) {
  auto fails = [](const std::function<void(Layer3Frame*)>& change) {
    Layer3Frame f = loudFrame(testsupport::kMpeg1, 0, testsupport::kSingleChannel, 40);
    change(&f);
    try {
      testsupport::layer3FrameBytes(f);
    } catch (const std::invalid_argument&) {
      return true;
    }
    return false;
  };
  EXPECT_FALSE(fails([](Layer3Frame*) {}));
  EXPECT_TRUE(fails([](Layer3Frame* f) { f->granule[0][0].values[3] = 16; }));  // table 13: 15
  EXPECT_TRUE(fails([](Layer3Frame* f) { f->granule[0][0].tableSelect[0] = 4; }));
  EXPECT_TRUE(fails([](Layer3Frame* f) { f->granule[0][0].bigValues = 10; }));  // |v| > 1 after
  EXPECT_TRUE(fails([](Layer3Frame* f) { f->granule[0][0].scalefactors[0] = 1; }));  // length 0
  EXPECT_TRUE(fails([](Layer3Frame* f) {
    f->granule[0][0].blockType = 2;
    f->scfsi[0] = 8;  // reuse with short blocks
  }));
  EXPECT_TRUE(fails([](Layer3Frame* f) {
    f->granule[0][0].cutQuadBits = 1;  // the 1-bit codeword of table A has no shorter prefix
    f->granule[0][0].cutQuad = 0;
  }));
}

TEST(Layer3Writer, JunkStartsTheReservoirAfresh) {
  Layer3Stream s;
  ASSERT_TRUE(testsupport::appendLayer3Frame(&s, loudFrame(testsupport::kMpeg1, 0, 0, 0)));
  ASSERT_TRUE(testsupport::appendLayer3Frame(&s, loudFrame(testsupport::kMpeg1, 0, 0, 0)));
  EXPECT_GT(s.mainDataBegin[1], 0);
  testsupport::appendLayer3Junk(&s, {1, 2, 3});
  ASSERT_TRUE(testsupport::appendLayer3Frame(&s, loudFrame(testsupport::kMpeg1, 0, 0, 0)));
  EXPECT_EQ(s.mainDataBegin[2], 0);
  EXPECT_EQ(s.frameOffsets[2] - s.frameOffsets[1],
            testsupport::frameByteCount(loudFrame(testsupport::kMpeg1, 0, 0, 0).header) + 3);
}

}  // namespace
