// SPDX-License-Identifier: MIT OR Apache-2.0
// MPEG-2 and 2.5 intensity stereo against the outside decoders, one small stream per shape: the
// largest value of each scale-factor length (a position for 1, 2 and 4 bits, illegal for 3 and
// 5), lengths of 0 bits, the last band after a coded band, long and short blocks, with and
// without mid/side, both intensity scales. Each stream is written so that a named pair of the
// outside decoders agrees on it (the third reads one of its corners its own way), and this
// decoder must decode it as that pair does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/conformance.h"
#include "tests/support/layer3_writer.h"

namespace {

using testsupport::Layer3Channel;
using testsupport::Layer3Frame;
using testsupport::Layer3Layout;

enum Pair { kMpg123Mad = 0, kMpg123Ffmpeg = 1, kMadFfmpeg = 2 };  // as StreamVerdict::pairs

struct Shape {
  const char* name;
  int version, rate;  // rate index
  int blockType;      // 0 long, 2 short
  bool midSide;
  int intensityScale;
  int lengths[3];     // the right channel's lengths, row 0 of its table (partitions 7 7 7 long,
                      // 12 12 12 short)
  int probe;          // position of every band of the middle partition
  int codedUpTo;      // the right channel's highest coded band (every window)
  int belowLast;      // scale factor of the band below the last one (a position when coded)
  Pair pair;
};

const Shape kShapes[] = {
    {"1-bit largest, long", testsupport::kMpeg2, 0, 0, false, 0, {1, 1, 1}, 1, 4, 0, kMpg123Ffmpeg},
    {"2-bit largest, long, mid/side", testsupport::kMpeg2, 0, 0, true, 1, {2, 2, 2}, 3, 4, 0,
     kMpg123Ffmpeg},
    {"4-bit largest, long", testsupport::kMpeg2, 2, 0, false, 1, {3, 4, 3}, 15, 2, 2,
     kMpg123Ffmpeg},
    {"4-bit largest, long, mid/side", testsupport::kMpeg25, 1, 0, true, 0, {3, 4, 3}, 15, 6, 5,
     kMpg123Ffmpeg},
    {"2-bit largest, short, mid/side", testsupport::kMpeg2, 2, 2, true, 0, {2, 2, 2}, 3, 3, 1,
     kMpg123Ffmpeg},
    {"4-bit largest, short", testsupport::kMpeg25, 0, 2, false, 1, {4, 4, 4}, 15, 1, 9,
     kMpg123Ffmpeg},
    {"0-bit lengths, long", testsupport::kMpeg2, 0, 0, true, 0, {2, 0, 0}, 0, 4, 0, kMpg123Ffmpeg},
    {"last band after a coded band, long", testsupport::kMpeg2, 0, 0, false, 1, {3, 3, 3}, 5, 20, 5,
     kMpg123Ffmpeg},
    {"last band after a coded band, long, mid/side", testsupport::kMpeg25, 0, 0, true, 0,
     {2, 2, 4}, 2, 20, 15, kMpg123Ffmpeg},
    {"last band after a coded band, short", testsupport::kMpeg2, 2, 2, false, 0, {3, 3, 3}, 2, 11,
     6, kMpg123Ffmpeg},
    {"3-bit 7 illegal, long", testsupport::kMpeg2, 1, 0, false, 0, {2, 3, 2}, 7, 3, 0, kMpg123Mad},
    {"3-bit 7 illegal, short, mid/side", testsupport::kMpeg2, 0, 2, true, 1, {2, 3, 2}, 7, 2, 0,
     kMpg123Mad},
    {"5-bit 31 illegal, long, mid/side", testsupport::kMpeg2, 0, 0, true, 1, {1, 5, 1}, 31, 3, 0,
     kMadFfmpeg},
};

// Both channels coded with table 1 over all 576 lines: the left channel everywhere, the right
// channel up to `codedUpTo` in every window; the right channel's scale factors are the positions
// of the shape (2 for the bands of the outer partitions, which every decoder reads alike).
Layer3Frame frameOf(const Shape& shape, int index) {
  Layer3Frame f;
  f.header.version = shape.version;
  f.header.layer = 3;
  f.header.sampleRateIndex = shape.rate;
  f.header.bitrateIndex = 14;
  f.header.mode = testsupport::kJointStereo;
  f.header.modeExtension = shape.midSide ? 3 : 1;
  const Layer3Layout l = testsupport::layer3Layout(f.header, shape.blockType, false);
  const int windows = l.shortBlocks ? 3 : 1;
  for (int c = 0; c < 2; ++c) {
    Layer3Channel& ch = f.granule[0][c];
    ch.blockType = shape.blockType;
    ch.globalGain = 140 + index % 5;
    ch.tableSelect[0] = ch.tableSelect[1] = ch.tableSelect[2] = 1;
    ch.region0Count = 7;
    ch.region1Count = 7;
    ch.bigValues = 288;
    for (int k = 0; k < l.entries; ++k) {
      const bool coded = c == 0 || k / windows <= shape.codedUpTo;
      for (int i = l.start[k]; i < l.start[k + 1]; ++i) {
        ch.values[i] = coded ? (i * 7 + c * 5 + index) % 3 - 1 : 0;
      }
    }
  }
  Layer3Channel& right = f.granule[0][1];
  const int l4[4] = {shape.lengths[0], shape.lengths[1], shape.lengths[2], 0};
  right.scalefacCompress = testsupport::layer3Mpeg2Compress(true, 0, l4, shape.intensityScale);
  const int partition = l.scalefactors / 3;
  for (int k = 0; k < l.scalefactors; ++k) {
    const int length = shape.lengths[k / partition];
    right.scalefactors[k] = k / partition == 1 ? shape.probe : length == 0 ? 0 : length == 1 ? 0 : 2;
  }
  for (int w = 0; w < windows; ++w) right.scalefactors[l.scalefactors - windows + w] = shape.belowLast;
  return f;
}

TEST(IntensityMpeg2, DecodesEachShapeAsTheAgreeingDecoders) {
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    testsupport::Layer3Stream written;
    testsupport::ConformanceStream stream;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(testsupport::appendLayer3Frame(&written, frameOf(shape, i), 0));
    }
    stream.bytes = written.bytes;
    stream.frames = written.frameOffsets;
    const testsupport::StreamVerdict v = testsupport::judgeStream(stream);
    const int a = testsupport::oraclePairFirst(shape.pair);
    const int b = testsupport::oraclePairSecond(shape.pair);
    ASSERT_EQ(v.ourFrames, 10);
    // The stream is what it is meant to be: a shape the pair decodes alike.
    ASSERT_TRUE(v.present[a] && v.present[b]);
    ASSERT_EQ(v.pairs[shape.pair].frames, 10);
    ASSERT_GE(v.pairs[shape.pair].psnr, testsupport::kAgreementDb)
        << testsupport::oracleName(a) << "/" << testsupport::oracleName(b);
    EXPECT_GE(v.ours[a].psnr, testsupport::kAgreementDb) << testsupport::oracleName(a);
    EXPECT_GE(v.ours[b].psnr, testsupport::kAgreementDb) << testsupport::oracleName(b);
  }
}

}  // namespace
