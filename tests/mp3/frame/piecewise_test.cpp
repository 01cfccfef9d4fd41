// SPDX-License-Identifier: MIT OR Apache-2.0
// The driver's contract with callers that hold only part of a stream (decodeFrameIn): fed
// through a window of kSyncLookahead bytes or more, in pieces of any size down to one byte, it
// finds exactly the frames and gives exactly the samples that the whole buffer gives, on real
// streams, damaged ones, junk between frames, free format, hostile bytes and the fuzzers'
// findings. The window's unused bytes are poisoned in the sanitizer build and hold sync bytes in
// the others, so a decision taken on bytes not handed over shows.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/sync.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/piecewise_decode.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

struct Named {
  std::string name;
  Bytes bytes;
};

std::string describe(const FoundFrame& f) {
  std::ostringstream os;
  os << "(" << f.offset << "+" << f.length << ": " << f.samples << " x " << f.channels << ", "
     << f.sampleRate << " Hz, layer " << f.layer << ")";
  return os.str();
}

std::string firstDifference(const std::vector<FoundFrame>& got, const std::vector<FoundFrame>& want) {
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  std::ostringstream os;
  os << got.size() << " frames against " << want.size() << "; first difference at frame " << i;
  if (i < got.size()) os << ": got " << describe(got[i]);
  if (i < want.size()) os << ", want " << describe(want[i]);
  return os.str();
}

std::vector<int16_t> decodeBufferPcm(const Bytes& bytes) {
  mp3::DecoderState state;
  mp3::DecodedAudio audio;
  mp3::decodeBuffer(&state, bytes.data(), static_cast<int32_t>(bytes.size()), &audio, nullptr,
                    nullptr);
  std::vector<int16_t> pcm(audio.pcm, audio.pcm + audio.sampleCount);
  std::free(audio.pcm);
  return pcm;
}

struct Feeding {
  int32_t window;
  int32_t largestPiece;
  bool index = false;  // an index of free-format headers kept across the calls
};

// Every way of feeding the stream listed gives the whole buffer's frames and samples, and those
// samples are decodeBuffer's.
void checkFeedings(const Named& s, const std::vector<Feeding>& feedings, uint32_t seed) {
  SCOPED_TRACE(s.name);
  const FrameLoopResult whole = decodeWholeBuffer(s.bytes.data(), s.bytes.size());
  ASSERT_EQ(samplesUpToFormatChange(whole), decodeBufferPcm(s.bytes))
      << "the frame loop is not decodeBuffer's";
  for (const Feeding& f : feedings) {
    SCOPED_TRACE("window " + std::to_string(f.window) + ", pieces up to " +
                 std::to_string(f.largestPiece) + (f.index ? ", indexed" : ""));
    const FrameLoopResult pieces =
        decodeInPieces(s.bytes.data(), s.bytes.size(), {f.window, seed++, f.largestPiece, f.index});
    ASSERT_TRUE(pieces.ok) << pieces.error;
    ASSERT_EQ(pieces.frames, whole.frames) << firstDifference(pieces.frames, whole.frames);
    ASSERT_EQ(pieces.pcm, whole.pcm);
  }
}

constexpr int32_t kMin = mp3::kSyncLookahead;

const std::vector<Feeding> kFeedings = {
    {kMin, 1}, {kMin, 13}, {kMin, 4096}, {kMin + 1, 700}, {kMin + 4097, 65536},
    {65536, 300}, {1 << 20, 1 << 20}, {kMin, 7, true}, {kMin + 3, 3000, true},
};
// One-byte pieces through a larger window too; the rest in larger pieces.
const std::vector<Feeding> kQuickFeedings = {{kMin, 1}, {kMin, 97}, {3 * kMin, 5000},
                                             {kMin, 50, true}};

uint32_t seedOf(const std::string& name) {
  uint32_t seed = 2166136261u;
  for (char c : name) seed = (seed ^ static_cast<uint8_t>(c)) * 16777619u;
  return seed;
}

TEST(PiecewiseDecode, CorpusStreamsAndTheirDamagedCopies) {
  int streams = 0;
  for (const CorpusStream& c : loadCorpus()) {
    checkFeedings({c.file, readFile(c.path())}, kFeedings, seedOf(c.name));
    ++streams;
  }
  EXPECT_GE(streams, 50);
}

// Clips before tags, splices, trailing bytes and excerpts; and the same with their tags left in
// (a caller that feeds a stream cannot strip the tags at its end before it reaches them).
TEST(PiecewiseDecode, ShapesOfFilesInTheWild) {
  int streams = 0;
  for (const CorpusStream& c : loadShapes()) {
    const Bytes bytes = readFile(c.path());
    checkFeedings({c.file, bytes}, kFeedings, seedOf(c.name));
    // A stray byte after the last tag keeps skipTags from stripping the tags.
    Bytes unstripped = bytes;
    unstripped.push_back(0x00);
    checkFeedings({c.file + " with its tags", unstripped}, kQuickFeedings, seedOf(c.name) + 1);
    ++streams;
  }
  EXPECT_GE(streams, 20);
}

Bytes randomBytes(std::mt19937* rng, size_t n, bool allowFF) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(std::uniform_int_distribution<int>(0, allowFF ? 255 : 254)(*rng));
  return b;
}

// Junk of random lengths (sync bytes in some) at random places of real streams, fixed and free
// format, Layer II and III.
TEST(PiecewiseDecode, JunkBetweenFrames) {
  const char* names[] = {"l3-m1-44100-joint-cbr128", "l3-m1-44100-joint-free200",
                         "l2-m1-48000-stereo-384-crc", "l3-m2-24000-joint-free80",
                         "l2-m1-32000-joint-free200", "l3-m25-11025-joint-vbr4"};
  std::vector<CorpusStream> corpus = loadCorpus();
  for (const char* name : names) {
    for (const CorpusStream& c : corpus) {
      if (c.name != name) continue;
      const Bytes clean = readFile(c.path());
      const std::vector<CorpusFrame> frames = corpusFrames(c);
      std::mt19937 rng(seedOf(name));
      for (int copy = 0; copy < 4; ++copy) {
        Bytes bytes;
        size_t from = 0;
        for (size_t k = 1; k < frames.size(); ++k) {
          if (rng() % 6 != 0) continue;
          const size_t at = static_cast<size_t>(frames[k].offset);
          bytes.insert(bytes.end(), clean.begin() + static_cast<long>(from), clean.begin() + static_cast<long>(at));
          const size_t n = rng() % 3 == 0 ? 1 + rng() % 8 : 1 + rng() % 3000;
          const Bytes junk = randomBytes(&rng, n, copy % 2 == 1);
          bytes.insert(bytes.end(), junk.begin(), junk.end());
          from = at;
        }
        bytes.insert(bytes.end(), clean.begin() + static_cast<long>(from), clean.end());
        checkFeedings({std::string(name) + " with junk, copy " + std::to_string(copy), bytes},
                      kQuickFeedings, seedOf(name) + static_cast<uint32_t>(copy));
      }
      // Junk before the last frame: a search that stopped for more bytes inside the junk goes
      // on there, and the lone frame at the end, which fills what is left exactly, is not where
      // a search began.
      const CorpusFrame& last = frames.back();
      for (size_t n : {1, 5, 300, 2500}) {
        Bytes bytes(clean.begin(), clean.begin() + static_cast<long>(last.offset));
        const Bytes junk = randomBytes(&rng, n, false);
        bytes.insert(bytes.end(), junk.begin(), junk.end());
        bytes.insert(bytes.end(), clean.begin() + static_cast<long>(last.offset),
                     clean.begin() + static_cast<long>(last.offset + last.length));
        checkFeedings({std::string(name) + " with junk before the last frame", bytes},
                      kQuickFeedings, seedOf(name) + static_cast<uint32_t>(n));
      }
    }
  }
}

// Bytes made to keep the synchroniser busy: sync bytes and header fragments everywhere, runs of
// free-format headers a few bytes apart, free-format frames of the longest length found, all
// 0xFF, and fixed-rate frames with such bytes between them.
TEST(PiecewiseDecode, HostileBytes) {
  std::mt19937 rng(77);
  std::vector<Named> inputs;
  const uint8_t pieces[] = {0xFF, 0xFB, 0xFA, 0xF3, 0xE3, 0xFF, 0x00, 0x02, 0x90, 0x10, 0x44, 0xC0};
  for (int i = 0; i < 6; ++i) {
    Bytes b(20000 + rng() % 30000);
    for (uint8_t& x : b) x = rng() % 3 == 0 ? pieces[rng() % sizeof pieces] : static_cast<uint8_t>(rng());
    inputs.push_back({"sync-rich " + std::to_string(i), b});
  }
  inputs.push_back({"all 0xFF", Bytes(40000, 0xFF)});
  for (int spacing : {4, 5, 7, 8}) {
    Bytes b;
    while (b.size() < 40000) {
      const uint8_t h[4] = {0xFF, 0xFB, static_cast<uint8_t>(rng() % 5 == 0 ? 0x02 : 0x00), 0x44};
      b.insert(b.end(), h, h + 4);
      for (int k = 4; k < spacing; ++k) b.push_back(static_cast<uint8_t>(rng() & 0x7F));
    }
    inputs.push_back({"free-format header every " + std::to_string(spacing) + " bytes", b});
  }
  // Free-format frames as long as the search finds (2303 bytes, Layer I padded ones 2307),
  // whose runs reach furthest.
  for (uint8_t b1 : {0xFB, 0xFF}) {
    Bytes b = randomBytes(&rng, 100, false);
    for (int k = 0; k < 14; ++k) {
      const bool padded = b1 == 0xFF && k > 0;
      Bytes f(padded ? 2307 : 2303, 0);
      f[0] = 0xFF;
      f[1] = b1;
      f[2] = padded ? 0x02 : 0x00;
      f[3] = 0x44;
      for (size_t x = 4; x < f.size(); ++x) f[x] = static_cast<uint8_t>(rng() & 0x7F);
      b.insert(b.end(), f.begin(), f.end());
    }
    inputs.push_back({"longest free-format frames, layer bits " + std::to_string(b1), b});
  }
  for (const Named& n : inputs) checkFeedings(n, kQuickFeedings, seedOf(n.name));
}

// The fuzzers' findings, whatever target they were found by, as streams.
TEST(PiecewiseDecode, FuzzRegressions) {
  const std::string root = sourcePath("fuzz/regressions");
  int inputs = 0;
  if (DIR* targets = opendir(root.c_str())) {
    while (dirent* t = readdir(targets)) {
      if (t->d_name[0] == '.') continue;
      const std::string folder = root + "/" + t->d_name;
      DIR* files = opendir(folder.c_str());
      if (files == nullptr) continue;
      while (dirent* f = readdir(files)) {
        if (f->d_name[0] == '.') continue;
        const std::string path = folder + "/" + f->d_name;
        checkFeedings({path, readFile(path)}, kFeedings, seedOf(path));
        ++inputs;
      }
      closedir(files);
    }
    closedir(targets);
  }
  EXPECT_GE(inputs, 1);
}

// Below the lookahead a window can be too small: a stream of the longest free-format frames needs
// the candidate and ten frames after it before its run decides, and ten of them followed by junk
// need a frame's length of junk more (and 3 bytes) before the run knows that the stream ends.
TEST(PiecewiseDecode, TheLookaheadIsNeeded) {
  std::mt19937 rng(5);
  auto frames = [&](int count) {
    Bytes b;
    for (int k = 0; k < count; ++k) {
      Bytes f(2303, 0);
      f[0] = 0xFF;
      f[1] = 0xFB;
      f[3] = 0x44;
      for (size_t x = 4; x < f.size(); ++x) f[x] = static_cast<uint8_t>(rng() & 0x7F);
      b.insert(b.end(), f.begin(), f.end());
    }
    return b;
  };
  Bytes endsInJunk = frames(10);
  const Bytes junk = randomBytes(&rng, 3000, false);
  endsInJunk.insert(endsInJunk.end(), junk.begin(), junk.end());
  struct Case {
    const char* what;
    Bytes bytes;
    int32_t tooSmall;  // the largest window that is not enough
  };
  const Case cases[] = {{"fourteen frames", frames(14), 10 * 2303 + 3},
                        {"ten frames, then junk", endsInJunk, 11 * 2303 + 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const FrameLoopResult whole = decodeWholeBuffer(c.bytes.data(), c.bytes.size());
    EXPECT_GE(whole.frames.size(), 5u);
    const FrameLoopResult tight = decodeInPieces(c.bytes.data(), c.bytes.size(), {c.tooSmall, 1, 500});
    EXPECT_FALSE(tight.ok);
    for (int32_t window : {c.tooSmall + 1, kMin}) {
      const FrameLoopResult enough = decodeInPieces(c.bytes.data(), c.bytes.size(), {window, 1, 500});
      ASSERT_TRUE(enough.ok) << enough.error;
      EXPECT_EQ(enough.frames, whole.frames);
    }
  }
}

}  // namespace
