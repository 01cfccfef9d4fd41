// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar (quenbar/mp3.h) as applications use it: through the shared library and its header.
// The references are Mp3DecodeMini's own output files (through the export host), for every
// corpus stream and damaged copies of them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// ---- sources ---------------------------------------------------------------------------------

// The caller's functions over a buffer, with or without seeking, handing out at most `chunk`
// bytes per read (a socket gives what it has).
struct CallbackSource {
  const Bytes* data;
  size_t pos = 0;
  size_t chunk = 1 << 30;
  bool failAt = false;
  size_t failPos = 0;
  int closed = 0;
};

ptrdiff_t sourceRead(void* s, void* buffer, size_t size) {
  auto* src = static_cast<CallbackSource*>(s);
  if (src->failAt && src->pos >= src->failPos) return -1;
  if (src->pos >= src->data->size()) return 0;  // past the end (the bytes may have been cut)
  size_t n = std::min({size, src->chunk, src->data->size() - src->pos});
  std::memcpy(buffer, src->data->data() + src->pos, n);
  src->pos += n;
  return static_cast<ptrdiff_t>(n);
}

int sourceSeek(void* s, int64_t offset, int whence) {
  auto* src = static_cast<CallbackSource*>(s);
  const int64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(src->pos)
                                            : static_cast<int64_t>(src->data->size());
  if (base + offset < 0) return -1;
  src->pos = static_cast<size_t>(base + offset);
  return 0;
}

int64_t sourceTell(void* s) { return static_cast<int64_t>(static_cast<CallbackSource*>(s)->pos); }

int sourceClose(void* s) {
  ++static_cast<CallbackSource*>(s)->closed;
  return 0;
}

const quenbar_io kSeekableIo = {sourceRead, sourceSeek, sourceTell, sourceClose};
const quenbar_io kStreamIo = {sourceRead, nullptr, nullptr, sourceClose};

// ---- decoding through the API -----------------------------------------------------------------

struct Output {
  int error = 0;              // of the open
  std::vector<int16_t> pcm;   // every sample read, formats in turn
  std::vector<float> f32;     // the same read as floats (when asked)
  int formatChanges = 0;
  int64_t samples = 0;        // per channel, over the formats
  int lastResult = 0;         // the read that ended the loop (0 at the end)
  quenbar_mp3_info info{};    // at the end
  quenbar_mp3_info atOpen{};  // right after the open
};

// Reads a handle to its end, `count` samples per call (a count pattern when several are given).
void drain(quenbar_mp3* h, const std::vector<long>& counts, bool asFloat, Output* out) {
  std::vector<int16_t> pcm;
  std::vector<float> f32;
  for (size_t call = 0;; ++call) {
    const long count = counts[call % counts.size()];
    quenbar_mp3_info info;
    ASSERT_EQ(quenbar_mp3_get_info(h, &info), 0);
    pcm.assign(static_cast<size_t>(count) * 2 + 1, 0x5A5A);
    f32.assign(static_cast<size_t>(count) * 2 + 1, 7.0f);
    const long n = asFloat ? quenbar_mp3_read_f32(h, f32.data(), count)
                           : quenbar_mp3_read_s16(h, pcm.data(), count);
    if (n == QUENBAR_MP3_FORMAT_CHANGED) {
      ++out->formatChanges;
      continue;
    }
    if (n <= 0) {
      out->lastResult = static_cast<int>(n);
      break;
    }
    ASSERT_LE(n, count);
    out->samples += n;
    const size_t values = static_cast<size_t>(n) * info.channels;
    if (asFloat) {
      EXPECT_EQ(f32[values], 7.0f) << "a read wrote past its samples";
      out->f32.insert(out->f32.end(), f32.begin(), f32.begin() + values);
      for (size_t i = 0; i < values; ++i) {
        const float v = f32[i] * 32768.0f;
        // The 16-bit rounding of the decoder (halves up, away from zero below -1.5, clipped).
        int16_t s;
        if (v > 32766.5f) {
          s = 32767;
        } else if (!(v >= -32767.5f)) {
          s = v < -32767.5f ? -32768 : 0;
        } else {
          const float y = v + 0.5f;
          const int16_t t = static_cast<int16_t>(static_cast<int32_t>(y));
          s = y < 0.0f ? static_cast<int16_t>(t - 1) : t;
        }
        out->pcm.push_back(s);
      }
    } else {
      EXPECT_EQ(pcm[values], 0x5A5A) << "a read wrote past its samples";
      out->pcm.insert(out->pcm.end(), pcm.begin(), pcm.begin() + values);
    }
  }
  quenbar_mp3_get_info(h, &out->info);
}

enum class Via { kMemory, kFile, kCallbacks, kStreamCallbacks };

const char* viaName(Via v) {
  switch (v) {
    case Via::kMemory: return "memory";
    case Via::kFile: return "file";
    case Via::kCallbacks: return "callbacks";
    case Via::kStreamCallbacks: return "callbacks without seek";
  }
  return "?";
}

Output decodeVia(Via via, const std::string& path, const Bytes& bytes, unsigned flags,
                 const std::vector<long>& counts, bool asFloat = false) {
  Output out;
  CallbackSource source{&bytes};
  source.chunk = 1000;
  quenbar_mp3* h = nullptr;
  switch (via) {
    case Via::kMemory: h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), flags, &out.error); break;
    case Via::kFile: h = quenbar_mp3_open_file(path.c_str(), flags, &out.error); break;
    case Via::kCallbacks: h = quenbar_mp3_open_callbacks(&source, &kSeekableIo, flags, &out.error); break;
    case Via::kStreamCallbacks:
      h = quenbar_mp3_open_callbacks(&source, &kStreamIo, flags, &out.error);
      break;
  }
  if (h == nullptr) return out;
  quenbar_mp3_get_info(h, &out.atOpen);
  drain(h, counts, asFloat, &out);
  quenbar_mp3_close(h);
  if (via == Via::kCallbacks || via == Via::kStreamCallbacks) {
    EXPECT_EQ(source.closed, 1);
  }
  return out;
}

Bytes bytesOf(const std::vector<int16_t>& pcm) {
  Bytes b;
  b.reserve(pcm.size() * 2);
  for (int16_t s : pcm) {
    b.push_back(static_cast<uint8_t>(s & 0xFF));
    b.push_back(static_cast<uint8_t>((static_cast<uint16_t>(s) >> 8) & 0xFF));
  }
  return b;
}

// ---- the references ---------------------------------------------------------------------------

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }

  // Mp3DecodeMini's raw output for each input, from the shared library through the export host
  // (one run for all of them).
  std::vector<Bytes> exportOutputs(const std::vector<std::string>& inputs) {
    std::vector<std::string> argv = {QUENBAR_EXPORT_HOST, QUENBAR_MP3_LIBRARY};
    for (size_t i = 0; i < inputs.size(); ++i) {
      argv.push_back(inputs[i]);
      argv.push_back(dir + "/export-" + std::to_string(i) + ".raw");
    }
    std::string out, err;
    EXPECT_EQ(runProgram(argv, &out, &err), 0) << err;
    std::vector<Bytes> outputs;
    for (size_t i = 0; i < inputs.size(); ++i) {
      outputs.push_back(readFile(dir + "/export-" + std::to_string(i) + ".raw"));
    }
    return outputs;
  }

  std::string dir;
};

// Damaged copies of a stream: cut at a few places (inside frames), bytes overwritten in the
// middle, a run of bytes removed. Deterministic.
std::vector<Bytes> damagedCopies(const Bytes& bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> copies;
  for (int i = 0; i < 2; ++i) {
    copies.push_back(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(rng() % bytes.size())));
  }
  Bytes flipped = bytes;
  for (int i = 0; i < 20; ++i) flipped[rng() % flipped.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
  copies.push_back(flipped);
  Bytes holed = bytes;
  const size_t at = rng() % (holed.size() / 2) + holed.size() / 4;
  const size_t hole = std::min<size_t>(1 + rng() % 3000, holed.size() - at);
  holed.erase(holed.begin() + static_cast<long>(at), holed.begin() + static_cast<long>(at + hole));
  copies.push_back(holed);
  return copies;
}

// ---- NO_GAPLESS is Mp3DecodeMini ------------------------------------------------------------------

TEST_F(ApiTest, NoGaplessGivesMp3DecodeMinisBytesOnTheCorpusAndDamagedCopiesFromEverySource) {
  std::vector<std::string> inputs;
  for (const CorpusStream& s : loadCorpus()) {
    inputs.push_back(s.path());
    const Bytes bytes = readFile(s.path());
    int k = 0;
    for (const Bytes& copy : damagedCopies(bytes, static_cast<uint32_t>(inputs.size()))) {
      const std::string path = dir + "/" + s.name + "-damaged-" + std::to_string(k++) + ".mp3";
      writeFile(path, copy);
      inputs.push_back(path);
    }
  }
  const std::vector<Bytes> expected = exportOutputs(inputs);
  int withAudio = 0;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Bytes bytes = readFile(inputs[i]);
    withAudio += !expected[i].empty();
    // From memory, and in turn from the file or the caller's functions.
    for (Via via : {Via::kMemory, i % 2 == 0 ? Via::kFile : Via::kCallbacks}) {
      const Output got = decodeVia(via, inputs[i], bytes, QUENBAR_MP3_NO_GAPLESS, {4096});
      SCOPED_TRACE(inputs[i] + " via " + viaName(via));
      if (expected[i].empty()) {
        EXPECT_EQ(got.error, QUENBAR_MP3_ENOAUDIO);
        continue;
      }
      ASSERT_EQ(got.error, 0);
      EXPECT_EQ(got.lastResult, 0);
      EXPECT_TRUE(bytesOf(got.pcm) == expected[i])
          << got.pcm.size() << " samples, Mp3DecodeMini " << expected[i].size() / 2;
    }
  }
  EXPECT_GT(withAudio, 200);
}

// The length known at open is the number of samples the reads give, gapless or not, on damaged
// streams too.
TEST_F(ApiTest, TheLengthAtOpenIsExact) {
  int streams = 0;
  for (const CorpusStream& s : loadCorpus()) {
    const Bytes bytes = readFile(s.path());
    std::vector<Bytes> all = damagedCopies(bytes, static_cast<uint32_t>(++streams));
    all.insert(all.begin(), bytes);
    for (size_t k = 0; k < all.size(); ++k) {
      const std::string path = dir + "/length.mp3";
      writeFile(path, all[k]);
      for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
        for (Via via : {k == 0 ? Via::kFile : Via::kMemory}) {
          SCOPED_TRACE(s.name + " copy " + std::to_string(k) + " flags " + std::to_string(flags) +
                       " via " + viaName(via));
          const Output got = decodeVia(via, path, all[k], flags, {4096});
          if (got.error != 0) continue;
          EXPECT_EQ(got.atOpen.length, got.samples);
          EXPECT_EQ(got.info.length, got.atOpen.length);
        }
      }
    }
  }
}

// After a seek the samples are those of the straight decode from there, bit for bit, 16-bit and
// float: at 0, the end, the last sample, every frame boundary and its neighbours, and at random,
// in random order, gapless and not, on the corpus and damaged copies.
TEST_F(ApiTest, SeekingGivesTheStraightDecodesSamplesFromThere) {
  std::mt19937 rng(11);
  int64_t seeks = 0;
  int streams = 0;
  for (const CorpusStream& s : loadCorpus()) {
    const Bytes bytes = readFile(s.path());
    std::vector<Bytes> all = damagedCopies(bytes, static_cast<uint32_t>(1000 + ++streams));
    all.insert(all.begin(), bytes);
    for (size_t c = 0; c < all.size(); ++c) {
      // Gapless and not in turn, over the streams and their copies.
      for (unsigned flags : {(streams + c) % 2 == 0 ? 0u : QUENBAR_MP3_NO_GAPLESS}) {
        SCOPED_TRACE(s.name + " copy " + std::to_string(c) + " flags " + std::to_string(flags));
        const Output straight = decodeVia(Via::kMemory, "", all[c], flags, {4096}, true);
        if (straight.error != 0 || straight.formatChanges != 0) continue;
        const int channels = straight.info.channels;
        const int64_t length = straight.samples;
        ASSERT_EQ(straight.atOpen.length, length);
        const int frame = straight.info.frame_samples;
        std::vector<int64_t> positions = {0, length, length - 1, 1};
        // Every frame boundary of the intact streams, every fifth of the damaged copies.
        const int64_t step = c == 0 ? frame : 5 * frame;
        for (int64_t b = frame * (1 + static_cast<int64_t>(rng() % 5)) % step + frame; b < length; b += step) {
          for (int64_t d : {-1, 0, 1}) positions.push_back(b + d);
        }
        for (int i = 0; i < 20; ++i) positions.push_back(static_cast<int64_t>(rng() % (length + 1)));
        std::shuffle(positions.begin(), positions.end(), rng);
        int error = 0;
        quenbar_mp3* h = quenbar_mp3_open_memory(all[c].data(), all[c].size(), flags, &error);
        ASSERT_NE(h, nullptr);
        std::vector<float> f32(2 * 2500);
        std::vector<int16_t> s16(2 * 2500);
        for (size_t i = 0; i < positions.size(); ++i) {
          const int64_t at = positions[i];
          if (at < 0 || at > length) continue;
          ASSERT_EQ(quenbar_mp3_seek(h, at), 0) << at;
          ASSERT_EQ(quenbar_mp3_tell(h), at);
          const long want = static_cast<long>(std::min<int64_t>(2500, length - at));
          const bool asFloat = i % 2 == 0;
          long got = 0;
          while (got < want) {
            const long n = asFloat ? quenbar_mp3_read_f32(h, f32.data() + got * channels, want - got)
                                   : quenbar_mp3_read_s16(h, s16.data() + got * channels, want - got);
            ASSERT_GT(n, 0) << "at " << at << " after " << got;
            got += n;
          }
          const size_t first = static_cast<size_t>(at) * channels;
          if (asFloat) {
            ASSERT_EQ(std::memcmp(f32.data(), straight.f32.data() + first, sizeof(float) * want * channels), 0)
                << "floats after a seek to " << at << " of " << length;
          } else {
            ASSERT_TRUE(std::equal(s16.begin(), s16.begin() + want * channels, straight.pcm.begin() + first))
                << "samples after a seek to " << at << " of " << length;
          }
          if (at + want == length) {
            EXPECT_EQ(quenbar_mp3_read_s16(h, s16.data(), 10), 0);
          }
          ++seeks;
        }
        EXPECT_EQ(quenbar_mp3_seek(h, length + 1), QUENBAR_MP3_ERANGE);
        quenbar_mp3_close(h);
      }
    }
  }
  EXPECT_GT(seeks, 4000);
}

// Junk before and garbage between frames, and a stream cut inside a frame, keep the timeline of
// the stream they were made from: every frame is there, decoded or as silence (the frames whose
// reservoir is missing, and the frame before garbage, which the synchroniser passes over).
TEST_F(ApiTest, DamagedCopiesKeepTheirSourcesTimeline) {
  const std::vector<CorpusStream> corpus = loadCorpus();
  int copies = 0;
  for (const CorpusStream& s : corpus) {
    if (s.source == "-") continue;
    std::string sourcePath;
    for (const CorpusStream& c : corpus) {
      if (c.name == s.source) sourcePath = c.path();
    }
    ASSERT_FALSE(sourcePath.empty()) << s.name;
    SCOPED_TRACE(s.name);
    const Bytes copy = readFile(s.path());
    const Bytes source = readFile(sourcePath);
    const Output damaged = decodeVia(Via::kMemory, s.path(), copy, 0, {4096});
    const Output clean = decodeVia(Via::kMemory, sourcePath, source, 0, {4096});
    EXPECT_EQ(damaged.atOpen.length, clean.atOpen.length);
    EXPECT_EQ(damaged.samples, clean.samples);
    ++copies;
  }
  EXPECT_GE(copies, 15);
}

// Any read sizes, 16-bit or float, give the same samples; the floats round to them.
TEST_F(ApiTest, ReadSizesAndFloatsGiveTheSameSamples) {
  for (const CorpusStream& s : loadCorpus()) {
    if (!(s.name == "l3-m1-44100-joint-cbr128" || s.name == "l2-m2-16000-dual-96-crc" ||
          s.name == "l3-m25-12000-mono-free40" || s.name == "garbage-l3-m25-11025-joint-vbr4")) {
      continue;
    }
    SCOPED_TRACE(s.name);
    const Bytes bytes = readFile(s.path());
    const Output whole = decodeVia(Via::kMemory, s.path(), bytes, QUENBAR_MP3_NO_GAPLESS, {1 << 20});
    ASSERT_GT(whole.pcm.size(), 10000u);
    for (const std::vector<long>& counts :
         std::vector<std::vector<long>>{{1}, {7, 1152, 3}, {575, 577}, {100000}}) {
      EXPECT_TRUE(decodeVia(Via::kFile, s.path(), bytes, QUENBAR_MP3_NO_GAPLESS, counts).pcm ==
                  whole.pcm);
      const Output floats =
          decodeVia(Via::kCallbacks, s.path(), bytes, QUENBAR_MP3_NO_GAPLESS, counts, true);
      EXPECT_TRUE(floats.pcm == whole.pcm);
      EXPECT_EQ(floats.f32.size(), whole.pcm.size());
    }
  }
}

// ---- feeding ----------------------------------------------------------------------------------

// Feeds `bytes` in pieces of the given sizes (in turn), reading whenever more input is asked for.
Output decodeFed(const Bytes& bytes, unsigned flags, const std::vector<size_t>& pieces) {
  Output out;
  quenbar_mp3* h = quenbar_mp3_open_feed(flags, &out.error);
  if (h == nullptr) return out;
  size_t fed = 0;
  std::vector<int16_t> pcm(2 * 1500);
  for (size_t call = 0;;) {
    quenbar_mp3_info info;
    const int got = quenbar_mp3_get_info(h, &info);
    long n = got;
    if (got == 0) n = quenbar_mp3_read_s16(h, pcm.data(), 1500);
    if (n > 0) {
      out.pcm.insert(out.pcm.end(), pcm.begin(), pcm.begin() + n * info.channels);
    } else if (n == QUENBAR_MP3_FORMAT_CHANGED) {
      ++out.formatChanges;
    } else if (n == QUENBAR_MP3_NEED_MORE) {
      if (fed == bytes.size()) {
        EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
        continue;
      }
      const size_t piece = std::min(pieces[call++ % pieces.size()], bytes.size() - fed);
      const int taken = quenbar_mp3_feed(h, bytes.data() + fed, piece);
      EXPECT_GT(taken, 0);
      if (taken <= 0) break;
      fed += static_cast<size_t>(taken);
    } else {
      out.lastResult = static_cast<int>(n);
      break;
    }
  }
  quenbar_mp3_close(h);
  return out;
}

TEST_F(ApiTest, FeedingInAnyPiecesGivesTheSamplesOfTheWholeBuffer) {
  std::mt19937 rng(5);
  std::vector<size_t> randomPieces;
  for (int i = 0; i < 64; ++i) randomPieces.push_back(1 + rng() % 5000);
  for (const CorpusStream& s : loadCorpus()) {
    SCOPED_TRACE(s.name);
    const Bytes bytes = readFile(s.path());
    for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
      const Output whole = decodeVia(Via::kMemory, s.path(), bytes, flags, {4096});
      ASSERT_EQ(whole.error, 0);
      for (const std::vector<size_t>& pieces :
           std::vector<std::vector<size_t>>{{1}, {bytes.size()}, {7, 1000, 3}, randomPieces}) {
        const Output fed = decodeFed(bytes, flags, pieces);
        EXPECT_EQ(fed.lastResult, 0);
        EXPECT_TRUE(fed.pcm == whole.pcm)
            << "pieces of " << pieces[0] << ": " << fed.pcm.size() << " values, whole "
            << whole.pcm.size();
      }
    }
    // A stream read by the caller's functions that cannot seek: the same.
    const Output whole = decodeVia(Via::kMemory, s.path(), bytes, 0, {4096});
    EXPECT_TRUE(decodeVia(Via::kStreamCallbacks, s.path(), bytes, 0, {4096}).pcm == whole.pcm);
    // Damaged copies, byte by byte and at random.
    int k = 0;
    for (const Bytes& copy : damagedCopies(bytes, 77 + static_cast<uint32_t>(bytes.size()))) {
      SCOPED_TRACE("damaged copy " + std::to_string(k));
      // Byte by byte for one copy in turn, in random pieces for all.
      const bool bytewise = k++ % 4 == static_cast<int>(bytes.size() % 4);
      for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
        const Output all = decodeVia(Via::kMemory, "", copy, flags, {4096});
        std::vector<std::vector<size_t>> chunkings = {randomPieces};
        if (bytewise) chunkings.push_back({1});
        for (const std::vector<size_t>& pieces : chunkings) {
          const Output fed = decodeFed(copy, flags, pieces);
          EXPECT_EQ(fed.lastResult, all.error != 0 ? all.error : 0);
          EXPECT_TRUE(fed.pcm == all.pcm) << fed.pcm.size() << " values, whole " << all.pcm.size();
        }
      }
    }
  }
}

// The shapes of files in the wild (clips before ID3v1, APE and Lyrics3 tags in any order,
// splices, stray bytes at the end, excerpts): every source gives Mp3DecodeMini's samples
// without gapless, and the memory handle's with it; feeds and streams that cannot seek too.
TEST_F(ApiTest, StreamsInTheShapesOfFilesInTheWildDecodeAlikeFromEverySource) {
  std::vector<std::string> inputs;
  for (const CorpusStream& s : loadShapes()) inputs.push_back(s.path());
  ASSERT_GT(inputs.size(), 10u);
  // A fuzzer's find: a Lyrics3 block after a frame cut short, which decodes otherwise when the
  // block is taken for audio (its stream after the target's 8 control bytes).
  const Bytes found = readFile(std::string(QUENBAR_SOURCE_DIR) +
                               "/fuzz/regressions/api_feed/lyrics3-tag-at-the-end");
  inputs.push_back(dir + "/lyrics3-after-a-cut-frame.mp3");
  writeFile(inputs.back(), Bytes(found.begin() + 8, found.end()));
  const std::vector<Bytes> expected = exportOutputs(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    SCOPED_TRACE(inputs[i]);
    const Bytes bytes = readFile(inputs[i]);
    for (unsigned flags : {QUENBAR_MP3_NO_GAPLESS, 0u}) {
      const Output whole = decodeVia(Via::kMemory, inputs[i], bytes, flags, {4096});
      ASSERT_EQ(whole.error, 0);
      if (flags == QUENBAR_MP3_NO_GAPLESS) {
        EXPECT_TRUE(bytesOf(whole.pcm) == expected[i]);
      }
      for (Via via : {Via::kFile, Via::kCallbacks, Via::kStreamCallbacks}) {
        SCOPED_TRACE(viaName(via));
        EXPECT_TRUE(decodeVia(via, inputs[i], bytes, flags, {4096}).pcm == whole.pcm);
      }
      for (const std::vector<size_t>& pieces : std::vector<std::vector<size_t>>{{1}, {331, 17}}) {
        const Output fed = decodeFed(bytes, flags, pieces);
        EXPECT_EQ(fed.lastResult, 0);
        EXPECT_TRUE(fed.pcm == whole.pcm) << "fed in pieces of " << pieces[0] << ": "
                                          << fed.pcm.size() << " values, whole " << whole.pcm.size();
      }
    }
  }
}

// ---- a change of format ------------------------------------------------------------------------

// (Streams without lame's tag: a tag's frame count ends a gapless stream where the tag says.)
TEST_F(ApiTest, AChangeOfFormatIsAnnouncedOnceAndNoGaplessStopsWhereMp3DecodeMiniStops) {
  auto stream = [](const std::string& name) {
    for (const CorpusStream& s : loadCorpus()) {
      if (s.name == name) return readFile(s.path());
    }
    return Bytes();
  };
  struct Case {
    const char* first;
    const char* second;
    int rate;       // of the second part
    int channels;
    bool rateOrLayerChanges;
  };
  const Case cases[] = {
      {"l3-m1-44100-stereo-cbr128-noinfo", "l3-m1-48000-mono-cbr64", 48000, 1, true},
      {"l2-m1-32000-joint-free200", "l2-m1-32000-mono-64", 32000, 1, false},
      {"l2-m1-44100-stereo-128", "l3-m1-44100-stereo-cbr128-noinfo", 44100, 2, true},
  };
  std::vector<std::string> inputs;
  for (const Case& c : cases) {
    Bytes joined = stream(c.first);
    const Bytes second = stream(c.second);
    ASSERT_FALSE(joined.empty() || second.empty());
    joined.insert(joined.end(), second.begin(), second.end());
    inputs.push_back(dir + "/joined-" + std::to_string(inputs.size()) + ".mp3");
    writeFile(inputs.back(), joined);
  }
  const std::vector<Bytes> expected = exportOutputs(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(inputs[i]);
    const Bytes bytes = readFile(inputs[i]);
    const Output first = decodeVia(Via::kMemory, "", stream(c.first), 0, {4096});
    const Output whole = decodeVia(Via::kMemory, inputs[i], bytes, 0, {4096});
    EXPECT_EQ(whole.formatChanges, 1);
    EXPECT_EQ(whole.info.sample_rate, c.rate);
    EXPECT_EQ(whole.info.channels, c.channels);
    EXPECT_EQ(whole.lastResult, 0);
    EXPECT_EQ(whole.atOpen.length, whole.samples);
    // The first part as it decodes alone, but for its last frame: the synchroniser does not
    // trust a frame that a foreign header follows.
    const size_t lastFrame = static_cast<size_t>(first.info.frame_samples) * first.info.channels;
    ASSERT_GE(whole.pcm.size(), first.pcm.size());
    EXPECT_TRUE(std::equal(first.pcm.begin(), first.pcm.end() - static_cast<long>(lastFrame),
                           whole.pcm.begin()));
    const Output plain = decodeVia(Via::kFile, inputs[i], bytes, QUENBAR_MP3_NO_GAPLESS, {4096});
    EXPECT_EQ(plain.formatChanges, c.rateOrLayerChanges ? 0 : 1);
    EXPECT_TRUE(bytesOf(plain.pcm) == expected[i]);
    EXPECT_EQ(plain.atOpen.length, plain.samples);
  }
}

// ---- misuse ----------------------------------------------------------------------------------

TEST_F(ApiTest, MisuseGivesItsCodesAndNeverCrashes) {
  int error = 1;
  EXPECT_EQ(quenbar_mp3_open_file(nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_open_file((dir + "/missing.mp3").c_str(), 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EOPEN);
  EXPECT_EQ(errno, ENOENT);
  // Only regular files are read, and errno says why another is not: a directory, a FIFO (the
  // open does not wait for a writer: this one has one, the test, that never writes), a device
  // that never ends.
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);
  const int fifoHeld = ::open((dir + "/fifo").c_str(), O_RDWR);
  ASSERT_GE(fifoHeld, 0);
  struct NotAFile {
    std::string path;
    int reason;
  };
  for (const NotAFile& c : {NotAFile{dir, EISDIR}, NotAFile{dir + "/fifo", ESPIPE},
                            NotAFile{"/dev/zero", ENODEV}}) {
    errno = 0;
    error = 1;
    EXPECT_EQ(quenbar_mp3_open_file(c.path.c_str(), 0, &error), nullptr) << c.path;
    EXPECT_EQ(error, QUENBAR_MP3_EOPEN) << c.path;
    EXPECT_EQ(errno, c.reason) << c.path;
  }
  ::close(fifoHeld);
  // A name is bytes: one in Latin-1 ("caf\xe9.mp3") opens as any other.
  {
    const std::string latin1 = dir + "/caf\xe9.mp3";
    const Bytes stream = readFile(loadCorpus().front().path());
    writeFile(latin1, stream);
    quenbar_mp3* h = quenbar_mp3_open_file(latin1.c_str(), 0, &error);
    EXPECT_NE(h, nullptr) << quenbar_strerror(error);
    quenbar_mp3_close(h);
  }
  EXPECT_EQ(quenbar_mp3_open_memory(nullptr, 10, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_open_memory(nullptr, 0, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_ENOAUDIO);
  const Bytes junk(5000, 0x11);
  EXPECT_EQ(quenbar_mp3_open_memory(junk.data(), junk.size(), 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_ENOAUDIO);
  EXPECT_EQ(quenbar_mp3_open_memory(junk.data(), junk.size(), 0x80, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_open_callbacks(nullptr, nullptr, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  // A source the open refuses is still closed, once.
  CallbackSource source{&junk};
  const quenbar_io noTell = {sourceRead, sourceSeek, nullptr, sourceClose};
  EXPECT_EQ(quenbar_mp3_open_callbacks(&source, &noTell, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(source.closed, 1);
  EXPECT_EQ(quenbar_mp3_open_callbacks(&source, &kSeekableIo, 0, &error), nullptr);
  EXPECT_EQ(error, QUENBAR_MP3_ENOAUDIO);
  EXPECT_EQ(source.closed, 2);
  EXPECT_EQ(quenbar_mp3_open_memory(junk.data(), junk.size(), 0, nullptr), nullptr);  // error may be null

  // Null handles.
  int16_t pcm[64];
  float fpcm[64];
  quenbar_mp3_info info;
  EXPECT_EQ(quenbar_mp3_read_s16(nullptr, pcm, 16), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_read_f32(nullptr, fpcm, 16), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_get_info(nullptr, &info), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_seek(nullptr, 0), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_tell(nullptr), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_feed(nullptr, pcm, 1), QUENBAR_MP3_EARGUMENT);
  quenbar_mp3_close(nullptr);

  // A good handle with bad arguments stays usable.
  const Bytes bytes = readFile(loadCorpus().front().path());
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(quenbar_mp3_read_s16(h, nullptr, 16), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, -1), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_read_f32(h, fpcm, -5), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 0), 0);
  EXPECT_EQ(quenbar_mp3_get_info(h, nullptr), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_feed(h, pcm, 1), QUENBAR_MP3_EUSAGE);
  EXPECT_EQ(quenbar_mp3_seek(h, -1), QUENBAR_MP3_ERANGE);
  EXPECT_EQ(quenbar_mp3_tell(h), 0);
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 32), 32);
  EXPECT_EQ(quenbar_mp3_tell(h), 32);
  quenbar_mp3_close(h);

  // Feed handles: data null with a size, input after its end.
  quenbar_mp3* f = quenbar_mp3_open_feed(0, &error);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(quenbar_mp3_feed(f, nullptr, 5), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_get_info(f, &info), QUENBAR_MP3_NEED_MORE);
  EXPECT_EQ(info.sample_rate, 0);
  EXPECT_EQ(quenbar_mp3_read_s16(f, pcm, 16), QUENBAR_MP3_NEED_MORE);
  EXPECT_EQ(quenbar_mp3_seek(f, 0), QUENBAR_MP3_ENOSEEK);
  EXPECT_EQ(quenbar_mp3_feed(f, nullptr, 0), 0);
  EXPECT_EQ(quenbar_mp3_feed(f, pcm, 2), QUENBAR_MP3_EUSAGE);
  EXPECT_EQ(quenbar_mp3_read_s16(f, pcm, 16), QUENBAR_MP3_ENOAUDIO);  // nothing was fed
  EXPECT_EQ(quenbar_mp3_read_s16(f, pcm, 16), QUENBAR_MP3_EFAILED);
  // get_info says why, as documented, every time.
  EXPECT_EQ(quenbar_mp3_get_info(f, &info), QUENBAR_MP3_ENOAUDIO);
  EXPECT_EQ(quenbar_mp3_get_info(f, &info), QUENBAR_MP3_ENOAUDIO);
  EXPECT_EQ(info.sample_rate, 0);
  quenbar_mp3_close(f);
}

TEST_F(ApiTest, AFailingSourceEndsTheHandleWithItsCode) {
  const CorpusStream s = loadCorpus().front();
  Bytes bytes = readFile(s.path());
  const Bytes once = bytes;
  for (int i = 0; i < 3; ++i) bytes.insert(bytes.end(), once.begin(), once.end());
  CallbackSource source{&bytes};
  source.chunk = 4096;
  source.failAt = true;
  source.failPos = bytes.size() * 3 / 4;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_callbacks(&source, &kStreamIo, QUENBAR_MP3_NO_GAPLESS, &error);
  ASSERT_NE(h, nullptr);
  int16_t pcm[2 * 1152];
  long n;
  long total = 0;
  while ((n = quenbar_mp3_read_s16(h, pcm, 1152)) > 0) total += n;
  EXPECT_EQ(n, QUENBAR_MP3_EIO);
  EXPECT_GT(total, 0);
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 1152), QUENBAR_MP3_EFAILED);
  EXPECT_EQ(quenbar_mp3_read_f32(h, reinterpret_cast<float*>(pcm), 10), QUENBAR_MP3_EFAILED);
  quenbar_mp3_close(h);
  EXPECT_EQ(source.closed, 1);
}

// ---- a source that changes after the open -----------------------------------------------------

int frameOffset(void* context, const quenbar_mp3_frame* frame) {
  static_cast<std::vector<int64_t>*>(context)->push_back(frame->offset);
  return 0;
}

// A file rewritten in place after the open (same name, same size or not), or a caller's buffer
// overwritten: the headers read again are checked as at the open, and every call ends in
// QUENBAR_MP3_EIO and then QUENBAR_MP3_EFAILED, never a crash (a reserved sample rate once
// divided by what lay past the rate table).
TEST_F(ApiTest, AnInputChangedAfterTheOpenEndsInEioNeverACrash) {
  std::string path;
  for (const CorpusStream& s : loadCorpus()) {
    if (s.name == "l3-m1-44100-joint-abr160-tags") path = s.path();
  }
  ASSERT_FALSE(path.empty());
  const Bytes original = readFile(path);
  struct Change {
    const char* name;
    std::function<void(Bytes&, const std::vector<int64_t>&)> apply;
  };
  const Change changes[] = {
      {"a reserved sample rate in every header",
       [](Bytes& b, const std::vector<int64_t>& frames) {
         for (int64_t at : frames) b[static_cast<size_t>(at) + 2] |= 0x0C;
       }},
      {"a reserved bit rate in every header",
       [](Bytes& b, const std::vector<int64_t>& frames) {
         for (int64_t at : frames) b[static_cast<size_t>(at) + 2] |= 0xF0;
       }},
      {"Layer I in every header",
       [](Bytes& b, const std::vector<int64_t>& frames) {
         for (int64_t at : frames) b[static_cast<size_t>(at) + 1] |= 0x06;
       }},
      {"every byte one later", [](Bytes& b, const std::vector<int64_t>&) {
         b.insert(b.begin(), 0);
         b.pop_back();
       }},
      {"cut to half", [](Bytes& b, const std::vector<int64_t>&) { b.resize(b.size() / 2); }},
  };
  const std::string file = dir + "/changing.mp3";
  for (const Change& c : changes) {
    for (const Via via : {Via::kFile, Via::kCallbacks}) {
      for (const bool threads : {false, true}) {
        if (threads && via != Via::kFile) continue;  // callbacks decode on the calling thread
        SCOPED_TRACE(std::string(c.name) + " via " + viaName(via) + (threads ? ", threads" : ", seek"));
        Bytes bytes = original;
        writeFile(file, bytes);
        CallbackSource source{&bytes};
        int error = 0;
        quenbar_mp3* h = via == Via::kFile ? quenbar_mp3_open_file(file.c_str(), 0, &error)
                                           : quenbar_mp3_open_callbacks(&source, &kSeekableIo, 0, &error);
        ASSERT_NE(h, nullptr);
        quenbar_mp3_info info;
        ASSERT_EQ(quenbar_mp3_get_info(h, &info), 0);
        std::vector<int64_t> frames;
        ASSERT_GT(quenbar_mp3_walk_frames(h, frameOffset, &frames), 10);
        c.apply(bytes, frames);
        // In place: the same file (inode), new bytes.
        std::FILE* f = std::fopen(file.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        std::fclose(f);
        if (bytes.size() < original.size()) {
          ASSERT_EQ(truncate(file.c_str(), static_cast<off_t>(bytes.size())), 0);
        }
        int64_t last;
        int64_t total = 0;
        if (threads) {
          // From the start, the pieces after a seek each, on threads that open the file again.
          auto count = [](void* user, const void*, long n, int) {
            *static_cast<int64_t*>(user) += n;
            return 0;
          };
          while ((last = quenbar_mp3_decode(h, info.length, 4, QUENBAR_MP3_S16, count, &total)) > 0) {
          }
        } else {
          last = quenbar_mp3_seek(h, info.length * 3 / 4);
          if (last == 0) {
            int16_t pcm[2 * 1152];
            while ((last = quenbar_mp3_read_s16(h, pcm, 1152)) > 0) total += last;
          }
        }
        EXPECT_TRUE(last == QUENBAR_MP3_EIO || last == QUENBAR_MP3_EFAILED) << last;
        EXPECT_LT(total, info.length);
        int16_t pcm[64];
        EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 32), QUENBAR_MP3_EFAILED);
        EXPECT_EQ(quenbar_mp3_seek(h, 0), QUENBAR_MP3_EFAILED);
        quenbar_mp3_close(h);
      }
    }
  }
}

TEST(ApiErrors, EveryCodeHasItsOwnText) {
  const int codes[] = {0,
                       QUENBAR_MP3_NEED_MORE,
                       QUENBAR_MP3_FORMAT_CHANGED,
                       QUENBAR_MP3_EARGUMENT,
                       QUENBAR_MP3_ENOMEM,
                       QUENBAR_MP3_EOPEN,
                       QUENBAR_MP3_EIO,
                       QUENBAR_MP3_ENOAUDIO,
                       QUENBAR_MP3_ENOSEEK,
                       QUENBAR_MP3_ERANGE,
                       QUENBAR_MP3_EUSAGE,
                       QUENBAR_MP3_EFAILED,
                       QUENBAR_MP3_ENDED,
                       QUENBAR_MP3_EFORMAT};
  std::vector<std::string> texts;
  const std::string unknown = quenbar_strerror(12345);
  for (int code : codes) {
    const char* text = quenbar_strerror(code);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text, unknown) << code;
    for (const std::string& other : texts) EXPECT_NE(other, text) << code;
    texts.push_back(text);
  }
  EXPECT_EQ(std::string(quenbar_strerror(-14)), unknown);
}

// ---- the C99 program ------------------------------------------------------------------------------

TEST_F(ApiTest, TheC99ProgramDecodesThroughEverySource) {
  for (const char* name : {"l3-m1-44100-joint-abr160-tags", "l2-m2-24000-mono-32-crc"}) {
    std::string path;
    for (const CorpusStream& s : loadCorpus()) {
      if (s.name == name) path = s.path();
    }
    std::string out, err;
    EXPECT_EQ(runProgram({QUENBAR_API_C99_PROGRAM, path}, &out, &err), 0) << out << err;
    EXPECT_NE(out.find("all sources agree"), std::string::npos) << out;
  }
  // A file with text tags and two pictures (mutagen's): every source gives them alike.
  std::string out, err;
  EXPECT_EQ(runProgram({QUENBAR_API_C99_PROGRAM, binaryPath("tagged/mutagen-v2.4.mp3")}, &out, &err), 0)
      << out << err;
  EXPECT_NE(out.find("all sources agree"), std::string::npos) << out;
  EXPECT_NE(out.find("ARTIST=First artist\nARTIST=Second "), std::string::npos) << out;
  EXPECT_NE(out.find("picture 3 image/png"), std::string::npos) << out;
}

}  // namespace
