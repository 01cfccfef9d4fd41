// SPDX-License-Identifier: MIT OR Apache-2.0
// Robustness properties of the decoder over real and synthetic streams: cut streams decode the
// start of what the whole stream decodes, damage stays local, and junk between frames is
// stepped over. Run in the normal and the sanitizer builds, where any read or write outside a
// buffer ends the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/header.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_writer.h"

using namespace testsupport;

namespace {

// ---- streams -------------------------------------------------------------------------------

struct Frame {
  int64_t offset;
  int32_t length;
};

struct Stream {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<Frame> frames;  // every genuine frame, in order
  int layer = 3;
  bool freeFormat = false;
  int32_t longestFrame = 0;
};

Stream corpusStream(const std::string& name) {
  for (const CorpusStream& c : loadCorpus()) {
    if (c.name != name) continue;
    Stream s;
    s.name = name;
    s.bytes = readFile(c.path());
    for (const CorpusFrame& f : corpusFrames(c)) s.frames.push_back({f.offset, f.length});
    s.layer = c.layer;
    s.freeFormat = c.bitrate == "free";
    for (const Frame& f : s.frames) s.longestFrame = std::max(s.longestFrame, f.length);
    return s;
  }
  ADD_FAILURE() << "no corpus stream " << name;
  return {};
}

// Layer I, which no encoder of the corpus makes: frames of legal codes from the writer.
Stream layer1Stream(int version, int mode, int bitrateIndex, bool crc, int frames) {
  std::mt19937 rng(static_cast<uint32_t>(version * 100 + mode * 10 + bitrateIndex));
  FrameHeader h;
  h.version = version;
  h.layer = 1;
  h.mode = mode;
  h.modeExtension = 2;
  h.crc = crc;
  h.bitrateIndex = bitrateIndex;
  h.sampleRateIndex = 0;
  Stream s;
  s.name = "layer1-v" + std::to_string(version) + "-mode" + std::to_string(mode);
  s.layer = 1;
  for (int i = 0; i < frames; ++i) {
    h.padding = i % 3 == 1;
    const size_t before = s.bytes.size();
    EXPECT_TRUE(writeLayer12Frame(randomLayer12Frame(&rng, h), &s.bytes));
    s.frames.push_back({static_cast<int64_t>(before), static_cast<int32_t>(s.bytes.size() - before)});
    s.longestFrame = std::max(s.longestFrame, s.frames.back().length);
  }
  return s;
}

// The first `count` frames of a stream as a stream of their own (the bytes up to the end of the
// last one, tags in front included).
Stream firstFrames(const Stream& s, size_t count) {
  Stream t = s;
  count = std::min(count, s.frames.size());
  t.frames.resize(count);
  const Frame& last = t.frames.back();
  t.bytes.resize(static_cast<size_t>(last.offset + last.length));
  return t;
}

// ---- decoding ------------------------------------------------------------------------------

// The whole-stream decode of the front end.
std::vector<int16_t> decodeWhole(const std::vector<uint8_t>& bytes) {
  mp3::DecoderState state;
  mp3::DecodedAudio audio;
  mp3::decodeBuffer(&state, bytes.data(), static_cast<int32_t>(bytes.size()), &audio, nullptr,
                    nullptr);
  std::vector<int16_t> pcm(audio.pcm, audio.pcm + audio.sampleCount);
  std::free(audio.pcm);
  return pcm;
}

// Frame-by-frame decode, as the front end drives decodeFrame: the PCM of each decoded frame by
// the offset of its header.
struct DecodedFrame {
  int64_t offset;   // first header byte
  int32_t length;   // with padding
  int32_t channels;
  int32_t samples;  // per channel
  int64_t pcmIndex;
};

struct FrameDecode {
  std::vector<DecodedFrame> frames;
  std::vector<int16_t> pcm;
  std::map<int64_t, size_t> byOffset;  // index into frames
};

FrameDecode decodeFrames(const std::vector<uint8_t>& bytes) {
  FrameDecode d;
  mp3::DecoderState state;
  std::memset(&state, 0, sizeof state);
  mp3::decoderReset(&state);
  int16_t pcm[2 * 1152];
  size_t pos = 0;
  while (pos < bytes.size()) {
    mp3::FrameInfo info{};
    const int32_t n = mp3::decodeFrame(&state, bytes.data() + pos,
                                       static_cast<int32_t>(bytes.size() - pos), pcm, &info);
    if (info.bytesConsumed <= 0) break;
    if (n > 0) {
      const uint8_t* h = state.lastHeader;
      const int32_t length = mp3::headerFrameLength(h, state.freeFormatSize) + mp3::headerPadding(h);
      const DecodedFrame f = {static_cast<int64_t>(pos) + info.bytesConsumed - length, length,
                              info.channels, n, static_cast<int64_t>(d.pcm.size())};
      d.byOffset[f.offset] = d.frames.size();
      d.frames.push_back(f);
      d.pcm.insert(d.pcm.end(), pcm, pcm + n * info.channels);
    }
    pos += static_cast<size_t>(info.bytesConsumed);
  }
  return d;
}

std::vector<int16_t> framePcm(const FrameDecode& d, size_t index) {
  const DecodedFrame& f = d.frames[index];
  const auto first = d.pcm.begin() + f.pcmIndex;
  return std::vector<int16_t>(first, first + int64_t{f.samples} * f.channels);
}

// Samples of the whole decode that come from frames 0..last (-1: none).
std::vector<int64_t> pcmEnds(const Stream& s, const FrameDecode& whole) {
  std::vector<int64_t> ends;
  int64_t end = 0;
  for (const Frame& f : s.frames) {
    auto it = whole.byOffset.find(f.offset);
    if (it != whole.byOffset.end()) {
      const DecodedFrame& o = whole.frames[it->second];
      end = o.pcmIndex + int64_t{o.samples} * o.channels;
    }
    ends.push_back(end);
  }
  return ends;
}

// ---- prefixes ------------------------------------------------------------------------------

// A stream cut after n bytes decodes exactly the samples of its complete frames, in the order
// and with the values of the whole decode: the last complete frame is confirmed by the next
// frame's header, or, when 1 to 3 bytes of it are left, by the end of the data after the frames
// before it. A first frame followed by 1 to 3 bytes has neither a following header nor the
// exact fit that a search accepts alone, and is dropped. A free-format stream needs two frames
// and the next header before its frame length can be found; before that nothing decodes.
void checkPrefixes(const Stream& s, size_t frameCount, uint32_t seed) {
  SCOPED_TRACE(s.name);
  const Stream part = firstFrames(s, frameCount + 2);
  const FrameDecode whole = decodeFrames(s.bytes);
  ASSERT_EQ(decodeWhole(s.bytes), whole.pcm) << "front end and frame loop differ";
  const std::vector<int64_t> ends = pcmEnds(part, whole);
  ASSERT_GT(ends.back(), 0);

  std::vector<size_t> cuts;
  for (size_t n = 1; n <= 8; ++n) cuts.push_back(n);
  for (size_t k = 0; k < frameCount && k < part.frames.size(); ++k) {
    const size_t end = static_cast<size_t>(part.frames[k].offset + part.frames[k].length);
    for (size_t d : {0, 1, 2, 3, 4, 5}) cuts.push_back(end + d);
    cuts.push_back(end - static_cast<size_t>(part.frames[k].length) / 2);
  }
  std::mt19937 rng(seed);
  const size_t last = static_cast<size_t>(part.frames[frameCount - 1].offset +
                                          part.frames[frameCount - 1].length);
  for (int i = 0; i < 60; ++i) cuts.push_back(std::uniform_int_distribution<size_t>(1, last)(rng));

  for (size_t n : cuts) {
    SCOPED_TRACE("cut after " + std::to_string(n) + " bytes");
    std::vector<uint8_t> prefix(s.bytes.begin(), s.bytes.begin() + static_cast<long>(n));
    // The last complete frame and what follows it.
    int complete = -1;
    while (complete + 1 < static_cast<int>(part.frames.size()) &&
           part.frames[complete + 1].offset + part.frames[complete + 1].length <= int64_t(n)) {
      ++complete;
    }
    const int64_t tail = complete < 0 ? int64_t(n) - part.frames[0].offset
                                      : int64_t(n) - (part.frames[complete].offset +
                                                      part.frames[complete].length);
    int kept = complete;
    if (complete == 0 && tail >= 1 && tail <= 3) kept = -1;
    if (s.freeFormat) {
      const int64_t first = part.frames[0].length;
      const int64_t start = part.frames[0].offset;
      const bool found = int64_t(n) - start >= first + part.frames[1].length + 4 &&
                         2 * first < int64_t(n) - start - 4;
      if (!found) kept = -1;
    }
    const int64_t expected = kept < 0 ? 0 : ends[static_cast<size_t>(kept)];
    const std::vector<int16_t> got = decodeWhole(prefix);
    ASSERT_EQ(int64_t(got.size()), expected);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), whole.pcm.begin()));
  }
}

// A stream of the corpus by name, or a Layer I stream of the writer.
Stream namedStream(const std::string& name) {
  if (name == "layer1-m1-joint-crc") return layer1Stream(kMpeg1, kJointStereo, 12, true, 48);
  if (name == "layer1-m1-stereo") return layer1Stream(kMpeg1, kStereo, 10, false, 48);
  if (name == "layer1-m2-mono") return layer1Stream(kMpeg2, kSingleChannel, 8, false, 48);
  return corpusStream(name);
}

std::string caseName(const testing::TestParamInfo<const char*>& info) {
  std::string name = info.param;
  for (char& c : name) {
    if (c == '-' || c == '.') c = '_';
  }
  return name;
}

uint32_t seedOf(const std::string& name) {
  uint32_t seed = 2166136261u;
  for (char c : name) seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
  return seed;
}

class EveryPrefix : public testing::TestWithParam<const char*> {};

TEST_P(EveryPrefix, DecodesTheStartOfTheWholeStream) {
  checkPrefixes(namedStream(GetParam()), 24, seedOf(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Robustness, EveryPrefix,
                         testing::Values("l3-m1-44100-joint-cbr128", "l3-m1-48000-stereo-vbr5-crc",
                                         "l3-m2-22050-joint-cbr64", "l3-m25-8000-mono-cbr16",
                                         "l3-m1-44100-joint-free200",
                                         "l3-m1-48000-dual-cbr160-id3v2",
                                         "l2-m1-44100-joint-192-pad", "l2-m2-24000-mono-32-crc",
                                         "l2-m1-32000-joint-free200", "layer1-m1-joint-crc",
                                         "layer1-m2-mono"),
                         caseName);

// ---- damage --------------------------------------------------------------------------------

// The stream's first frame is trusted only after the ten headers that follow it: damage within
// them moves the start of decoding to the first frame after the damage. Damage is made after
// them.
constexpr int kFirstRun = 12;

// How far from damage a frame must start to decode exactly as before: Layer III main data may
// begin 511 bytes before its frame, and the synthesis history and the transform's overlap reach
// into the following frames; three of the stream's longest frames more cover both.
int64_t reach(const Stream& s) { return (s.layer == 3 ? 511 : 0) + 3 * int64_t{s.longestFrame}; }

// Compares a damaged stream's frame decode with the clean one's: frames whose next header lies
// before the damage, and frames that start `reach` bytes after it, decode exactly as before.
// `shift` is where a frame of the clean stream lies in the damaged one beyond the damage.
void checkLocal(const Stream& s, const FrameDecode& clean, const FrameDecode& hurt,
                int64_t damageBegin, int64_t damageEnd, int64_t shift) {
  // Nothing is decoded twice or overlapping, whatever the bytes.
  int64_t next = 0;
  for (const DecodedFrame& f : hurt.frames) {
    ASSERT_GE(f.offset, next);
    ASSERT_TRUE(f.samples == 384 || f.samples == 576 || f.samples == 1152);
    next = f.offset + f.length;
  }
  for (const Frame& f : s.frames) {
    const bool before = f.offset + f.length + 4 <= damageBegin;
    const bool after = f.offset + shift >= damageEnd + reach(s);
    if (!before && !after) continue;
    auto original = clean.byOffset.find(f.offset);
    if (original == clean.byOffset.end()) continue;  // not decoded in the clean stream either
    auto now = hurt.byOffset.find(f.offset + (after ? shift : 0));
    if (now == hurt.byOffset.end()) {
      std::string seen;
      for (const DecodedFrame& h : hurt.frames) {
        seen += " " + std::to_string(h.offset) + "/" + std::to_string(h.length);
      }
      FAIL() << "frame at " << f.offset << " lost (damage " << damageBegin << ".." << damageEnd
             << "); decoded frames (offset/length):" << seen;
    }
    ASSERT_EQ(framePcm(hurt, now->second), framePcm(clean, original->second))
        << "frame at " << f.offset << " changed (damage " << damageBegin << ".." << damageEnd
        << ")";
  }
}

std::vector<uint8_t> randomBytes(std::mt19937* rng, size_t count, bool allowFF) {
  std::vector<uint8_t> bytes(count);
  for (uint8_t& b : bytes) {
    b = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, allowFF ? 255 : 254)(*rng));
  }
  return bytes;
}

void checkDamage(const Stream& full, uint32_t seed) {
  SCOPED_TRACE(full.name);
  const Stream s = firstFrames(full, 48);
  const FrameDecode clean = decodeFrames(s.bytes);
  std::mt19937 rng(seed);
  const int64_t from = s.frames[kFirstRun].offset;
  const int64_t to = s.frames[s.frames.size() - 1].offset;
  for (int trial = 0; trial < 60; ++trial) {
    std::vector<uint8_t> damaged = s.bytes;
    int64_t at = std::uniform_int_distribution<int64_t>(from, to - 1)(rng);
    int64_t end = at + 1;
    std::string what;
    switch (trial % 6) {
      case 0:  // one bit
        damaged[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1 << (trial / 6 % 8));
        what = "bit flip";
        break;
      case 1: {  // a few bits close together
        end = std::min<int64_t>(at + 16, to);
        for (int i = 0; i < 5; ++i) {
          const int64_t p = std::uniform_int_distribution<int64_t>(at, end - 1)(rng);
          damaged[static_cast<size_t>(p)] ^= static_cast<uint8_t>(1 << (i + trial) % 8);
        }
        what = "bit flips";
        break;
      }
      case 2: {  // a header's sync, version, layer or rate bits
        const Frame& f = s.frames[static_cast<size_t>(
            std::uniform_int_distribution<int>(kFirstRun, static_cast<int>(s.frames.size()) - 2)(rng))];
        at = f.offset + std::uniform_int_distribution<int>(0, 3)(rng);
        end = at + 1;
        damaged[static_cast<size_t>(at)] ^= static_cast<uint8_t>(1 << (trial / 6 % 8));
        what = "header bit flip";
        break;
      }
      case 3: {  // random bytes
        const std::vector<uint8_t> run = randomBytes(&rng, 1 + rng() % 300, true);
        end = std::min<int64_t>(at + int64_t(run.size()), int64_t(damaged.size()));
        std::copy(run.begin(), run.begin() + (end - at), damaged.begin() + at);
        what = "random run";
        break;
      }
      case 4:  // zeros
        end = std::min<int64_t>(at + 1 + rng() % 600, int64_t(damaged.size()));
        std::fill(damaged.begin() + at, damaged.begin() + end, 0);
        what = "zero run";
        break;
      case 5:  // 0xFF, sync bits everywhere
        end = std::min<int64_t>(at + 1 + rng() % 300, int64_t(damaged.size()));
        std::fill(damaged.begin() + at, damaged.begin() + end, 0xFF);
        what = "0xFF run";
        break;
    }
    SCOPED_TRACE(what + " at " + std::to_string(at) + ".." + std::to_string(end));
    checkLocal(s, clean, decodeFrames(damaged), at, end, 0);
    // The front end over the same bytes: no fault, and no more samples than frames allow.
    const std::vector<int16_t> pcm = decodeWhole(damaged);
    EXPECT_LE(pcm.size(), s.frames.size() * 2304);
  }
}

class Damage : public testing::TestWithParam<const char*> {};

TEST_P(Damage, StaysLocal) { checkDamage(namedStream(GetParam()), seedOf(GetParam())); }

INSTANTIATE_TEST_SUITE_P(Robustness, Damage,
                         testing::Values("l3-m1-44100-joint-cbr128", "l3-m1-48000-stereo-vbr5-crc",
                                         "l3-m2-22050-dual-cbr96-crc", "l3-m25-11025-joint-vbr4",
                                         "l3-m1-44100-joint-free200",
                                         "l2-m1-44100-dual-256-crc-pad",
                                         "l2-m2-22050-joint-64-pad", "layer1-m1-stereo"),
                         caseName);

// ---- junk between frames -------------------------------------------------------------------

// Junk of every length between two good frames: the frames before it decode as before; the last
// one, which no following header confirms, decodes (as before) when the junk is at least as long
// as it, so that a frame's length of bytes after it holds no header, and not otherwise; no frame
// is decoded from the junk; the frames after it decode as before once the reservoir and the
// filters have filled again. Junk without a 0xFF byte cannot hold a sync word; junk with them is
// checked for faults and for the frames far from it.
void checkJunk(const Stream& full, int maxLength, uint32_t seed) {
  SCOPED_TRACE(full.name);
  const Stream s = firstFrames(full, 28);
  const FrameDecode clean = decodeFrames(s.bytes);
  const size_t m = kFirstRun;  // junk goes after frame m
  const int64_t cut = s.frames[m].offset + s.frames[m].length;
  std::mt19937 rng(seed);
  std::vector<int> lengths;
  for (int n = 1; n <= std::min(maxLength, 700); ++n) lengths.push_back(n);
  for (int n = 701; n <= maxLength; n += 97) lengths.push_back(n);
  for (int n : lengths) {
    SCOPED_TRACE(std::to_string(n) + " bytes of junk");
    const bool anyByte = n % 7 == 0;
    const std::vector<uint8_t> junk = randomBytes(&rng, static_cast<size_t>(n), anyByte);
    std::vector<uint8_t> bytes(s.bytes.begin(), s.bytes.begin() + cut);
    bytes.insert(bytes.end(), junk.begin(), junk.end());
    bytes.insert(bytes.end(), s.bytes.begin() + cut, s.bytes.end());
    // Frame m's confirming header is junk now: the damage begins right after m's own header.
    const FrameDecode d = decodeFrames(bytes);
    checkLocal(s, clean, d, s.frames[m].offset + 4, cut + n, n);
    if (anyByte) continue;
    const bool endsStream = n >= s.frames[m].length;
    const auto last = d.byOffset.find(s.frames[m].offset);
    EXPECT_EQ(last != d.byOffset.end(), endsStream) << "the frame before the junk";
    if (endsStream && last != d.byOffset.end()) {
      const auto original = clean.byOffset.find(s.frames[m].offset);
      ASSERT_NE(original, clean.byOffset.end());
      EXPECT_EQ(framePcm(d, last->second), framePcm(clean, original->second));
    }
    for (const DecodedFrame& f : d.frames) {
      ASSERT_FALSE(f.offset >= cut && f.offset < cut + n) << "frame decoded from junk";
    }
    for (size_t j = 0; j < m; ++j) {
      EXPECT_EQ(d.byOffset.count(s.frames[j].offset), clean.byOffset.count(s.frames[j].offset));
    }
  }
}

struct JunkCase {
  const char* stream;
  int longestJunk;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const JunkCase& c, std::ostream* os) {
  *os << c.stream << ", junk up to " << c.longestJunk << " bytes";
}

class JunkBetweenFrames : public testing::TestWithParam<JunkCase> {};

TEST_P(JunkBetweenFrames, OfEveryLengthIsSkipped) {
  checkJunk(namedStream(GetParam().stream), GetParam().longestJunk, seedOf(GetParam().stream));
}

INSTANTIATE_TEST_SUITE_P(Robustness, JunkBetweenFrames,
                         testing::Values(JunkCase{"l3-m1-44100-joint-cbr128", 3000},
                                         JunkCase{"l3-m2-24000-mono-cbr32", 1500},
                                         JunkCase{"l2-m1-48000-stereo-384-crc", 3000},
                                         JunkCase{"l3-m1-32000-stereo-free96-crc", 1500},
                                         JunkCase{"layer1-m1-joint-crc", 1500}),
                         [](const testing::TestParamInfo<JunkCase>& c) {
                           return caseName({c.param.stream, c.index});
                         });

}  // namespace
