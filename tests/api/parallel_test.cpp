// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar_mp3_decode: a range decoded on several threads gives the bytes of the reads, on the
// corpus and damaged copies, gapless and not, 16-bit and float, whole streams and slices, with
// any number of threads; and it ends, fails and stops as the reads do.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// What the write callback received.
struct Sink {
  Bytes bytes;       // every value, as the callback got them
  size_t valueSize;  // 2 or 4
  int64_t samples = 0;
  int calls = 0;
  int channels = 0;          // of every call (-1 when they differed)
  int stopAfter = -1;        // calls after which it says stop
};

int sinkWrite(void* user, const void* pcm, long count, int channels) {
  auto* s = static_cast<Sink*>(user);
  EXPECT_GT(count, 0);
  if (s->channels == 0) s->channels = channels;
  if (s->channels != channels) s->channels = -1;
  const auto* from = static_cast<const uint8_t*>(pcm);
  s->bytes.insert(s->bytes.end(), from, from + static_cast<size_t>(count) * channels * s->valueSize);
  s->samples += count;
  ++s->calls;
  return s->calls == s->stopAfter ? 1 : 0;
}

// A straight decode by reads: every value's bytes (16-bit or float), until the end or the first
// result that is not a count.
struct Straight {
  Bytes s16;
  Bytes f32;
  int64_t length = 0;  // samples per channel read
  int channels = 0;
  int frameSamples = 0;
};

bool readStraight(const Bytes& data, unsigned flags, Straight* out) {
  for (bool asFloat : {false, true}) {
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_memory(data.data(), data.size(), flags, &error);
    if (h == nullptr) return false;
    quenbar_mp3_info info;
    quenbar_mp3_get_info(h, &info);
    out->channels = info.channels;
    out->frameSamples = info.frame_samples;
    Bytes& to = asFloat ? out->f32 : out->s16;
    std::vector<float> buffer(2 * 3000);
    long n;
    int64_t total = 0;
    while ((n = asFloat ? quenbar_mp3_read_f32(h, buffer.data(), 3000)
                        : quenbar_mp3_read_s16(h, reinterpret_cast<int16_t*>(buffer.data()), 3000)) > 0) {
      const auto* from = reinterpret_cast<const uint8_t*>(buffer.data());
      to.insert(to.end(), from, from + static_cast<size_t>(n) * info.channels * (asFloat ? 4 : 2));
      total += n;
    }
    out->length = total;
    quenbar_mp3_close(h);
    if (n != 0) return false;  // a change of format or an error: other tests see to those
  }
  return true;
}

// Damaged copies: cut inside a frame, bytes overwritten, a run of bytes removed. Deterministic.
std::vector<Bytes> damagedCopies(const Bytes& bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Bytes> copies;
  copies.push_back(Bytes(bytes.begin(), bytes.begin() + static_cast<long>(rng() % bytes.size())));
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

// Under ThreadSanitizer the tests look for races, which a part of the corpus shows as well as all
// of it (and the whole corpus there takes minutes): every fourth stream.
#if defined(__SANITIZE_THREAD__)
constexpr int kStreamStride = 4;
#else
constexpr int kStreamStride = 1;
#endif

class ParallelDecodeTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string dir;
};

// Threads 1, 2, 3, 8 and more than the stream has frames; slices from 0, from a frame boundary,
// from inside a frame, to the end and past it, a slice of one frame; 16-bit and float; gapless
// and not; from memory and from the file. Each stream and copy takes a few of these in turn, so
// that the table is covered many times over the corpus. After each call the handle reads on
// from where the call stopped.
TEST_F(ParallelDecodeTest, GivesTheReadsBytesOnTheCorpusAndDamagedCopies) {
  const int threadCounts[] = {1, 2, 3, 8, 1000};
  enum Slice { kWhole, kFromBoundary, kInsideFrames, kToTheEnd, kOneFrame, kSlices };
  int64_t cases = 0;
  int64_t threadedSamples = 0;
  int turn = 0;
  int streams = 0;
  for (const CorpusStream& s : loadCorpus()) {
    if (streams++ % kStreamStride != 0) continue;
    const Bytes bytes = readFile(s.path());
    std::vector<Bytes> all = damagedCopies(bytes, static_cast<uint32_t>(500 + streams));
    all.insert(all.begin(), bytes);
    for (size_t c = 0; c < all.size(); ++c) {
      const unsigned flags = (streams + c) % 2 == 0 ? 0u : QUENBAR_MP3_NO_GAPLESS;
      Straight straight;
      if (!readStraight(all[c], flags, &straight) || straight.length == 0) continue;
      const std::string path = dir + "/stream.mp3";
      writeFile(path, all[c]);
      const int64_t length = straight.length;
      const int64_t frame = straight.frameSamples;
      // Two cases per stream and copy, moving through the table.
      for (int k = 0; k < 2; ++k, ++turn) {
        const int threads = threadCounts[turn % 5];
        const Slice slice = static_cast<Slice>(turn / 5 % kSlices);
        const bool asFloat = turn / 3 % 2 == 1;
        const bool fromFile = turn / 7 % 2 == 1;
        int64_t start = 0;
        int64_t count = INT64_MAX;
        switch (slice) {
          case kWhole: break;
          case kFromBoundary: start = std::min(length, frame * 2); count = length / 2 + 1; break;
          case kInsideFrames: start = std::min(length, frame + 333); count = std::max<int64_t>(1, length - 2 * frame - 700); break;
          case kToTheEnd: start = std::max<int64_t>(0, length - frame * 5 / 2 - 1); count = length; break;
          case kOneFrame: start = std::min(length, frame * 3); count = frame; break;
          case kSlices: break;
        }
        SCOPED_TRACE(s.name + " copy " + std::to_string(c) + " flags " + std::to_string(flags) +
                     " threads " + std::to_string(threads) + " start " + std::to_string(start) +
                     " count " + std::to_string(count) + (asFloat ? " f32" : " s16") +
                     (fromFile ? " file" : " memory"));
        int error = 0;
        quenbar_mp3* h = fromFile ? quenbar_mp3_open_file(path.c_str(), flags, &error)
                                  : quenbar_mp3_open_memory(all[c].data(), all[c].size(), flags, &error);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(quenbar_mp3_seek(h, start), 0);
        Sink sink;
        sink.valueSize = asFloat ? 4 : 2;
        const int64_t got = quenbar_mp3_decode(h, count, threads, asFloat ? QUENBAR_MP3_F32 : QUENBAR_MP3_S16,
                                               sinkWrite, &sink);
        const int64_t want = std::min(count, length - start);
        EXPECT_EQ(got, want);
        EXPECT_EQ(sink.samples, want);
        if (want > 0) {
          EXPECT_EQ(sink.channels, straight.channels);
        }
        const Bytes& reference = asFloat ? straight.f32 : straight.s16;
        const size_t valueBytes = sink.valueSize * static_cast<size_t>(straight.channels);
        ASSERT_EQ(sink.bytes.size(), static_cast<size_t>(want) * valueBytes);
        EXPECT_TRUE(std::memcmp(sink.bytes.data(), reference.data() + static_cast<size_t>(start) * valueBytes,
                                sink.bytes.size()) == 0);
        // The handle goes on from there.
        EXPECT_EQ(quenbar_mp3_tell(h), start + want);
        std::vector<float> next(2 * 700);
        const long more = asFloat ? quenbar_mp3_read_f32(h, next.data(), 700)
                                  : quenbar_mp3_read_s16(h, reinterpret_cast<int16_t*>(next.data()), 700);
        const long moreWant = static_cast<long>(std::min<int64_t>(700, length - start - want));
        EXPECT_EQ(more, moreWant);
        if (more > 0) {
          EXPECT_TRUE(std::memcmp(next.data(), reference.data() + static_cast<size_t>(start + want) * valueBytes,
                                  static_cast<size_t>(more) * valueBytes) == 0)
              << "the read after the call";
        }
        quenbar_mp3_close(h);
        if (threads > 1) threadedSamples += want;
        ++cases;
      }
    }
  }
  EXPECT_GT(cases, 300 / kStreamStride);
  EXPECT_GT(threadedSamples, 1000000 / kStreamStride);
}

// A change of format mid-stream: the call stops before it, the next call announces it, and the
// calls after go on in the new format; in all, the reads' samples and announcements.
TEST_F(ParallelDecodeTest, AChangeOfFormatIsLeftToTheNextCallAsReadsLeaveIt) {
  auto stream = [](const std::string& name) {
    for (const CorpusStream& s : loadCorpus()) {
      if (s.name == name) return readFile(s.path());
    }
    return Bytes();
  };
  const char* pairs[][2] = {
      {"l3-m1-44100-stereo-cbr128-noinfo", "l3-m1-48000-mono-cbr64"},
      {"l2-m1-32000-joint-free200", "l2-m1-32000-mono-64"},
      {"l2-m1-44100-stereo-128", "l3-m1-44100-stereo-cbr128-noinfo"},
  };
  for (const auto& pair : pairs) {
    Bytes joined = stream(pair[0]);
    const Bytes second = stream(pair[1]);
    ASSERT_FALSE(joined.empty() || second.empty());
    joined.insert(joined.end(), second.begin(), second.end());
    for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
      SCOPED_TRACE(std::string(pair[0]) + " + " + pair[1] + " flags " + std::to_string(flags));
      // The reads: the values, and after how many samples each change was announced.
      int error = 0;
      quenbar_mp3* h = quenbar_mp3_open_memory(joined.data(), joined.size(), flags, &error);
      ASSERT_NE(h, nullptr);
      Bytes values;
      std::vector<int64_t> changes;
      int64_t samples = 0;
      std::vector<int16_t> pcm(2 * 4096);
      for (;;) {
        quenbar_mp3_info info;
        quenbar_mp3_get_info(h, &info);
        const long n = quenbar_mp3_read_s16(h, pcm.data(), 4096);
        if (n == QUENBAR_MP3_FORMAT_CHANGED) {
          changes.push_back(samples);
          continue;
        }
        if (n <= 0) break;
        const auto* from = reinterpret_cast<const uint8_t*>(pcm.data());
        values.insert(values.end(), from, from + static_cast<size_t>(n) * info.channels * 2);
        samples += n;
      }
      quenbar_mp3_close(h);
      for (int threads : {1, 3}) {
        h = quenbar_mp3_open_memory(joined.data(), joined.size(), flags, &error);
        ASSERT_NE(h, nullptr);
        Sink sink;
        sink.valueSize = 2;
        std::vector<int64_t> announced;
        int64_t result;
        int calls = 0;
        while ((result = quenbar_mp3_decode(h, INT64_MAX, threads, QUENBAR_MP3_S16, sinkWrite, &sink)) != 0) {
          ASSERT_LT(++calls, 10);
          if (result == QUENBAR_MP3_FORMAT_CHANGED) {
            announced.push_back(sink.samples);
            continue;
          }
          ASSERT_GT(result, 0);
          EXPECT_EQ(quenbar_mp3_tell(h), sink.samples);
        }
        EXPECT_EQ(announced, changes) << threads << " threads";
        EXPECT_TRUE(sink.bytes == values) << threads << " threads";
        quenbar_mp3_close(h);
      }
    }
  }
}

// The callback's stop ends the call at once, with every thread joined and nothing left over (the
// sanitizer build finds leaks); the handle goes on after the last samples handed over.
TEST_F(ParallelDecodeTest, TheWriteCallbackStopsTheDecodingAndTheHandleGoesOn) {
  const CorpusStream s = loadCorpus().front();
  const Bytes bytes = readFile(s.path());
  Straight straight;
  ASSERT_TRUE(readStraight(bytes, 0, &straight));
  const size_t valueBytes = 4 * static_cast<size_t>(straight.channels);
  for (int threads : {1, 2, 8}) {
    for (int stopAfter : {1, 3}) {
      SCOPED_TRACE(std::to_string(threads) + " threads, stop after " + std::to_string(stopAfter));
      int error = 0;
      quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
      ASSERT_NE(h, nullptr);
      Sink first;
      first.valueSize = 4;
      first.stopAfter = stopAfter;
      const int64_t got = quenbar_mp3_decode(h, INT64_MAX, threads, QUENBAR_MP3_F32, sinkWrite, &first);
      EXPECT_EQ(first.calls, stopAfter);
      EXPECT_EQ(got, first.samples);
      EXPECT_LT(got, straight.length);
      EXPECT_EQ(quenbar_mp3_tell(h), got);
      Sink rest;
      rest.valueSize = 4;
      EXPECT_EQ(quenbar_mp3_decode(h, INT64_MAX, threads, QUENBAR_MP3_F32, sinkWrite, &rest),
                straight.length - got);
      first.bytes.insert(first.bytes.end(), rest.bytes.begin(), rest.bytes.end());
      EXPECT_EQ(first.bytes.size(), static_cast<size_t>(straight.length) * valueBytes);
      EXPECT_TRUE(first.bytes == straight.f32);
      EXPECT_EQ(quenbar_mp3_decode(h, 10, threads, QUENBAR_MP3_F32, sinkWrite, &rest), 0);  // the end
      quenbar_mp3_close(h);
    }
  }
}

// Sources the threads cannot share decode on the calling thread, with the reads' bytes and
// results: callbacks, a feed, a file removed after the open (no thread can open it again).
// Wrong arguments leave the handle as it was.
TEST_F(ParallelDecodeTest, UnsharedSourcesAndWrongArgumentsBehaveAsTheReads) {
  const CorpusStream s = loadCorpus().front();
  const Bytes bytes = readFile(s.path());
  Straight straight;
  ASSERT_TRUE(readStraight(bytes, 0, &straight));

  struct Source {
    const Bytes* data;
    size_t pos;
  } source{&bytes, 0};
  const quenbar_io io = {
      [](void* p, void* buffer, size_t size) -> ptrdiff_t {
        auto* src = static_cast<Source*>(p);
        const size_t n = std::min(size, src->data->size() - src->pos);
        std::memcpy(buffer, src->data->data() + src->pos, n);
        src->pos += n;
        return static_cast<ptrdiff_t>(n);
      },
      [](void* p, int64_t offset, int whence) -> int {
        auto* src = static_cast<Source*>(p);
        src->pos = static_cast<size_t>((whence == SEEK_END ? static_cast<int64_t>(src->data->size())
                                        : whence == SEEK_CUR ? static_cast<int64_t>(src->pos) : 0) + offset);
        return 0;
      },
      [](void* p) -> int64_t { return static_cast<int64_t>(static_cast<Source*>(p)->pos); },
      nullptr};
  const std::string path = dir + "/gone.mp3";
  writeFile(path, bytes);
  for (int via = 0; via < 3; ++via) {
    SCOPED_TRACE(via);
    int error = 0;
    quenbar_mp3* h = nullptr;
    if (via == 0) {
      source.pos = 0;
      h = quenbar_mp3_open_callbacks(&source, &io, 0, &error);
    } else if (via == 1) {
      h = quenbar_mp3_open_feed(0, &error);
    } else {
      h = quenbar_mp3_open_file(path.c_str(), 0, &error);
      std::remove(path.c_str());
    }
    ASSERT_NE(h, nullptr);
    Sink sink;
    sink.valueSize = 2;
    if (via == 1) {
      // In pieces: between them the decoding stops for more, as a read does.
      bool neededMore = false;
      for (size_t at = 0; at < bytes.size();) {
        const size_t piece = std::min<size_t>(5000, bytes.size() - at);
        const int n = quenbar_mp3_feed(h, bytes.data() + at, piece);
        ASSERT_GE(n, 0);
        at += static_cast<size_t>(n);
        const int64_t r = quenbar_mp3_decode(h, INT64_MAX, 8, QUENBAR_MP3_S16, sinkWrite, &sink);
        if (r == QUENBAR_MP3_NEED_MORE) {
          neededMore = true;
        } else {
          ASSERT_GT(r, 0);
        }
      }
      EXPECT_TRUE(neededMore);
      EXPECT_EQ(quenbar_mp3_seek(h, 0), QUENBAR_MP3_ENOSEEK);
      ASSERT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
    }
    int64_t result;
    while ((result = quenbar_mp3_decode(h, INT64_MAX, 8, QUENBAR_MP3_S16, sinkWrite, &sink)) > 0) {
    }
    EXPECT_EQ(result, 0);
    EXPECT_EQ(sink.samples, straight.length);
    EXPECT_TRUE(sink.bytes == straight.s16);
    quenbar_mp3_close(h);
  }

  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
  ASSERT_NE(h, nullptr);
  Sink sink;
  sink.valueSize = 2;
  EXPECT_EQ(quenbar_mp3_decode(nullptr, 10, 2, QUENBAR_MP3_S16, sinkWrite, &sink), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_decode(h, 10, 2, QUENBAR_MP3_S16, nullptr, &sink), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_decode(h, -1, 2, QUENBAR_MP3_S16, sinkWrite, &sink), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_decode(h, 10, -1, QUENBAR_MP3_S16, sinkWrite, &sink), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_decode(h, 10, 2, 7, sinkWrite, &sink), QUENBAR_MP3_EARGUMENT);
  EXPECT_EQ(quenbar_mp3_decode(h, 0, 2, QUENBAR_MP3_S16, sinkWrite, &sink), 0);
  EXPECT_EQ(sink.calls, 0);
  EXPECT_EQ(quenbar_mp3_tell(h), 0);
  // Threads 0: one per processor.
  EXPECT_EQ(quenbar_mp3_decode(h, INT64_MAX, 0, QUENBAR_MP3_S16, sinkWrite, &sink), straight.length);
  EXPECT_TRUE(sink.bytes == straight.s16);
  quenbar_mp3_close(h);
}

// A seek to the start followed by another seek before any read keeps the stream's gapless trim
// (the second seek once took the frame it landed on for the stream's first, with its tags).
TEST_F(ParallelDecodeTest, ASeekAfterASeekToTheStartKeepsTheTrim) {
  int checked = 0;
  int streams = 0;
  for (const CorpusStream& s : loadCorpus()) {
    if (streams++ % kStreamStride != 0) continue;
    const Bytes bytes = readFile(s.path());
    Straight straight;
    if (!readStraight(bytes, 0, &straight) || straight.length < 4 * straight.frameSamples) continue;
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), 0, &error);
    ASSERT_NE(h, nullptr);
    quenbar_mp3_info info;
    quenbar_mp3_get_info(h, &info);
    const int64_t at = 3 * straight.frameSamples + 5;
    ASSERT_EQ(quenbar_mp3_seek(h, 0), 0);
    ASSERT_EQ(quenbar_mp3_seek(h, at), 0);
    std::vector<int16_t> pcm(2 * 4096);
    int64_t total = 0;
    long n;
    while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0) total += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, straight.length - at) << s.name;
    quenbar_mp3_close(h);
    checked += info.gapless_source != QUENBAR_MP3_GAPLESS_NONE;
  }
  EXPECT_GT(checked, 10 / kStreamStride);
}

}  // namespace
