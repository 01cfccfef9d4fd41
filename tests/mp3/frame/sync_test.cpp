// SPDX-License-Identifier: MIT OR Apache-2.0
// The frame synchroniser on streams built frame by frame. Every buffer is an exact-size heap
// block, so AddressSanitizer reports any read outside it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One frame: the header, then a body that holds no 0xFF byte (so no false sync inside).
Bytes frame(uint8_t b1, uint8_t b2, uint8_t b3, size_t lengthWithPadding, uint8_t seed = 0) {
  Bytes f(lengthWithPadding);
  f[0] = 0xFF;
  f[1] = b1;
  f[2] = b2;
  f[3] = b3;
  for (size_t i = 4; i < f.size(); ++i) f[i] = static_cast<uint8_t>((i * 37 + seed) & 0x7F);
  return f;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes repeat(const Bytes& f, int times) {
  Bytes out;
  for (int i = 0; i < times; ++i) out = out + f;
  return out;
}

Bytes junk(size_t n, uint8_t value = 0x11) { return Bytes(n, value); }

// MPEG-1 Layer III, 44.1 kHz, 128 kbit/s: 417 bytes, 418 with padding.
const Bytes kFrame = frame(0xFB, 0x90, 0x44, 417);
const Bytes kPadded = frame(0xFB, 0x92, 0x44, 418, 5);

struct Result {
  int32_t offset;
  int32_t frameLength;
  int32_t freeFormatLength;
};

// Runs the synchroniser on an exact-size copy of `bytes`.
Result sync(const Bytes& bytes, int32_t freeFormatLength = 0) {
  std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() + (bytes.empty() ? 1 : 0)]);
  std::copy(bytes.begin(), bytes.end(), data.get());
  Result r{-1, -1, freeFormatLength};
  r.offset = mp3::findFirstFrame(data.get(), static_cast<int32_t>(bytes.size()),
                                 &r.freeFormatLength, &r.frameLength);
  return r;
}

void expectResult(const Result& got, const Result& want) {
  EXPECT_EQ(got.offset, want.offset);
  EXPECT_EQ(got.frameLength, want.frameLength);
  EXPECT_EQ(got.freeFormatLength, want.freeFormatLength);
}

TEST(SyncTest, FixedBitrateStreams) {
  Bytes corruptTenth = repeat(kFrame, 12);
  corruptTenth[10 * 417 + 1] = 0x00;  // the tenth header after the first one
  Bytes corruptEleventh = repeat(kFrame, 12);
  corruptEleventh[11 * 417 + 1] = 0x00;
  Bytes falseSync = junk(50);
  const uint8_t fake[4] = {0xFF, 0xFB, 0x90, 0x44};  // announces 417 bytes, lands on junk
  std::copy(fake, fake + 4, falseSync.begin() + 10);
  falseSync = falseSync + junk(417) + repeat(kFrame, 3);
  const Bytes differentRate = frame(0xFB, 0x94, 0x44, 384);  // 48 kHz

  struct Case {
    const char* name;
    Bytes bytes;
    Result want;
  };
  const Case cases[] = {
      {"empty", {}, {0, 0, 0}},
      {"four bytes", {0xFF, 0xFB, 0x90, 0x44}, {0, 0, 0}},
      {"one frame filling the buffer", kFrame, {0, 417, 0}},
      {"one padded frame filling the buffer", kPadded, {0, 418, 0}},
      {"one stray byte before a lone frame", junk(1) + kFrame, {414, 0, 0}},
      {"lone frame then 1 stray byte", kFrame + junk(1), {414, 0, 0}},
      {"lone frame then 3 stray bytes", kFrame + junk(3), {416, 0, 0}},
      {"two frames then 2 stray bytes", kFrame + kPadded + junk(2), {0, 417, 0}},
      {"two frames then 3 stray bytes", kFrame + kFrame + junk(3), {0, 417, 0}},
      {"two frames then 4 stray bytes", kFrame + kFrame + junk(4), {834, 0, 0}},
      {"two frames then a partial header", kFrame + kFrame + Bytes{0xFF, 0xFB, 0x90}, {0, 417, 0}},
      {"twelve frames", repeat(kFrame, 12), {0, 417, 0}},
      {"padded first frame", kPadded + repeat(kFrame, 3), {0, 418, 0}},
      {"tenth following header broken", corruptTenth, {0, 417, 0}},
      {"eleventh following header broken", corruptEleventh, {0, 417, 0}},
      {"junk before the stream", junk(100) + repeat(kFrame, 4), {100, 417, 0}},
      {"false sync in junk", falseSync, {467, 417, 0}},
      {"sample rate changes after one frame", kFrame + repeat(differentRate, 3), {417, 384, 0}},
      {"run of mixed bitrates, CRC, padding and modes",
       kFrame + frame(0xFA, 0xA2, 0xC4, 523) + frame(0xFB, 0x10, 0x00, 104) + kPadded,
       {0, 417, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(sync(c.bytes), c.want);
  }
}

// A run that meets what ends a stream confirms its candidate after two matching headers when it
// meets a tag or another stream's header, after three when it meets junk (a frame's length of
// bytes without a header of the stream), not fewer.
TEST(SyncTest, RunsThatMeetTheEndOfTheirStream) {
  auto text = [](const char* t, size_t n) {
    Bytes b(n, 0x20);
    std::memcpy(b.data(), t, std::strlen(t));
    return b;
  };
  const Bytes otherRate = frame(0xFB, 0x94, 0x44, 384);  // 48 kHz
  Bytes brokenFourth = repeat(kFrame, 8);
  brokenFourth[3 * 417 + 1] = 0x00;
  Bytes brokenFifth = repeat(kFrame, 9);
  brokenFifth[4 * 417 + 1] = 0x00;
  struct Case {
    const char* name;
    Bytes bytes;
    Result want;
  };
  const Case cases[] = {
      {"three frames, APEv2", repeat(kFrame, 3) + text("APETAGEX", 64), {0, 417, 0}},
      {"three frames, Lyrics3v2", repeat(kFrame, 3) + text("LYRICSBEGIN", 64), {0, 417, 0}},
      {"three frames, ID3v1", repeat(kFrame, 3) + text("TAG", 128), {0, 417, 0}},
      {"three frames, ID3v2", repeat(kFrame, 3) + text("ID3", 128), {0, 417, 0}},
      {"three frames, another sample rate's head", repeat(kFrame, 3) + Bytes(otherRate.begin(), otherRate.begin() + 100), {0, 417, 0}},
      {"four frames, a frame's length of junk", repeat(kFrame, 4) + junk(417), {0, 417, 0}},
      {"four frames, junk to the end", repeat(kFrame, 4) + junk(40), {0, 417, 0}},
      {"four frames, a broken header, more frames", brokenFifth, {0, 417, 0}},
      {"three frames, a frame's length of junk", repeat(kFrame, 3) + junk(417), {3 * 417 + 413, 0, 0}},
      {"three frames, a broken header, more frames", brokenFourth, {4 * 417, 417, 0}},
      {"two frames, APEv2", repeat(kFrame, 2) + text("APETAGEX", 64), {2 * 417 + 60, 0, 0}},
      {"two frames, another sample rate", repeat(kFrame, 2) + repeat(otherRate, 3), {834, 384, 0}},
      {"two frames, junk", repeat(kFrame, 2) + junk(500), {2 * 417 + 496, 0, 0}},
      {"three frames, junk shorter than a frame, more frames",
       repeat(kFrame, 3) + junk(416) + repeat(kFrame, 12), {3 * 417 + 416, 417, 0}},
      {"three frames, the start of a tag's name, more frames",
       repeat(kFrame, 3) + text("LYRICS", 6) + repeat(kFrame, 12), {3 * 417 + 6, 417, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(sync(c.bytes), c.want);
  }
}

TEST(SyncTest, FreeFormatStreams) {
  // MPEG-1 Layer III free format (bitrate index 0), 44.1 kHz.
  const Bytes f300 = frame(0xFB, 0x00, 0x44, 300);
  const Bytes f300padded = frame(0xFB, 0x02, 0x44, 301, 9);
  const Bytes f2303 = frame(0xFB, 0x00, 0x44, 2303);
  const Bytes f2304 = frame(0xFB, 0x00, 0x44, 2304);
  // Layer I free format, padding 4: bare padded headers one after another. A distance of 4
  // would mean a frame length of 0, which is not a length; the next distance is taken.
  const Bytes layer1Padded = frame(0xFF, 0x02, 0x00, 4);

  struct Case {
    const char* name;
    Bytes bytes;
    int32_t givenFreeFormat;
    Result want;
  };
  const Case cases[] = {
      {"300-byte frames", repeat(f300, 5), 0, {0, 300, 300}},
      {"first frame padded", f300padded + repeat(f300, 4), 0, {0, 301, 300}},
      {"padding in the middle", f300 + f300padded + repeat(f300, 3), 0, {0, 300, 300}},
      {"junk in front", junk(7) + repeat(f300, 4), 0, {7, 300, 300}},
      {"two frames are too few to measure", repeat(f300, 2), 0, {596, 0, 0}},
      {"2303-byte frames are the longest found", repeat(f2303, 3), 0, {0, 2303, 2303}},
      {"2304-byte frames are never found", repeat(f2304, 3), 0, {3 * 2304 - 4, 0, 0}},
      {"given length is used as is", repeat(f300, 2), 300, {0, 300, 300}},
      {"given length that does not fit is dropped", repeat(f300, 5), 299, {300, 300, 300}},
      {"given length kept for a fixed-bitrate stream", repeat(kFrame, 3), 300, {0, 417, 300}},
      {"negative given length counts as unknown", repeat(f300, 5), -5, {0, 300, 300}},
      {"no frame clears the given length", junk(30), 300, {26, 0, 0}},
      {"Layer I bare padded headers", repeat(layer1Padded, 12), 0, {0, 8, 4}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectResult(sync(c.bytes, c.givenFreeFormat), c.want);
  }
}

TEST(SyncTest, RunCheck) {
  const Bytes three = repeat(kFrame, 3);
  std::unique_ptr<uint8_t[]> data(new uint8_t[three.size()]);
  std::copy(three.begin(), three.end(), data.get());
  const int32_t n = static_cast<int32_t>(three.size());
  EXPECT_TRUE(mp3::frameRunMatches(data.get(), n, 0));
  EXPECT_TRUE(mp3::frameRunMatches(data.get(), 417 + 4, 0));   // one following header
  EXPECT_FALSE(mp3::frameRunMatches(data.get(), 417 + 3, 0));  // none fits
  EXPECT_FALSE(mp3::frameRunMatches(data.get(), 417, 0));      // exact fit needs the fallback
  EXPECT_FALSE(mp3::frameRunMatches(data.get(), 416, 0));      // frame longer than the buffer
  EXPECT_FALSE(mp3::frameRunMatches(data.get(), 3, 0));
  EXPECT_FALSE(mp3::frameRunMatches(data.get() + 1, n - 1, 0));  // not a header

  const Bytes free = repeat(frame(0xFB, 0x00, 0x44, 300), 3);
  std::unique_ptr<uint8_t[]> freeData(new uint8_t[free.size()]);
  std::copy(free.begin(), free.end(), freeData.get());
  EXPECT_TRUE(mp3::frameRunMatches(freeData.get(), 900, 300));
  EXPECT_FALSE(mp3::frameRunMatches(freeData.get(), 900, 301));
  EXPECT_FALSE(mp3::frameRunMatches(freeData.get(), 900, 0));  // no length, no run
}

// Random buffers rich in sync bytes and header fragments: whatever is found must be a valid
// header whose frame fits, and the scan must stay inside the buffer.
TEST(SyncTest, RandomBuffersStayInsideAndReportFittingFrames) {
  std::mt19937 rng(20240611);
  const uint8_t pieces[] = {0xFF, 0xFB, 0xFA, 0xF3, 0xE3, 0xFF, 0x00, 0x02, 0x90, 0x10, 0x44, 0xC0};
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    const size_t size = rng() % 3000;
    Bytes bytes(size);
    for (auto& b : bytes) b = rng() % 3 == 0 ? pieces[rng() % sizeof pieces] : rng() & 0xFF;
    if (round % 3 == 0 && size > 1400) {  // plant a run of eleven free-format frames
      const Bytes f = frame(0xFB, 0x00, 0x44, 40 + rng() % 80, static_cast<uint8_t>(round));
      const Bytes run = repeat(f, 11);
      std::copy(run.begin(), run.end(), bytes.begin() + static_cast<long>(rng() % (size - run.size())));
    }
    Result r = sync(bytes, static_cast<int32_t>(rng() % 4 == 0 ? rng() % 3000 : 0));
    if (r.frameLength == 0) {
      EXPECT_EQ(r.offset, size > 4 ? static_cast<int32_t>(size) - 4 : 0);
      EXPECT_EQ(r.freeFormatLength, 0);
      continue;
    }
    ++found;
    ASSERT_GE(r.offset, 0);
    ASSERT_LE(static_cast<size_t>(r.offset) + static_cast<size_t>(r.frameLength), size);
    const uint8_t* h = bytes.data() + r.offset;
    ASSERT_TRUE(mp3::headerIsValid(h));
    EXPECT_EQ(r.frameLength, mp3::headerFrameLength(h, r.freeFormatLength) + mp3::headerPadding(h));
  }
  EXPECT_GT(found, 300);
}

}  // namespace
