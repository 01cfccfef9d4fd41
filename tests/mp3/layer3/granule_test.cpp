// SPDX-License-Identifier: MIT OR Apache-2.0
// Main data assembly from the bit reservoir, the reservoir carried to the next frame, and the
// order of work in one granule.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "mp3/layer3/granule.h"
#include "mp3/layer3/tables.h"
#include "tests/mp3/layer3/bit_writer.h"

namespace {

struct Records {
  mp3::DecoderState state;
  mp3::DecodeScratch scratch;
};

std::unique_ptr<Records> makeRecords() {
  auto r = std::make_unique<Records>();
  std::memset(&r->state, 0, sizeof r->state);
  std::memset(&r->scratch, 0xA5, sizeof r->scratch);
  return r;
}

// The frame's bytes after the side information: `count` bytes of value 0x80 + i.
std::vector<uint8_t> frameBytes(int sideInfo, int count) {
  std::vector<uint8_t> bytes(sideInfo + count);
  for (int i = 0; i < count; ++i) bytes[sideInfo + i] = static_cast<uint8_t>(0x80 + i);
  return bytes;
}

void fillReservoir(mp3::DecoderState* state, int size) {
  state->reservoirSize = size;
  for (int i = 0; i < size; ++i) state->reservoir[i] = static_cast<uint8_t>(i);
}

TEST(MainData, ShortReservoir) {
  auto r = makeRecords();
  fillReservoir(&r->state, 200);
  std::vector<uint8_t> frame = frameBytes(32, 100);
  mp3::bitReaderInit(&r->scratch.frameReader, frame.data(), static_cast<int32_t>(frame.size()));
  r->scratch.frameReader.bitPos = 32 * 8;
  EXPECT_EQ(mp3::assembleMainData(&r->state, &r->scratch, 300), 0);
  EXPECT_EQ(r->scratch.mainReader.bitCount, 300 * 8);
  EXPECT_EQ(r->scratch.mainReader.bitPos, 0);
  EXPECT_EQ(r->scratch.mainReader.data, r->scratch.mainData);
  for (int i = 0; i < 200; ++i) ASSERT_EQ(r->scratch.mainData[i], i);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(r->scratch.mainData[200 + i], 0x80 + i);
  EXPECT_EQ(r->state.reservoirSize, 200);  // unchanged until the frame is done
  // Nothing consumed: the whole assembled data becomes the reservoir.
  mp3::saveReservoir(&r->state, &r->scratch);
  EXPECT_EQ(r->state.reservoirSize, 300);
  EXPECT_EQ(r->state.reservoir[0], 0);
  EXPECT_EQ(r->state.reservoir[299], 0x80 + 99);
}

TEST(MainData, TakesTheLastReservoirBytes) {
  for (int begin : {100, 400, 0}) {
    auto r = makeRecords();
    fillReservoir(&r->state, 400);
    std::vector<uint8_t> frame = frameBytes(17, 50);
    mp3::bitReaderInit(&r->scratch.frameReader, frame.data(), static_cast<int32_t>(frame.size()));
    r->scratch.frameReader.bitPos = 17 * 8;
    EXPECT_EQ(mp3::assembleMainData(&r->state, &r->scratch, begin), 1) << begin;
    EXPECT_EQ(r->scratch.mainReader.bitCount, (begin + 50) * 8);
    for (int i = 0; i < begin; ++i) ASSERT_EQ(r->scratch.mainData[i], static_cast<uint8_t>(400 - begin + i));
    EXPECT_EQ(r->scratch.mainData[begin], 0x80);
  }
}

TEST(MainData, ReservoirKeepsWhatNoGranuleConsumed) {
  auto r = makeRecords();
  std::vector<uint8_t> frame = frameBytes(0, 1000);
  mp3::bitReaderInit(&r->scratch.frameReader, frame.data(), 1000);
  ASSERT_EQ(mp3::assembleMainData(&r->state, &r->scratch, 0), 1);
  // Granules ended inside byte 100: the tail starts at byte 101 and is longer than 511 bytes.
  r->scratch.mainReader.bitPos = 100 * 8 + 3;
  mp3::saveReservoir(&r->state, &r->scratch);
  EXPECT_EQ(r->state.reservoirSize, 511);
  EXPECT_EQ(r->state.reservoir[0], static_cast<uint8_t>(0x80 + 1000 - 511));
  EXPECT_EQ(r->state.reservoir[510], static_cast<uint8_t>(0x80 + 999));
  // A shorter tail is kept whole.
  r->scratch.mainReader.bitPos = 900 * 8;
  mp3::saveReservoir(&r->state, &r->scratch);
  EXPECT_EQ(r->state.reservoirSize, 100);
  EXPECT_EQ(r->state.reservoir[0], static_cast<uint8_t>(0x80 + 900));
  // All consumed.
  r->scratch.mainReader.bitPos = 1000 * 8;
  mp3::saveReservoir(&r->state, &r->scratch);
  EXPECT_EQ(r->state.reservoirSize, 0);
}

// A granule whose channels carry a few Huffman values; each channel ends at its part2_3 length.
struct GranuleCase {
  std::unique_ptr<Records> r;
  void setUp(const uint8_t header[4], int channels) {
    r = makeRecords();
    std::memcpy(r->state.lastHeader, header, 4);
    layer3test::BitWriter w;
    for (int c = 0; c < channels; ++c) {
      mp3::GranuleInfo& g = r->scratch.granules[c];
      std::memset(&g, 0, sizeof g);
      g.bandWidths = mp3::longBandWidths[5];
      g.bandPairs = &mp3::longBandPairs[5];
      g.longBands = 22;
      g.globalGain = 210;
      g.bigValues = 2;
      g.tableSelect[0] = g.tableSelect[1] = g.tableSelect[2] = 1;
      g.regionCount[0] = 15;
      g.regionCount[1] = 7;
      g.regionCount[2] = 255;
      // Pairs (1, 1) and (0, 1) of table 1 with signs, then stuffing to 40 bits.
      const int start = w.bits;
      w.putBits(c == 0 ? "000" "0" "0" "001" "0" : "000" "1" "0" "01" "0");
      while (w.bits < start + 40) w.putBit(1);
      g.part23Length = 40;
    }
    std::vector<uint8_t> bytes = w.finish(8);
    std::memcpy(r->scratch.mainData, bytes.data(), bytes.size());
    mp3::bitReaderInit(&r->scratch.mainReader, r->scratch.mainData, static_cast<int32_t>(bytes.size()));
    std::memset(r->scratch.samples, 0, sizeof r->scratch.samples);
  }
};

TEST(Granule, MonoTouchesOnlyChannelZero) {
  const uint8_t header[4] = {0xFF, 0xFB, 0x90, 0xC0};
  GranuleCase t;
  t.setUp(header, 1);
  for (float& v : t.r->state.l3Overlap[1]) v = 7.0f;
  for (float& v : t.r->scratch.samples[1]) v = 9.0f;
  mp3::decodeGranule(&t.r->state, &t.r->scratch, t.r->scratch.granules, 1);
  EXPECT_EQ(t.r->scratch.mainReader.bitPos, 40);
  for (float v : t.r->state.l3Overlap[1]) ASSERT_EQ(v, 7.0f);
  for (float v : t.r->scratch.samples[1]) ASSERT_EQ(v, 9.0f);
  bool any = false;
  for (float v : t.r->state.l3Overlap[0]) any |= v != 0.0f;
  EXPECT_TRUE(any);
}

TEST(Granule, StereoModesAndChannelBoundaries) {
  // Stereo (not joint) with mode-extension bits set: no stereo processing; joint stereo with
  // mid/side: channel 0 becomes the sum, channel 1 the difference (before the filterbank, whose
  // linearity carries it through).
  const uint8_t plain[4] = {0xFF, 0xFB, 0x90, 0x30};
  const uint8_t plainNoExt[4] = {0xFF, 0xFB, 0x90, 0x00};
  GranuleCase a, b;
  a.setUp(plain, 2);
  b.setUp(plainNoExt, 2);
  mp3::decodeGranule(&a.r->state, &a.r->scratch, a.r->scratch.granules, 2);
  mp3::decodeGranule(&b.r->state, &b.r->scratch, b.r->scratch.granules, 2);
  EXPECT_EQ(a.r->scratch.mainReader.bitPos, 80);
  EXPECT_EQ(std::memcmp(a.r->scratch.samples, b.r->scratch.samples, sizeof a.r->scratch.samples), 0);
  EXPECT_EQ(std::memcmp(a.r->state.l3Overlap, b.r->state.l3Overlap, sizeof a.r->state.l3Overlap), 0);

  // Joint stereo with mid/side: the gains carry 1/sqrt(2) and the channels become sum and
  // difference; the filterbank is linear, so the overlap stores show it.
  const uint8_t midSide[4] = {0xFF, 0xFB, 0x90, 0x60};
  GranuleCase m;
  m.setUp(midSide, 2);
  mp3::decodeGranule(&m.r->state, &m.r->scratch, m.r->scratch.granules, 2);
  GranuleCase ref;
  ref.setUp(plainNoExt, 2);
  mp3::decodeGranule(&ref.r->state, &ref.r->scratch, ref.r->scratch.granules, 2);
  for (int i = 0; i < 288; ++i) {
    const float l = ref.r->state.l3Overlap[0][i], rr = ref.r->state.l3Overlap[1][i];
    EXPECT_NEAR(m.r->state.l3Overlap[0][i], (l + rr) * 0.70710678f, 1e-6) << i;
    EXPECT_NEAR(m.r->state.l3Overlap[1][i], (l - rr) * 0.70710678f, 1e-6) << i;
  }
}

}  // namespace
