// SPDX-License-Identifier: MIT OR Apache-2.0
// The file front end: tags, whole-stream decoding, frame walks, files and stream handles.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/header.h"
#include "mp3/front/export.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_writer.h"

using namespace testsupport;

namespace {

// ---- helpers -------------------------------------------------------------------------------

// Frame-by-frame decoding with nothing but decodeFrame, over bytes whose tags the caller has
// already left out: the reference the front end's whole-stream decode must equal.
struct Loop {
  std::vector<int16_t> pcm;
  int channels = 0;
  int rate = 0;
  int layer = 0;
  int frames = 0;             // frames that gave samples
  int64_t kbpsSum = 0;
  int silentBeforeFirst = 0;  // calls that consumed bytes without samples before the first frame
};

Loop decodeLoop(const uint8_t* data, int32_t length) {
  Loop r;
  mp3::DecoderState state;
  std::memset(&state, 0, sizeof state);
  std::vector<int16_t> frame(2304);
  mp3::FrameInfo info;
  int32_t pos = 0;
  for (;;) {
    const int32_t n = mp3::decodeFrame(&state, data + pos, length - pos, frame.data(), &info);
    pos += info.bytesConsumed;
    if (n == 0) {
      if (info.bytesConsumed == 0) break;
      if (r.frames == 0) ++r.silentBeforeFirst;
      continue;
    }
    if (r.frames == 0) {
      r.channels = info.channels;
      r.rate = info.sampleRate;
      r.layer = info.layer;
    } else if (info.sampleRate != r.rate || info.layer != r.layer) {
      break;
    } else if (r.channels != info.channels) {
      r.channels = 0;
    }
    r.pcm.insert(r.pcm.end(), frame.begin(), frame.begin() + n * info.channels);
    ++r.frames;
    r.kbpsSum += info.bitrateKbps;
  }
  return r;
}

// The audio bytes of a corpus stream as its manifest describes them (tags left out).
std::vector<uint8_t> audioBytes(const CorpusStream& s, const std::vector<uint8_t>& file) {
  const size_t end = file.size() - (s.id3v1 ? 128 : 0);
  return std::vector<uint8_t>(file.begin() + s.id3v2, file.begin() + end);
}

struct Audio {
  mp3::DecodedAudio a;
  Audio() { std::memset(&a, 0, sizeof a); }
  ~Audio() { std::free(a.pcm); }
  std::vector<int16_t> samples() const { return std::vector<int16_t>(a.pcm, a.pcm + a.sampleCount); }
};

void decode(const std::vector<uint8_t>& bytes, Audio* out, mp3::ProgressCallback progress = nullptr,
            void* context = nullptr) {
  mp3::DecoderState state;
  mp3::decodeBuffer(&state, bytes.data(), static_cast<int32_t>(bytes.size()), &out->a, progress,
                    context);
}

const CorpusStream& stream(const std::vector<CorpusStream>& corpus, const std::string& name) {
  for (const auto& s : corpus) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no corpus stream " + name);
}

// Layer II frames of random content.
std::vector<uint8_t> layer2Frames(int count, int sampleRateIndex, int mode, uint32_t seed,
                                  int layer = 2) {
  std::mt19937 rng(seed);
  FrameHeader h;
  h.version = kMpeg1;
  h.layer = layer;
  h.bitrateIndex = layer == 2 ? 10 : 12;  // 192 kbit/s for Layer II, 384 for Layer I
  h.sampleRateIndex = sampleRateIndex;
  h.mode = mode;
  std::vector<uint8_t> out;
  for (int i = 0; i < count; ++i) {
    Layer12Frame f = randomLayer12Frame(&rng, h);
    EXPECT_TRUE(writeLayer12Frame(f, &out));
  }
  return out;
}

std::vector<uint8_t> concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// ---- tags ----------------------------------------------------------------------------------

TEST(SkipTags, HeadAndTailTags) {
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
    uint32_t skippedHead;
    uint32_t left;
  };
  auto id3v2 = [](size_t total, std::array<uint8_t, 4> size) {
    std::vector<uint8_t> b(total, 0x55);
    std::memcpy(b.data(), "ID3\x04\x00\x00", 6);
    std::memcpy(b.data() + 6, size.data(), 4);
    return b;
  };
  auto withTail = [](size_t total, size_t tagAt, const char* id) {
    std::vector<uint8_t> b(total, 0x55);
    std::memcpy(b.data() + tagAt, id, std::strlen(id));
    return b;
  };
  std::vector<uint8_t> both = id3v2(300, {0, 0, 0, 20});
  std::memcpy(both.data() + 300 - 128, "TAG", 3);
  std::vector<uint8_t> extended = withTail(128 + 227 + 5, 5 + 227, "TAG");
  std::memcpy(extended.data() + 5, "TAG+", 4);
  std::vector<uint8_t> extendedNoRoom = withTail(128 + 227, 227, "TAG");
  std::memcpy(extendedNoRoom.data(), "TAG+", 4);
  const Case cases[] = {
      {"10 bytes starting with ID3 are not a tag", id3v2(10, {0, 0, 0, 0}), 0, 10},
      {"11 bytes are: an empty tag", id3v2(11, {0, 0, 0, 0}), 10, 1},
      {"size bytes 00 00 02 01 are 257 + 10", id3v2(300, {0, 0, 2, 1}), 267, 33},
      {"the top bit of each size byte is not counted", id3v2(300, {0x80, 0x80, 0x82, 0x81}), 267, 33},
      {"a tag that ends with the data leaves nothing", id3v2(267, {0, 0, 2, 1}), 267, 0},
      {"a tag longer than the data is not skipped", id3v2(266, {0, 0, 2, 1}), 0, 266},
      {"a huge size does not move past the end", id3v2(300, {0x7F, 0x7F, 0x7F, 0x7F}), 0, 300},
      {"129 bytes ending in a TAG block keep 1", withTail(129, 1, "TAG"), 0, 1},
      {"128 bytes that are a TAG block are not a tag", withTail(128, 0, "TAG"), 0, 128},
      {"TAG+ before TAG", extended, 0, 5},
      {"TAG+ only with more than 227 bytes left", extendedNoRoom, 0, 227},
      {"TAG+ without TAG is nothing", withTail(400, 400 - 128 - 227, "TAG+"), 0, 400},
      {"ID3v2 and ID3v1", both, 30, 300 - 30 - 128},
  };
  for (const auto& c : cases) {
    const uint8_t* p = c.bytes.data();
    uint32_t n = static_cast<uint32_t>(c.bytes.size());
    mp3::skipTags(&p, &n);
    EXPECT_EQ(p - c.bytes.data(), c.skippedHead) << c.what;
    EXPECT_EQ(n, c.left) << c.what;
  }
}

// APE tags (footer "APETAGEX" with version, size, item count and flags; a header like it when
// the flags say so) and Lyrics3v2 blocks ("LYRICSBEGIN" ... six digits "LYRICS200") at the end,
// in any order with ID3v1, each size checked against the data.
TEST(SkipTags, ApeAndLyrics3InAnyOrderWithId3v1) {
  using Bytes = std::vector<uint8_t>;
  auto le32 = [](Bytes* b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  // An APE tag of `items` item bytes; `size` overrides the size field of the footer.
  auto ape = [&](uint32_t version, bool header, size_t items, uint32_t flagsExtra = 0,
                 int64_t size = -1) {
    const uint32_t tagSize = size >= 0 ? static_cast<uint32_t>(size) : static_cast<uint32_t>(items + 32);
    auto block = [&](uint32_t flags) {
      Bytes b = {'A', 'P', 'E', 'T', 'A', 'G', 'E', 'X'};
      le32(&b, version);
      le32(&b, tagSize);
      le32(&b, 1);
      le32(&b, flags);
      b.resize(b.size() + 8, 0);
      return b;
    };
    Bytes out;
    if (header) out = block(0xA0000000u);
    out.resize(out.size() + items, 0x41);
    const Bytes footer = block((header ? 0x80000000u : 0) | flagsExtra);
    out.insert(out.end(), footer.begin(), footer.end());
    return out;
  };
  auto lyrics3 = [](size_t fields, const char* digits = nullptr) {
    Bytes b = {'L', 'Y', 'R', 'I', 'C', 'S', 'B', 'E', 'G', 'I', 'N'};
    b.resize(b.size() + fields, 0x42);
    char size[7];
    std::snprintf(size, sizeof size, "%06zu", b.size());
    const char* d = digits != nullptr ? digits : size;
    b.insert(b.end(), d, d + 6);
    const char* end = "LYRICS200";
    b.insert(b.end(), end, end + 9);
    return b;
  };
  Bytes id3v1(128, 0x20);
  std::memcpy(id3v1.data(), "TAG", 3);
  const Bytes audio(500, 0x55);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  Bytes headerWithoutMagic = ape(2000, true, 40);
  headerWithoutMagic[0] = 'X';

  struct Case {
    const char* what;
    Bytes bytes;
    mp3::StreamTags tags;  // id3v2, id3v1, ape, lyrics3
  };
  const Case cases[] = {
      {"APEv2 with a header", cat({audio, ape(2000, true, 40)}), {0, 0, 104, 0}},
      {"APEv2 footer only", cat({audio, ape(2000, false, 40)}), {0, 0, 72, 0}},
      {"APEv1", cat({audio, ape(1000, false, 40)}), {0, 0, 72, 0}},
      {"Lyrics3v2", cat({audio, lyrics3(30)}), {0, 0, 0, 56}},
      {"APEv2, ID3v1", cat({audio, ape(2000, true, 40), id3v1}), {0, 128, 104, 0}},
      {"ID3v1, APEv2", cat({audio, id3v1, ape(2000, true, 40)}), {0, 128, 104, 0}},
      {"Lyrics3v2, APEv2, ID3v1", cat({audio, lyrics3(30), ape(2000, true, 40), id3v1}), {0, 128, 104, 56}},
      {"APEv1, Lyrics3v2, ID3v1", cat({audio, ape(1000, false, 8), lyrics3(12), id3v1}), {0, 128, 40, 38}},
      {"two APE tags", cat({audio, ape(2000, true, 40), ape(2000, false, 0)}), {0, 0, 136, 0}},
      {"an APE size past the start", cat({Bytes(20, 0x55), ape(2000, false, 40, 0, 100)}), {0, 0, 0, 0}},
      {"an APE size below the footer", cat({audio, ape(2000, false, 40, 0, 31)}), {0, 0, 0, 0}},
      {"an APE header flagged but missing", cat({audio, ape(2000, false, 40, 0x80000000u)}), {0, 0, 0, 0}},
      {"an APE header without its name", cat({audio, headerWithoutMagic}), {0, 0, 0, 0}},
      {"an APE footer flagged as a header", cat({audio, ape(2000, false, 40, 0x20000000u)}), {0, 0, 0, 0}},
      {"an APE version of neither kind", cat({audio, ape(3000, false, 40)}), {0, 0, 0, 0}},
      {"a Lyrics3v2 size that is not digits", cat({audio, lyrics3(30, "00x056")}), {0, 0, 0, 0}},
      {"a Lyrics3v2 size past the start", cat({Bytes(10, 0x55), lyrics3(30, "000900")}), {0, 0, 0, 0}},
      {"a Lyrics3v2 size that misses LYRICSBEGIN", cat({audio, lyrics3(30, "000040")}), {0, 0, 0, 0}},
      {"junk between ID3v1 and APEv2 ends the peeling",
       cat({audio, ape(2000, true, 40), Bytes(1, 0x55), id3v1}), {0, 128, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    mp3::StreamTags t;
    mp3::measureTags(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()), &t);
    EXPECT_EQ(t.id3v2, c.tags.id3v2);
    EXPECT_EQ(t.id3v1, c.tags.id3v1);
    EXPECT_EQ(t.ape, c.tags.ape);
    EXPECT_EQ(t.lyrics3, c.tags.lyrics3);
    const uint8_t* p = c.bytes.data();
    uint32_t n = static_cast<uint32_t>(c.bytes.size());
    mp3::skipTags(&p, &n);
    EXPECT_EQ(n, c.bytes.size() - c.tags.id3v1 - c.tags.ape - c.tags.lyrics3);
  }
}

// ---- decoding a whole buffer ---------------------------------------------------------------

TEST(DecodeBuffer, CorpusStreamsEqualFrameByFrameDecoding) {
  const auto corpus = loadCorpus();
  int checked = 0;
  for (const auto& s : corpus) {
    SCOPED_TRACE(s.name);
    const auto file = readFile(s.path());
    const auto audio = audioBytes(s, file);
    const Loop want = decodeLoop(audio.data(), static_cast<int32_t>(audio.size()));
    Audio got;
    decode(file, &got);
    ASSERT_GT(want.frames, 0);
    EXPECT_EQ(got.a.sampleCount, static_cast<int32_t>(want.pcm.size()));
    EXPECT_TRUE(got.samples() == want.pcm);
    EXPECT_EQ(got.a.channels, s.channels);
    EXPECT_EQ(got.a.sampleRate, s.rate);
    EXPECT_EQ(got.a.layer, s.layer);
    EXPECT_EQ(got.a.averageKbps, want.kbpsSum / want.frames);
    EXPECT_EQ(got.a.status, mp3::kFrontOk);
    if (s.bitrate == "cbr") {
      EXPECT_EQ(got.a.averageKbps, s.kbps);
    }
    if (s.bitrate == "free") {
      EXPECT_EQ(got.a.averageKbps, 0);
    }
    ++checked;
  }
  EXPECT_GT(checked, 40);
}

TEST(DecodeBuffer, NothingToDecodeGivesAnEmptyResult) {
  std::vector<uint8_t> noise(5000);
  std::mt19937 rng(3);
  for (auto& b : noise) b = static_cast<uint8_t>(rng() & 0x7F);  // never a sync byte
  const std::vector<std::vector<uint8_t>> inputs = {{}, {0xFF, 0xFB, 0x90}, noise};
  for (const auto& in : inputs) {
    Audio got;
    got.a.sampleCount = 77;  // must be overwritten
    decode(in, &got);
    EXPECT_EQ(got.a.pcm, nullptr);
    EXPECT_EQ(got.a.sampleCount, 0);
    EXPECT_EQ(got.a.channels, 0);
    EXPECT_EQ(got.a.sampleRate, 0);
    EXPECT_EQ(got.a.layer, 0);
    EXPECT_EQ(got.a.averageKbps, 0);
  }
}

TEST(DecodeBuffer, SampleRateOrLayerChangeEndsTheDecode) {
  // Long enough runs for the synchroniser, which wants ten matching headers after a frame.
  const auto first = layer2Frames(15, 0, kStereo, 1);  // 44.1 kHz
  Audio alone;
  decode(first, &alone);
  ASSERT_EQ(alone.a.sampleCount, 15 * 2304);
  struct Case {
    const char* what;
    std::vector<uint8_t> rest;
  };
  const Case cases[] = {
      {"48 kHz follows", layer2Frames(15, 1, kStereo, 2)},
      {"Layer I follows", layer2Frames(15, 0, kStereo, 3, 1)},
  };
  for (const auto& c : cases) {
    Audio got;
    decode(concat(first, c.rest), &got);
    EXPECT_EQ(got.a.sampleRate, 44100) << c.what;
    EXPECT_EQ(got.a.layer, 2) << c.what;
    // The last frame before the change has no matching header after it; the synchroniser may
    // give it up, never more.
    EXPECT_GE(got.a.sampleCount, 14 * 2304) << c.what;
    EXPECT_LE(got.a.sampleCount, 15 * 2304) << c.what;
    EXPECT_TRUE(std::equal(got.a.pcm, got.a.pcm + got.a.sampleCount, alone.a.pcm)) << c.what;
  }
}

TEST(DecodeBuffer, ChannelChangeGoesOnAndReportsNoChannelCount) {
  const auto stereo = layer2Frames(12, 0, kStereo, 4);
  const auto mono = layer2Frames(12, 0, kSingleChannel, 5);
  Audio stereoAlone;
  decode(stereo, &stereoAlone);
  Audio got;
  decode(concat(stereo, mono), &got);
  EXPECT_EQ(got.a.channels, 0);
  EXPECT_EQ(got.a.sampleRate, 44100);
  EXPECT_EQ(got.a.sampleCount, 12 * 2304 + 12 * 1152);
  EXPECT_TRUE(std::equal(stereoAlone.a.pcm, stereoAlone.a.pcm + 12 * 2304, got.a.pcm));
  EXPECT_EQ(got.a.averageKbps, 192);
}

TEST(DecodeBuffer, FirstFramesWithoutTheirReservoirGiveNoSamples) {
  // Cut a Layer III stream at a frame whose main data begins in the frames before it.
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l3-m1-44100-stereo-cbr128-noinfo");
  const auto file = readFile(s.path());
  const auto frames = corpusFrames(s);
  size_t cut = 0;
  for (size_t i = 10; i < frames.size() && cut == 0; ++i) {
    const uint8_t* f = &file[frames[i].offset];
    const int mainDataBegin = (f[4] << 1) | (f[5] >> 7);  // first 9 bits of the side information
    if (mainDataBegin > 0) cut = static_cast<size_t>(frames[i].offset);
  }
  ASSERT_NE(cut, 0u);
  const std::vector<uint8_t> tail(file.begin() + static_cast<std::ptrdiff_t>(cut), file.end());
  const Loop want = decodeLoop(tail.data(), static_cast<int32_t>(tail.size()));
  ASSERT_GT(want.silentBeforeFirst, 0);
  Audio got;
  decode(tail, &got);
  EXPECT_EQ(got.a.sampleCount, static_cast<int32_t>(want.pcm.size()));
  EXPECT_TRUE(got.samples() == want.pcm);
  // Every genuine frame after the cut but the starved ones gives a whole frame of samples.
  size_t after = 0;
  for (const auto& f : frames) after += static_cast<size_t>(f.offset) >= cut;
  EXPECT_EQ(got.a.sampleCount, static_cast<int32_t>((after - want.silentBeforeFirst) * 2304));
}

TEST(DecodeBuffer, ProgressAfterEveryFrameButTheFirst) {
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l3-m1-44100-joint-abr160-tags");
  const auto file = readFile(s.path());
  struct Seen {
    std::vector<int32_t> positions;
    std::vector<int32_t> totals;
    int64_t samples = 0;
  } seen;
  auto progress = [](void* context, int32_t total, int32_t position, const mp3::FrameInfo* info) {
    Seen* into = static_cast<Seen*>(context);
    into->positions.push_back(position);
    into->totals.push_back(total);
    into->samples += 1152 * info->channels;  // MPEG-1 Layer III
  };
  Audio got;
  decode(file, &got, progress, &seen);
  const Loop want = [&] {
    const auto audio = audioBytes(s, file);
    return decodeLoop(audio.data(), static_cast<int32_t>(audio.size()));
  }();
  ASSERT_EQ(seen.positions.size(), static_cast<size_t>(want.frames - 1));
  for (size_t i = 1; i < seen.positions.size(); ++i) EXPECT_GT(seen.positions[i], seen.positions[i - 1]);
  for (int32_t t : seen.totals) EXPECT_EQ(t, static_cast<int32_t>(file.size()));
  // Both tags count as passed: the last frame leaves the position at the end of the file.
  EXPECT_EQ(seen.positions.back(), static_cast<int32_t>(file.size()));
  EXPECT_EQ(seen.samples + 2304, got.a.sampleCount);
}

TEST(DecodeBuffer, SampleBufferIsSizedOnceForAConstantBitrateStream) {
  const auto corpus = loadCorpus();
  static int allocations, growths;
  static size_t last;
  auto counting = [](void* block, size_t bytes) -> void* {
    if (block == nullptr) ++allocations;
    else if (bytes > last) ++growths;
    last = bytes;
    return std::realloc(block, bytes);
  };
  for (const char* name : {"l3-m1-44100-joint-cbr128", "l2-m1-44100-stereo-128",
                           "l3-m2-22050-joint-cbr64", "l3-m1-48000-mono-cbr64"}) {
    allocations = growths = 0;
    last = 0;
    const auto file = readFile(stream(corpus, name).path());
    const mp3::DecodeLimits limits = {mp3::kMaxDecodedSamples, counting};
    mp3::DecoderState state;
    Audio got;
    mp3::decodeBufferWithin(&state, file.data(), static_cast<int32_t>(file.size()), &got.a, nullptr,
                            nullptr, &limits);
    EXPECT_GT(got.a.sampleCount, 0) << name;
    EXPECT_EQ(allocations, 1) << name;
    EXPECT_EQ(growths, 0) << name;
    EXPECT_EQ(last, static_cast<size_t>(got.a.sampleCount) * 2) << name;  // trimmed to fit
  }
}

// The sample buffer follows the audio, not the file's length: a few frames in front of a long
// stretch of zeros (or anything else without frames) must not make the decoder ask for memory
// by the file's length. It starts from a modest estimate and doubles as samples arrive.
TEST(DecodeBuffer, SampleBufferGrowsWithTheAudioNotWithTheFileLength) {
  static std::vector<size_t> requests;
  auto counting = [](void* block, size_t bytes) -> void* {
    requests.push_back(bytes);
    return std::realloc(block, bytes);
  };
  const mp3::DecodeLimits limits = {mp3::kMaxDecodedSamples, counting};

  // 20 frames, then 16 MiB of zeros: about 0.5 s of audio in a file that would hold 7 minutes.
  const std::vector<uint8_t> frames = layer2Frames(20, 0, 0, 41);
  Audio alone;
  decode(frames, &alone);
  ASSERT_EQ(alone.a.sampleCount, 20 * 2304);
  const std::vector<uint8_t> padded = concat(frames, std::vector<uint8_t>(16 << 20, 0));
  requests.clear();
  mp3::DecoderState state;
  Audio got;
  mp3::decodeBufferWithin(&state, padded.data(), static_cast<int32_t>(padded.size()), &got.a, nullptr,
                          nullptr, &limits);
  ASSERT_EQ(got.a.status, mp3::kFrontOk);
  // The frame right before the zeros is dropped, as before any stretch without frames.
  ASSERT_GE(got.a.sampleCount, 19 * 2304);
  EXPECT_TRUE(std::equal(got.a.pcm, got.a.pcm + got.a.sampleCount, alone.a.pcm));
  ASSERT_FALSE(requests.empty());
  const size_t audioBytes = static_cast<size_t>(got.a.sampleCount) * 2;
  for (size_t r : requests) EXPECT_LE(r, mp3::kFirstSampleBufferBytes + 2 * audioBytes);

  // A stream longer than the first estimate: each enlargement at least doubles the buffer (few
  // of them, whatever the length), and the result is trimmed to fit.
  const auto corpus = loadCorpus();
  const auto once = readFile(stream(corpus, "l2-m1-44100-stereo-128").path());
  std::vector<uint8_t> repeated;
  for (int i = 0; i < 12; ++i) repeated = concat(repeated, once);
  Audio whole;
  decode(repeated, &whole);
  ASSERT_GT(static_cast<size_t>(whole.a.sampleCount) * 2, mp3::kFirstSampleBufferBytes);
  requests.clear();
  Audio grown;
  mp3::decodeBufferWithin(&state, repeated.data(), static_cast<int32_t>(repeated.size()), &grown.a,
                          nullptr, nullptr, &limits);
  EXPECT_TRUE(grown.samples() == whole.samples());
  ASSERT_GE(requests.size(), 3u);  // allocation, at least one enlargement, trim
  EXPECT_LE(requests.front(), mp3::kFirstSampleBufferBytes);
  for (size_t i = 1; i + 1 < requests.size(); ++i) EXPECT_GE(requests[i], 2 * requests[i - 1]);
  EXPECT_EQ(requests.back(), static_cast<size_t>(grown.a.sampleCount) * 2);
}

TEST(DecodeBuffer, FailedEnlargementKeepsWhatWasDecodedAndSaysSo) {
  // Junk in front makes the first estimate small, so the buffer has to grow.
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "junk-l3-m1-44100-joint-cbr128");
  const auto file = readFile(s.path());
  Audio whole;
  decode(file, &whole);
  ASSERT_EQ(whole.a.status, mp3::kFrontOk);

  static size_t grantedBytes;
  auto noGrowth = [](void* block, size_t bytes) -> void* {
    if (block != nullptr && bytes > grantedBytes) return nullptr;
    if (block == nullptr) grantedBytes = bytes;
    return std::realloc(block, bytes);
  };
  const mp3::DecodeLimits limits = {mp3::kMaxDecodedSamples, noGrowth};
  mp3::DecoderState state;
  Audio got;
  mp3::decodeBufferWithin(&state, file.data(), static_cast<int32_t>(file.size()), &got.a, nullptr,
                          nullptr, &limits);
  EXPECT_EQ(got.a.status, mp3::kFrontOutOfMemory);
  ASSERT_GT(got.a.sampleCount, 0);
  EXPECT_LT(got.a.sampleCount, whole.a.sampleCount);
  EXPECT_LE(static_cast<size_t>(got.a.sampleCount) * 2, grantedBytes);
  EXPECT_TRUE(std::equal(got.a.pcm, got.a.pcm + got.a.sampleCount, whole.a.pcm));
  EXPECT_EQ(got.a.sampleRate, 44100);
  EXPECT_EQ(got.a.channels, 2);

  auto none = [](void*, size_t) -> void* { return nullptr; };
  const mp3::DecodeLimits nothing = {mp3::kMaxDecodedSamples, none};
  Audio empty;
  mp3::decodeBufferWithin(&state, file.data(), static_cast<int32_t>(file.size()), &empty.a, nullptr,
                          nullptr, &nothing);
  EXPECT_EQ(empty.a.status, mp3::kFrontOutOfMemory);
  EXPECT_EQ(empty.a.pcm, nullptr);
  EXPECT_EQ(empty.a.sampleCount, 0);
}

TEST(DecodeBuffer, StopsAtTheSampleLimitWithWholeFrames) {
  const auto corpus = loadCorpus();
  const auto file = readFile(stream(corpus, "l2-m1-44100-stereo-128").path());
  Audio whole;
  decode(file, &whole);
  struct Case {
    int64_t limit;
    int32_t samples;
    int32_t status;
  };
  const Case cases[] = {
      {10000, 4 * 2304, mp3::kFrontSizeLimit},
      {4 * 2304, 4 * 2304, mp3::kFrontSizeLimit},
      {2000, 0, mp3::kFrontSizeLimit},
      {whole.a.sampleCount, whole.a.sampleCount, mp3::kFrontOk},
  };
  for (const auto& c : cases) {
    const mp3::DecodeLimits limits = {c.limit, std::realloc};
    mp3::DecoderState state;
    Audio got;
    mp3::decodeBufferWithin(&state, file.data(), static_cast<int32_t>(file.size()), &got.a, nullptr,
                            nullptr, &limits);
    EXPECT_EQ(got.a.sampleCount, c.samples) << c.limit;
    EXPECT_EQ(got.a.status, c.status) << c.limit;
    EXPECT_TRUE(std::equal(got.a.pcm, got.a.pcm + got.a.sampleCount, whole.a.pcm)) << c.limit;
  }
  // The default limit keeps every sample count in 32 bits and every WAVE size below 2^32.
  EXPECT_LE(mp3::kMaxDecodedSamples, INT32_MAX);
  EXPECT_LE(mp3::kMaxDecodedSamples * 2 + 36, int64_t{0xFFFFFFFF});
}

// ---- frame walks ---------------------------------------------------------------------------

struct Walked {
  int32_t offset;
  int32_t length;
  mp3::FrameInfo info;
  uint8_t header[4];
};

int32_t record(void* context, const uint8_t* frame, int32_t length, int32_t offset,
               const mp3::FrameInfo* info) {
  Walked w{offset, length, *info, {frame[0], frame[1], frame[2], frame[3]}};
  static_cast<std::vector<Walked>*>(context)->push_back(w);
  return 0;
}

TEST(ForEachFrame, FindsEveryFrameOfTheCorpusWhereItWasWritten) {
  int checked = 0;
  for (const auto& s : loadCorpus()) {
    // Streams with garbage lose the frames before short stretches of it (CorpusSyncTest).
    if (!s.clean()) continue;
    SCOPED_TRACE(s.name);
    const auto file = readFile(s.path());
    const auto frames = corpusFrames(s);
    std::vector<Walked> walked;
    EXPECT_EQ(mp3::forEachFrame(file.data(), static_cast<int32_t>(file.size()), record, &walked), 0);
    ASSERT_EQ(walked.size(), frames.size());
    EXPECT_EQ(walked.front().offset, s.id3v2);
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(walked[i].offset, frames[i].offset) << i;
      EXPECT_EQ(walked[i].length, frames[i].length) << i;
      EXPECT_EQ(walked[i].info.bytesConsumed, frames[i].length) << i;
      EXPECT_EQ(std::memcmp(walked[i].header, &file[frames[i].offset], 4), 0) << i;
      EXPECT_EQ(walked[i].info.sampleRate, s.rate) << i;
      EXPECT_EQ(walked[i].info.layer, s.layer) << i;
      EXPECT_EQ(walked[i].info.channels, s.channels) << i;
      if (s.bitrate == "cbr") {
        EXPECT_EQ(walked[i].info.bitrateKbps, s.kbps) << i;
      }
    }
    ++checked;
  }
  EXPECT_GT(checked, 25);
}

TEST(ForEachFrame, OffsetsCountTheTagInFront) {
  std::vector<uint8_t> tag(267, 0);
  std::memcpy(tag.data(), "ID3\x03\x00\x00\x00\x00\x02\x01", 10);
  const auto frames = layer2Frames(4, 0, kJointStereo, 6);
  const auto bytes = concat(tag, frames);
  std::vector<Walked> walked;
  mp3::forEachFrame(bytes.data(), static_cast<int32_t>(bytes.size()), record, &walked);
  ASSERT_EQ(walked.size(), 4u);
  const int32_t length = static_cast<int32_t>(frames.size() / 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(walked[i].offset, 267 + i * length);
    EXPECT_EQ(walked[i].info.channels, 2);
    EXPECT_EQ(walked[i].info.bitrateKbps, 192);
  }
}

TEST(ForEachFrame, TheVisitorStopsTheWalk) {
  const auto bytes = layer2Frames(6, 0, kSingleChannel, 7);
  struct Count {
    int visits = 0;
  } count;
  auto stopAtThird = [](void* context, const uint8_t*, int32_t, int32_t, const mp3::FrameInfo* info) {
    EXPECT_EQ(info->channels, 1);
    return ++static_cast<Count*>(context)->visits == 3 ? int32_t{42} : int32_t{0};
  };
  EXPECT_EQ(mp3::forEachFrame(bytes.data(), static_cast<int32_t>(bytes.size()), stopAtThird, &count), 42);
  EXPECT_EQ(count.visits, 3);
  EXPECT_EQ(mp3::forEachFrame(bytes.data(), static_cast<int32_t>(bytes.size()), nullptr, &count), 0);
  EXPECT_EQ(mp3::forEachFrame(bytes.data(), 0, stopAtThird, &count), 0);
  EXPECT_EQ(count.visits, 3);
}

// ---- files ---------------------------------------------------------------------------------

using Files = TempDir;

TEST_F(Files, MapFileMapsWholeFilesAndRefusesTheRest) {
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l3-m1-44100-joint-cbr128");
  const auto bytes = readFile(s.path());
  // A name in several scripts, with a character outside the Basic Multilingual Plane.
  const std::string name = path("Grüße 日本 \xF0\x9F\x8E\xB5.mp3");
  writeFile(name, bytes);
  mp3::MappedFile file;
  ASSERT_EQ(mp3::mapFile(name.c_str(), &file), 0);
  ASSERT_EQ(file.size, bytes.size());
  EXPECT_EQ(std::memcmp(file.view, bytes.data(), bytes.size()), 0);
  mp3::unmapFile(&file);
  EXPECT_EQ(file.view, nullptr);
  EXPECT_EQ(file.size, 0u);
  mp3::unmapFile(&file);  // a released record is harmless

  writeFile(path("empty.mp3"), {});
  ::mkdir(path("folder.mp3").c_str(), 0700);
  for (const std::string& bad : {path("missing.mp3"), path("empty.mp3"), path("folder.mp3"),
                                 std::string(), std::string("\xC3(bad utf-8")}) {
    file.view = reinterpret_cast<const uint8_t*>(1);
    file.size = 1;
    EXPECT_EQ(mp3::mapFile(bad.c_str(), &file), -1) << bad;
    EXPECT_EQ(file.view, nullptr);
    EXPECT_EQ(file.size, 0u);
  }
  EXPECT_EQ(mp3::mapFile(nullptr, &file), -1);

  // A FIFO without a writer and a device are refused at once: the open once waited for the
  // FIFO's writer. In a child process, which a minute's alarm ends should it block (the bound
  // only keeps a hang from stopping the run).
  ASSERT_EQ(::mkfifo(path("in.fifo").c_str(), 0600), 0);
  for (const std::string& device : {path("in.fifo"), std::string("/dev/zero")}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::alarm(60);
      mp3::MappedFile mapped;
      ::_exit(mp3::mapFile(device.c_str(), &mapped) == -1 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << device << " status " << status;
  }
}

TEST_F(Files, InputsOf2GiBAndMoreAreRefusedNotWrapped) {
  // Sparse files: nothing is written but their size.
  struct Case {
    int64_t size;
    int32_t result;
  };
  const Case cases[] = {
      {int64_t{0x7FFFFFFF}, 0},
      {int64_t{0x80000000}, mp3::kFrontTooLarge},
      {int64_t{0x100000001}, mp3::kFrontTooLarge},  // its low 32 bits say 1 byte
  };
  for (const auto& c : cases) {
    const std::string name = path("big.mp3");
    const int fd = ::open(name.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, c.size), 0);
    ::close(fd);
    mp3::MappedFile file;
    EXPECT_EQ(mp3::mapFile(name.c_str(), &file), c.result) << c.size;
    if (c.result == 0) {
      EXPECT_EQ(file.size, static_cast<uint32_t>(c.size));
      mp3::unmapFile(&file);
    } else {
      EXPECT_EQ(file.view, nullptr);
      mp3::DecoderState state;
      Audio got;
      EXPECT_EQ(mp3::decodeFile(&state, name.c_str(), &got.a, nullptr, nullptr), mp3::kFrontTooLarge);
      EXPECT_EQ(got.a.sampleCount, 0);
      std::vector<Walked> walked;
      EXPECT_EQ(mp3::forEachFrameInFile(name.c_str(), record, &walked), mp3::kFrontTooLarge);
      mp3::DecodeStream handle;
      EXPECT_EQ(mp3::openStreamOnFile(&handle, name.c_str(), 1), mp3::kFrontTooLarge);
    }
    ::unlink(name.c_str());
  }
}

TEST_F(Files, DecodeFileEqualsDecodeBufferAndFailsWithoutSamples) {
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l2-m2-24000-stereo-160-id3v2");
  const auto bytes = readFile(s.path());
  Audio fromBuffer;
  decode(bytes, &fromBuffer);
  mp3::DecoderState state;
  Audio fromFile;
  EXPECT_EQ(mp3::decodeFile(&state, s.path().c_str(), &fromFile.a, nullptr, nullptr), 0);
  EXPECT_EQ(fromFile.a.sampleCount, fromBuffer.a.sampleCount);
  EXPECT_TRUE(fromFile.samples() == fromBuffer.samples());
  EXPECT_EQ(fromFile.a.averageKbps, 160);

  std::vector<uint8_t> noAudio(4000, 0x20);
  writeFile(path("text.mp3"), noAudio);
  for (const std::string& name : {path("text.mp3"), path("missing.mp3")}) {
    Audio none;
    EXPECT_EQ(mp3::decodeFile(&state, name.c_str(), &none.a, nullptr, nullptr), -1) << name;
    EXPECT_EQ(none.a.pcm, nullptr);
    EXPECT_EQ(none.a.sampleCount, 0);
    EXPECT_EQ(none.a.sampleRate, 0);
  }
}

TEST_F(Files, ForEachFrameInFileWalksTheMappedFile) {
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l3-m1-48000-dual-cbr160-id3v2");
  const auto bytes = readFile(s.path());
  std::vector<Walked> fromBuffer, fromFile;
  mp3::forEachFrame(bytes.data(), static_cast<int32_t>(bytes.size()), record, &fromBuffer);
  EXPECT_EQ(mp3::forEachFrameInFile(s.path().c_str(), record, &fromFile), 0);
  ASSERT_EQ(fromFile.size(), fromBuffer.size());
  ASSERT_FALSE(fromFile.empty());
  for (size_t i = 0; i < fromFile.size(); ++i) EXPECT_EQ(fromFile[i].offset, fromBuffer[i].offset);
  EXPECT_EQ(mp3::forEachFrameInFile(path("missing.mp3").c_str(), record, &fromFile), -1);
}

// An input that another program cuts short while it is decoded (here from the progress callback,
// after the first frames): the decode goes on over the bytes the file held when it began, and the
// process lives on (a mapped file that shrank would fault with SIGBUS on its next page).
TEST_F(Files, InputCutShortDuringTheDecodeStillDecodesWhole) {
  const auto corpus = loadCorpus();
  const auto bytes = readFile(stream(corpus, "l3-m1-44100-joint-cbr128").path());
  ASSERT_GT(bytes.size(), 16384u);  // pages past the cut
  Audio whole;
  decode(bytes, &whole);
  const std::vector<int16_t> want = whole.samples();
  const std::string input = path("cut.mp3");
  const std::string output = path("cut.raw");
  struct Cut {
    const char* name;
    int frames;
  };
  auto cutAfterTwoFrames = [](void* context, int32_t, int32_t, const mp3::FrameInfo*) {
    Cut* cut = static_cast<Cut*>(context);
    if (++cut->frames == 2 && ::truncate(cut->name, 0) != 0) _exit(3);
  };
  auto child = [&] {
    Cut cut = {input.c_str(), 0};
    std::FILE* out = std::fopen(output.c_str(), "wb");
    if (out == nullptr) _exit(2);
    const mp3::DecodeToFileResult result =
        mp3::decodeToFile(input.c_str(), nullptr, 0, out, 0, cutAfterTwoFrames, &cut);
    std::fclose(out);
    const std::vector<uint8_t> written = readFile(output);
    const bool same = result == mp3::kDecodeDone && cut.frames > 2 &&
                      written.size() == 2 * want.size() &&
                      std::memcmp(written.data(), want.data(), written.size()) == 0;
    _exit(same ? 0 : 4);
  };
  writeFile(input, bytes);
  EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(readFile(input).size(), 0u);  // the child did cut it
}

// Streams whose seek and read say different things, to reach readWholeFile's failures.
struct FakeFile {
  int64_t claimed;  // size that seeking to the end reports; -1: seeking fails
  int64_t real;     // bytes reads deliver
  int64_t pos = 0;
};

std::FILE* fakeStream(FakeFile* fake) {
  cookie_io_functions_t io = {};
  io.read = [](void* c, char* buf, size_t size) -> ssize_t {
    FakeFile* f = static_cast<FakeFile*>(c);
    const int64_t n = std::min<int64_t>(static_cast<int64_t>(size), std::max<int64_t>(f->real - f->pos, 0));
    std::memset(buf, 0x11, static_cast<size_t>(n));
    f->pos += n;
    return static_cast<ssize_t>(n);
  };
  io.seek = [](void* c, off64_t* offset, int whence) -> int {
    FakeFile* f = static_cast<FakeFile*>(c);
    if (f->claimed < 0) return -1;
    f->pos = whence == SEEK_END ? f->claimed + *offset : whence == SEEK_SET ? *offset : f->pos + *offset;
    *offset = f->pos;
    return 0;
  };
  return fopencookie(fake, "rb", io);
}

TEST_F(Files, ReadWholeFile) {
  std::vector<uint8_t> bytes(100000);
  std::mt19937 rng(8);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  writeFile(path("data"), bytes);
  std::FILE* f = std::fopen(path("data").c_str(), "rb");
  ASSERT_NE(f, nullptr);
  std::fgetc(f);  // read from the start wherever the stream stands
  int32_t length = -5;
  int32_t status = -5;
  uint8_t* got = mp3::readWholeFile(f, &length, &status);
  std::fclose(f);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(status, 0);
  ASSERT_EQ(length, 100000);
  EXPECT_EQ(std::memcmp(got, bytes.data(), bytes.size()), 0);
  std::free(got);

  writeFile(path("empty"), {});
  f = std::fopen(path("empty").c_str(), "rb");
  got = mp3::readWholeFile(f, &length, nullptr);
  std::fclose(f);
  EXPECT_NE(got, nullptr);
  EXPECT_EQ(length, 0);
  std::free(got);

  EXPECT_EQ(mp3::readWholeFile(nullptr, &length, &status), nullptr);
  EXPECT_EQ(length, 0);
  EXPECT_EQ(status, -1);

  struct Case {
    FakeFile fake;
    int32_t status;
    int32_t length;
  };
  Case cases[] = {
      {{100, 50}, mp3::kFrontShortRead, 100},  // the file shrank while being read
      {{-1, 50}, -1, 0},                       // cannot be sought
      {{int64_t{3} << 30, 10}, mp3::kFrontTooLarge, 0},
  };
  for (auto& c : cases) {
    std::FILE* fake = fakeStream(&c.fake);
    ASSERT_NE(fake, nullptr);
    length = -5;
    EXPECT_EQ(mp3::readWholeFile(fake, &length, &status), nullptr);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(length, c.length);
    std::fclose(fake);
  }
}

// ---- stream handles ------------------------------------------------------------------------

bool allZero(const mp3::DecodeStream& s) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(&s);
  return std::all_of(p, p + sizeof s, [](uint8_t b) { return b == 0; });
}

TEST_F(Files, StreamHandles) {
  const auto corpus = loadCorpus();
  const auto& s = stream(corpus, "l3-m2-22050-joint-cbr64");
  const auto bytes = readFile(s.path());
  mp3::DecodeStream handle;
  std::memset(&handle, 0xAB, sizeof handle);

  // On a heap buffer: the handle owns it and frees it (a leak or double free shows under the
  // sanitizers).
  uint8_t* heap = static_cast<uint8_t*>(std::malloc(bytes.size()));
  std::memcpy(heap, bytes.data(), bytes.size());
  EXPECT_EQ(mp3::openStreamOnBuffer(&handle, heap, static_cast<int32_t>(bytes.size()), 7), 0);
  EXPECT_EQ(handle.source, heap);
  EXPECT_EQ(handle.sourceLength, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(handle.userValue, 7);
  EXPECT_EQ(handle.isMapped, 0);
  EXPECT_NE(handle.state.lastHeader[0], 0xFF);  // the first frame re-synchronises
  EXPECT_EQ(handle.state.reservoirSize, 0);     // the rest is zero
  Audio viaBuffer;
  mp3::decodeBuffer(&handle.state, handle.source, handle.sourceLength, &viaBuffer.a, nullptr, nullptr);
  mp3::closeStream(&handle);
  EXPECT_TRUE(allZero(handle));

  // On a file: mapped, the same bytes.
  std::memset(&handle, 0xAB, sizeof handle);
  EXPECT_EQ(mp3::openStreamOnFile(&handle, s.path().c_str(), -3), 0);
  EXPECT_EQ(handle.isMapped, 1);
  EXPECT_EQ(handle.userValue, -3);
  ASSERT_EQ(handle.sourceLength, static_cast<int32_t>(bytes.size()));
  EXPECT_EQ(std::memcmp(handle.source, bytes.data(), bytes.size()), 0);
  Audio viaFile;
  mp3::decodeBuffer(&handle.state, handle.source, handle.sourceLength, &viaFile.a, nullptr, nullptr);
  EXPECT_GT(viaFile.a.sampleCount, 0);
  EXPECT_TRUE(viaFile.samples() == viaBuffer.samples());
  mp3::closeStream(&handle);
  EXPECT_TRUE(allZero(handle));
  mp3::closeStream(&handle);  // a zero handle releases nothing

  std::memset(&handle, 0xAB, sizeof handle);
  EXPECT_EQ(mp3::openStreamOnFile(&handle, path("missing.mp3").c_str(), 5), -1);
  EXPECT_TRUE(allZero(handle));
}

// ---- text, samples, headers ----------------------------------------------------------------

TEST(Paths, ConversionsBothWays) {
  const std::string utf8 = "/tmp/a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x8E\xB5z";  // é 日 🎵
  const std::u16string utf16 = u"/tmp/a\u00E9\u65E5\U0001F3B5z";
  char16_t wide[32];
  ASSERT_EQ(mp3::narrowPathToWide(wide, utf8.c_str(), 32, 0), wide);
  EXPECT_EQ(std::u16string(wide), utf16);
  char narrow[32];
  ASSERT_EQ(mp3::widePathToNarrow(narrow, utf16.c_str(), 32, 0), narrow);
  EXPECT_EQ(std::string(narrow), utf8);

  // Exactly enough room, then one unit or byte short.
  const int32_t units = static_cast<int32_t>(utf16.size()) + 1;
  const int32_t bytes = static_cast<int32_t>(utf8.size()) + 1;
  EXPECT_NE(mp3::narrowPathToWide(wide, utf8.c_str(), units, 0), nullptr);
  EXPECT_NE(mp3::widePathToNarrow(narrow, utf16.c_str(), bytes, 0), nullptr);
  wide[0] = u'x';
  narrow[0] = 'x';
  EXPECT_EQ(mp3::narrowPathToWide(wide, utf8.c_str(), units - 1, 0), nullptr);
  EXPECT_EQ(mp3::widePathToNarrow(narrow, utf16.c_str(), bytes - 1, 0), nullptr);
  EXPECT_EQ(wide[0], 0);  // the destination starts with a terminator whatever happens
  EXPECT_EQ(narrow[0], 0);

  const char16_t unpaired[] = {u'a', 0xD83C, u'b', 0};
  EXPECT_EQ(mp3::widePathToNarrow(narrow, unpaired, 32, 0), nullptr);
  EXPECT_EQ(mp3::narrowPathToWide(wide, "\xFF\xFE", 32, 0), nullptr);
  EXPECT_EQ(mp3::narrowPathToWide(nullptr, "a", 32, 0), nullptr);
  EXPECT_EQ(mp3::narrowPathToWide(wide, nullptr, 32, 0), nullptr);
  EXPECT_EQ(mp3::widePathToNarrow(nullptr, u"a", 32, 0), nullptr);
  EXPECT_EQ(mp3::widePathToNarrow(narrow, nullptr, 32, 0), nullptr);
  EXPECT_EQ(mp3::widePathToNarrow(narrow, u"a", 0, 0), nullptr);
  EXPECT_EQ(mp3::narrowPathToWide(wide, "a", 32, 65001), nullptr);  // only the system's text
}

TEST(Samples, ReadLe16AtAnyAlignment) {
  const uint8_t bytes[] = {0x00, 0x34, 0x12, 0xFF, 0x7F, 0x00, 0x80, 0xFF, 0xFF};
  EXPECT_EQ(mp3::readLe16(bytes + 1), 0x1234);
  EXPECT_EQ(mp3::readLe16(bytes + 3), 32767);
  EXPECT_EQ(mp3::readLe16(bytes + 5), -32768);
  EXPECT_EQ(mp3::readLe16(bytes + 7), -1);
}

TEST(WaveHeader, FieldsAndByteLayout) {
  uint8_t got[44];
  mp3::waveHeaderBytes(mp3::fillWaveHeader(44100, 2, 16, 1000), got);
  const uint8_t want[44] = {'R', 'I', 'F', 'F', 0x0C, 0x04, 0, 0, 'W', 'A', 'V', 'E',
                            'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0,
                            0x44, 0xAC, 0, 0, 0x10, 0xB1, 0x02, 0, 4, 0, 16, 0,
                            'd', 'a', 't', 'a', 0xE8, 0x03, 0, 0};
  EXPECT_EQ(std::memcmp(got, want, 44), 0);
  const mp3::WaveHeader mono = mp3::fillWaveHeader(8000, 1, 8, 0);
  EXPECT_EQ(mono.riffSize, 36u);
  EXPECT_EQ(mono.byteRate, 8000u);
  EXPECT_EQ(mono.blockAlign, 1);
  EXPECT_EQ(mono.bitsPerSample, 8);
  const mp3::WaveHeader largest = mp3::fillWaveHeader(48000, 2, 16, 0xFFFFFFFFu - 36);
  EXPECT_EQ(largest.riffSize, 0xFFFFFFFFu);
}

TEST(WaveHeader, OutputKindFromTheName) {
  struct Case {
    const char* name;
    bool wave;
  };
  const Case cases[] = {
      {"out.wav", true},       {"out.wave", true},   {"dir.wav/out", true},
      {"/a/b/c.wav", true},    {"out.WAV", false},   {"out.pcm", false},
      {"out.", false},         {"out", false},       {"out.wa", false},
      {".wav", true},          {"a.wav.raw", false}, {nullptr, false},
  };
  for (const auto& c : cases) EXPECT_EQ(mp3::outputIsWave(c.name), c.wave) << (c.name ? c.name : "null");
}

}  // namespace
