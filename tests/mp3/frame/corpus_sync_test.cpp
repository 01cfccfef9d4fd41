// SPDX-License-Identifier: MIT OR Apache-2.0
// The synchroniser over the corpus of real encoders' streams, against libmpg123's view of the
// same streams and against the frame positions known from how each stream was made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"

using namespace testsupport;

namespace {

struct Found {
  int64_t offset;
  int32_t length;
  bool operator==(const Found& o) const { return offset == o.offset && length == o.length; }
};

std::ostream& operator<<(std::ostream& os, const Found& f) {
  return os << "(" << f.offset << ", " << f.length << ")";
}

// The bytes a frame walk covers: everything but a trailing ID3v1 tag, which would otherwise sit
// where the next header is expected after the last frame.
size_t walkEnd(const std::vector<uint8_t>& data) {
  size_t end = data.size();
  if (end >= 128 && std::memcmp(&data[end - 128], "TAG", 3) == 0) end -= 128;
  return end;
}

// Walks the buffer frame by frame: each frame's length takes the walk to the next one; where
// nothing is found the discardable bytes are dropped and the search goes on. A discovered
// free-format length is carried from frame to frame, as the decoder keeps it.
std::vector<Found> walk(const uint8_t* data, int32_t length) {
  std::vector<Found> frames;
  int32_t pos = 0;
  int32_t freeFormat = 0;
  while (pos < length) {
    int32_t frameLength = 0;
    const int32_t offset = mp3::findFirstFrame(data + pos, length - pos, &freeFormat, &frameLength);
    if (frameLength == 0) {
      if (offset == 0) break;
      pos += offset;
      continue;
    }
    frames.push_back({pos + offset, frameLength});
    pos += offset + frameLength;
  }
  return frames;
}

// An exact-size copy, so that AddressSanitizer sees any read past the end.
std::vector<Found> walk(const std::vector<uint8_t>& data, size_t end) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[end]);
  std::memcpy(copy.get(), data.data(), end);
  return walk(copy.get(), static_cast<int32_t>(end));
}

// lame's information frame: "Xing" or "Info" where the side information ends (lame writes it
// there also when a CRC word follows the header).
bool isInfoFrame(const uint8_t* frame, int32_t length) {
  if (length < 4 || mp3::headerLayer(frame) != 3) return false;
  const bool mono = mp3::headerChannels(frame) == 1;
  const int side = mp3::headerIsMpeg1(frame) ? (mono ? 17 : 32) : (mono ? 9 : 17);
  for (int at : {4 + side, 6 + side}) {
    if (at + 4 <= length &&
        (std::memcmp(frame + at, "Xing", 4) == 0 || std::memcmp(frame + at, "Info", 4) == 0)) {
      return true;
    }
  }
  return false;
}

std::vector<Found> asFound(const std::vector<CorpusFrame>& frames) {
  std::vector<Found> out;
  for (const auto& f : frames) out.push_back({f.offset, f.length});
  return out;
}

std::vector<Found> asFound(const std::vector<OracleFrame>& frames) {
  std::vector<Found> out;
  for (const auto& f : frames) out.push_back({f.offset, f.length});
  return out;
}

// Names the first difference of two frame lists.
std::string firstDifference(const std::vector<Found>& got, const std::vector<Found>& want) {
  std::ostringstream os;
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  os << got.size() << " frames against " << want.size() << "; first difference at frame " << i;
  if (i < got.size()) os << ": got " << got[i];
  if (i < want.size()) os << ", want " << want[i];
  return os.str();
}

class CorpusSyncTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { corpus = new std::vector<CorpusStream>(loadCorpus()); }
  static void TearDownTestSuite() {
    delete corpus;
    corpus = nullptr;
  }
  static std::vector<CorpusStream>* corpus;
};
std::vector<CorpusStream>* CorpusSyncTest::corpus = nullptr;

TEST_F(CorpusSyncTest, CorpusCoversVersionsRatesModesAndDamage) {
  std::set<int> l3Rates, l2Rates;
  std::set<std::string> l3Modes, l2Modes, l3Kinds, l2Kinds;
  int crc = 0, id3v2 = 0, id3v1 = 0, junk = 0, garbage = 0, info = 0, noInfo = 0;
  for (const auto& s : *corpus) {
    ASSERT_TRUE(fileExists(s.path())) << s.file;
    (s.layer == 3 ? l3Rates : l2Rates).insert(s.rate);
    (s.layer == 3 ? l3Modes : l2Modes).insert(s.mode);
    (s.layer == 3 ? l3Kinds : l2Kinds).insert(s.bitrate);
    crc += s.crc;
    id3v2 += s.id3v2 > 0;
    id3v1 += s.id3v1;
    junk += s.junk > 0;
    garbage += s.garbage > 0;
    if (s.layer == 3) (s.info ? info : noInfo) += 1;
  }
  EXPECT_EQ(l3Rates, (std::set<int>{8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000}));
  EXPECT_EQ(l2Rates, (std::set<int>{16000, 22050, 24000, 32000, 44100, 48000}));
  const std::set<std::string> modes{"mono", "stereo", "joint", "dual"};
  EXPECT_EQ(l3Modes, modes);
  EXPECT_EQ(l2Modes, modes);
  EXPECT_EQ(l3Kinds, (std::set<std::string>{"cbr", "vbr", "abr", "free"}));
  EXPECT_EQ(l2Kinds, (std::set<std::string>{"cbr", "vbr", "free"}));
  EXPECT_GE(crc, 4);
  EXPECT_GE(id3v2, 3);
  EXPECT_GE(id3v1, 3);
  EXPECT_GE(junk, 3);
  EXPECT_GE(garbage, 3);
  EXPECT_GE(info, 3);
  EXPECT_GE(noInfo, 1);
}

// Clean streams, tags and junk in front included: the walk finds every frame the stream was
// made of, and the same frames as libmpg123, which does not report lame's information frame.
TEST_F(CorpusSyncTest, CleanStreamsWalkLikeLibmpg123) {
  int streams = 0;
  for (const auto& s : *corpus) {
    if (s.garbage != 0) continue;
    SCOPED_TRACE(s.file);
    ++streams;
    const auto data = readFile(s.path());
    const auto ours = walk(data, walkEnd(data));
    ASSERT_FALSE(ours.empty());

    const auto made = asFound(corpusFrames(s));
    EXPECT_EQ(ours, made) << firstDifference(ours, made);

    const auto oracle = mpg123Frames(data);
    ASSERT_TRUE(oracle.ok) << oracle.error;
    const auto theirs = asFound(oracle.frames);
    const bool infoFrame = isInfoFrame(&data[ours[0].offset], ours[0].length);
    EXPECT_EQ(infoFrame, s.info);
    std::vector<Found> audio(ours.begin() + (infoFrame ? 1 : 0), ours.end());
    EXPECT_EQ(audio, theirs) << firstDifference(audio, theirs);

    // Every frame found is a header of the stream's kind.
    for (const auto& f : ours) {
      const uint8_t* h = &data[f.offset];
      ASSERT_EQ(mp3::headerLayer(h), s.layer);
      ASSERT_EQ(mp3::headerSampleRate(h), s.rate);
      ASSERT_EQ(mp3::headerBitrateKbps(h) == 0, s.bitrate == "free");
    }
  }
  EXPECT_GE(streams, 40);
}

// Walks the buffer as decoding does, with the driver itself without output: a frame whose header
// matches the previous one is trusted when the next header matches or the stream ends after it;
// elsewhere the driver searches afresh.
std::vector<Found> walkTrusting(const std::vector<uint8_t>& bytes, size_t end) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[end]);
  std::memcpy(copy.get(), bytes.data(), end);
  const uint8_t* data = copy.get();
  const int32_t length = static_cast<int32_t>(end);
  std::vector<Found> frames;
  std::unique_ptr<mp3::DecoderState> state(new mp3::DecoderState());
  mp3::decoderReset(state.get());
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    info.channels = -1;  // written only when a frame is found
    mp3::decodeFrame(state.get(), data + pos, length - pos, nullptr, &info);
    if (info.bytesConsumed <= 0) break;
    if (info.channels != -1) {
      const uint8_t* h = state->lastHeader;
      const int32_t size = mp3::headerFrameLength(h, state->freeFormatSize) + mp3::headerPadding(h);
      frames.push_back({pos + info.bytesConsumed - size, size});
    }
    pos += info.bytesConsumed;
  }
  return frames;
}

// Garbage between frames (random bytes, never a sync byte first). Walking as the decoder does,
// every genuine frame is found at its true offset except the last one before a stretch of
// garbage shorter than that frame: a header of the stream follows it within its own length, so
// the stream may go on after damage and the frame is not taken on trust. A longer stretch ends
// the stream there and the frame is kept. Nothing inside the garbage is taken for a frame.
// Searching afresh for every frame loses more: a frame is accepted when its next ten headers
// match (or all up to the end), or when at least three match and a stretch that ends the stream
// follows the last of them.
TEST_F(CorpusSyncTest, GarbageCostsOnlyTheFramesBeforeIt) {
  int streams = 0;
  int kept = 0;
  for (const auto& s : *corpus) {
    if (s.garbage == 0) continue;
    SCOPED_TRACE(s.file);
    ++streams;
    const auto data = readFile(s.path());
    const size_t end = walkEnd(data);
    const auto genuine = corpusFrames(s);
    const size_t n = genuine.size();
    std::vector<int64_t> garbageAfter(n);
    int stretches = 0;
    for (size_t i = 0; i < n; ++i) {
      const int64_t next = i + 1 < n ? genuine[i + 1].offset : static_cast<int64_t>(end);
      garbageAfter[i] = next - (genuine[i].offset + genuine[i].length);
      stretches += garbageAfter[i] != 0;
    }
    ASSERT_EQ(stretches, s.garbage);
    ASSERT_EQ(garbageAfter[n - 1], 0);
    auto endsStream = [&](size_t k) { return garbageAfter[k] >= genuine[k].length; };

    std::vector<Found> trusting, searching;
    for (size_t i = 0; i < n; ++i) {
      const Found f{genuine[i].offset, genuine[i].length};
      if (garbageAfter[i] == 0 || endsStream(i)) trusting.push_back(f);
      size_t k = i;
      while (k < n && k < i + 10 && garbageAfter[k] == 0) ++k;
      const bool runHolds = k == n || k == i + 10 || (k - i >= 3 && endsStream(k));
      if (runHolds) searching.push_back(f);
      kept += garbageAfter[i] != 0 && endsStream(i);
    }
    const auto walked = walkTrusting(data, end);
    EXPECT_EQ(walked, trusting) << firstDifference(walked, trusting);
    const auto searched = walk(data, end);
    EXPECT_EQ(searched, searching) << firstDifference(searched, searching);
  }
  EXPECT_GE(streams, 4);
  EXPECT_GE(kept, 2);  // some stretches are long enough to end the stream before them
}

// The decoder's way of walking agrees with the search on clean streams too.
TEST_F(CorpusSyncTest, TrustingWalkFindsEveryFrameOfCleanStreams) {
  for (const auto& s : *corpus) {
    if (s.garbage != 0) continue;
    SCOPED_TRACE(s.file);
    const auto data = readFile(s.path());
    const auto made = asFound(corpusFrames(s));
    const auto walked = walkTrusting(data, walkEnd(data));
    EXPECT_EQ(walked, made) << firstDifference(walked, made);
  }
}

// The two reference decoders agree with each other and with the stream's properties, frame by
// frame: same offsets, full frames of samples, and PCM that differs only by rounding.
TEST_F(CorpusSyncTest, ReferenceDecodersAgree) {
  for (const auto& s : *corpus) {
    if (!s.clean()) continue;
    // libmpg123 picks another Layer II allocation table than the encoder for free format and
    // decodes twolame's free-format stream to clipped noise; libmad decodes it.
    if (s.layer == 2 && s.bitrate == "free") continue;
    SCOPED_TRACE(s.file);
    const auto data = readFile(s.path());
    const auto a = mpg123Decode(data);
    const auto b = madDecode(data);
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_TRUE(b.ok) << b.error;
    const int samplesPerFrame = s.layer == 2 || s.version == "1" ? 1152 : 576;
    size_t j = 0;
    size_t compared = 0;
    double errorEnergy = 0, signalEnergy = 0;
    int maxDifference = 0;
    for (const auto& fa : a.frames) {
      ASSERT_EQ(fa.channels, s.channels);
      ASSERT_EQ(fa.sampleRate, s.rate);
      ASSERT_EQ(fa.samples, samplesPerFrame) << "offset " << fa.offset;
      while (j < b.frames.size() && b.frames[j].offset < fa.offset) ++j;
      if (j == b.frames.size() || b.frames[j].offset != fa.offset) continue;
      const auto& fb = b.frames[j];
      ASSERT_EQ(fb.length, fa.length);
      ASSERT_EQ(fb.samples, fa.samples);
      ASSERT_EQ(fb.channels, fa.channels);
      ++compared;
      for (int64_t k = 0; k < int64_t{fa.samples} * fa.channels; ++k) {
        const double x = a.pcm[static_cast<size_t>(fa.pcmIndex + k)];
        const double y = b.pcm[static_cast<size_t>(fb.pcmIndex + k)];
        errorEnergy += (x - y) * (x - y);
        signalEnergy += x * x;
        maxDifference = std::max(maxDifference, static_cast<int>(std::fabs(x - y)));
      }
    }
    // libmad also decodes lame's information frame (as silence); every frame libmpg123 decodes
    // is one of libmad's.
    EXPECT_EQ(compared, a.frames.size());
    EXPECT_EQ(b.frames.size(), a.frames.size() + (s.info ? 1 : 0));
    ASSERT_GT(signalEnergy, 0);
    const double snr = 10 * std::log10(signalEnergy / std::max(errorEnergy, 1e-9));
    EXPECT_GT(snr, 90) << "mpg123 against libmad, dB";
    EXPECT_LE(maxDifference, 1);
  }
}

}  // namespace
