// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III through the frame driver: the reservoir across calls, frames that cannot be decoded
// yet, bad side information, and damaged streams that must stay inside every buffer.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mp3/frame/decoder.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

const CorpusStream& stream(const std::vector<CorpusStream>& corpus, const std::string& name) {
  for (const auto& s : corpus) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no corpus stream " + name);
}

int mainDataBegin(const uint8_t* h) {
  const uint8_t* p = h + 4 + ((h[1] & 1) ? 0 : 2);
  return (h[1] & 0x08) ? (p[0] << 1) | (p[1] >> 7) : p[0];
}

struct Decoder {
  std::unique_ptr<mp3::DecoderState> state = std::make_unique<mp3::DecoderState>();
  std::vector<int16_t> pcm = std::vector<int16_t>(2 * 1152 + 16, 0x7777);
  Decoder() { std::memset(state.get(), 0, sizeof(*state)); }
  int32_t decode(const uint8_t* data, int32_t length, mp3::FrameInfo* info) {
    return mp3::decodeFrame(state.get(), data, length, pcm.data(), info);
  }
};

TEST(Layer3Driver, ReservoirAcrossCalls) {
  const auto corpus = loadCorpus();
  const CorpusStream& s = stream(corpus, "l3-m1-44100-joint-cbr128");
  const auto data = readFile(s.path());
  const auto frames = corpusFrames(s);
  ASSERT_TRUE(frames[0].info);
  Decoder d;
  mp3::FrameInfo info{};
  // The information frame and the first audio frame (main_data_begin 0) decode.
  const int32_t length = static_cast<int32_t>(data.size());
  int32_t pos = static_cast<int32_t>(frames[0].offset);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(mainDataBegin(&data[pos]), 0);
    EXPECT_EQ(d.decode(&data[pos], length - pos, &info), 1152);
    EXPECT_EQ(info.bytesConsumed, frames[i].length);
    EXPECT_EQ(info.layer, 3);
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.sampleRate, 44100);
    EXPECT_EQ(info.bitrateKbps, 128);
    pos += info.bytesConsumed;
  }
  EXPECT_EQ(d.pcm[2 * 1152], 0x7777);  // nothing written past channels x 1152
  // Starting in the middle of the stream: frames whose main data reaches back further than the
  // reservoir yields no samples but are consumed and feed the reservoir.
  Decoder late;
  int decodedAt = -1;
  for (size_t i = 10; i < 20 && decodedAt < 0; ++i) {
    const int32_t at = static_cast<int32_t>(frames[i].offset);
    const int32_t before = late.state->reservoirSize;
    const int32_t result = late.decode(&data[at], length - at, &info);
    EXPECT_EQ(info.bytesConsumed, frames[i].length);
    EXPECT_EQ(late.state->lastHeader[0], 0xFF);  // stays trusted
    if (mainDataBegin(&data[at]) > before) {
      EXPECT_EQ(result, 0) << i;
      EXPECT_GT(late.state->reservoirSize, 0);
    } else {
      EXPECT_EQ(result, 1152) << i;
      decodedAt = static_cast<int>(i);
    }
  }
  EXPECT_GT(decodedAt, 10);
}

TEST(Layer3Driver, LowerSampleRateFrames) {
  const auto corpus = loadCorpus();
  for (const char* name : {"l3-m2-22050-joint-cbr64", "l3-m25-8000-mono-cbr16"}) {
    const CorpusStream& s = stream(corpus, name);
    const auto data = readFile(s.path());
    Decoder d;
    mp3::FrameInfo info{};
    int32_t pos = 0, decoded = 0;
    const int32_t length = static_cast<int32_t>(data.size());
    while (pos < length) {
      const int32_t n = d.decode(&data[pos], length - pos, &info);
      if (info.bytesConsumed == 0) break;
      pos += info.bytesConsumed;
      if (n > 0) {
        EXPECT_EQ(n, 576);
        ++decoded;
      }
    }
    EXPECT_EQ(d.pcm[s.channels * 576], 0x7777) << name;
    EXPECT_GE(decoded, 40) << name;
  }
}

TEST(Layer3Driver, BadSideInformationForcesResynchronisation) {
  const auto corpus = loadCorpus();
  const CorpusStream& s = stream(corpus, "l3-m1-44100-stereo-cbr128-noinfo");
  auto data = readFile(s.path());
  const auto frames = corpusFrames(s);
  // Frame 5: big_values of granule 0, channel 0 set to 511 (more than 288 pairs).
  const int32_t at = static_cast<int32_t>(frames[5].offset);
  uint8_t* side = &data[at + 4];
  // main_data_begin 9, private 3, scfsi 8, part2_3_length 12: big_values starts at bit 32.
  side[4] = 0xFF;
  side[5] |= 0x80;
  Decoder d;
  mp3::FrameInfo info{};
  const int32_t length = static_cast<int32_t>(data.size());
  int32_t pos = 0;
  for (int i = 0; i < 5; ++i) {
    d.decode(&data[pos], length - pos, &info);
    pos += info.bytesConsumed;
  }
  ASSERT_EQ(pos, at);
  EXPECT_EQ(d.decode(&data[pos], length - pos, &info), 0);
  EXPECT_EQ(info.bytesConsumed, frames[5].length);
  EXPECT_NE(d.state->lastHeader[0], 0xFF);
  pos += info.bytesConsumed;
  // The next call re-synchronises: the state starts empty, so this frame feeds the reservoir.
  d.state->reservoirSize = 77;
  d.decode(&data[pos], length - pos, &info);
  EXPECT_EQ(d.state->lastHeader[0], 0xFF);
  EXPECT_NE(d.state->reservoirSize, 77);
}

// Damaged streams (random bit errors in side information and main data, random bytes in place
// of frames) decode without leaving the buffers: the sanitizer build checks every access. Each
// call returns a sample count the driver may return and makes progress.
TEST(Layer3Driver, DamagedStreamsStayInsideTheBuffers) {
  const auto corpus = loadCorpus();
  std::mt19937 rng(1234);
  int streams = 0;
  for (const auto& s : corpus) {
    if (s.layer != 3 || !s.clean()) continue;
    ++streams;
    const auto clean = readFile(s.path());
    for (int variant = 0; variant < 3; ++variant) {
      std::vector<uint8_t> data = clean;
      const int flips = variant == 0 ? 50 : variant == 1 ? 500 : 0;
      for (int i = 0; i < flips; ++i) data[rng() % data.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (variant == 2) {
        // Random bytes after each header of every fourth frame.
        for (const auto& f : corpusFrames(s)) {
          if (rng() % 4) continue;
          for (int32_t i = 4; i < f.length; ++i) data[f.offset + i] = static_cast<uint8_t>(rng());
        }
      }
      std::unique_ptr<uint8_t[]> copy(new uint8_t[data.size()]);
      std::memcpy(copy.get(), data.data(), data.size());
      Decoder d;
      mp3::FrameInfo info{};
      int32_t pos = 0;
      const int32_t length = static_cast<int32_t>(data.size());
      while (pos < length) {
        const int32_t n = d.decode(copy.get() + pos, length - pos, &info);
        ASSERT_TRUE(n == 0 || n == 576 || n == 1152) << s.name << " " << n;
        ASSERT_GE(d.state->reservoirSize, 0);
        ASSERT_LE(d.state->reservoirSize, 511);
        if (info.bytesConsumed == 0) break;
        ASSERT_GT(info.bytesConsumed, 0);
        pos += info.bytesConsumed;
      }
    }
  }
  EXPECT_GE(streams, 20);
}

}  // namespace
