// SPDX-License-Identifier: MIT OR Apache-2.0
// What finding frames costs on bytes made to keep a synchroniser busy, counted in the positions
// it looks at (setSyncWorkCounter), not timed: a bounded amount per byte whatever the bytes, for
// the front end's decode and walk and for a caller of decodeFrame on its own. And the index of
// free-format headers that makes it so decides nothing differently from scanning every distance.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/hostile_streams.h"
#include "tests/support/piecewise_decode.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

// Counts the synchroniser's work while it lives.
struct WorkCount {
  uint64_t work = 0;
  WorkCount() { mp3::setSyncWorkCounter(&work); }
  ~WorkCount() { mp3::setSyncWorkCounter(nullptr); }
};

struct PlainSearch {
  PlainSearch() { mp3::setSyncPlainSearch(true); }
  ~PlainSearch() { mp3::setSyncPlainSearch(false); }
};

// Positions looked at per byte: every byte is looked at as a candidate, a header compared by a
// run counts one, and each search a few distances; so a few per byte at most, where scanning
// every free-format distance of every candidate looks at hundreds.
constexpr double kMostWorkPerByte = 16;

uint64_t decodeBufferWork(const Bytes& b) {
  WorkCount count;
  mp3::DecoderState state;
  mp3::DecodedAudio audio;
  mp3::decodeBuffer(&state, b.data(), static_cast<int32_t>(b.size()), &audio, nullptr, nullptr);
  std::free(audio.pcm);
  return count.work;
}

uint64_t walkWork(const Bytes& b) {
  WorkCount count;
  mp3::forEachFrame(b.data(), static_cast<int32_t>(b.size()),
                    [](void*, const uint8_t*, int32_t, int32_t, const mp3::FrameInfo*) -> int32_t {
                      return 0;
                    },
                    nullptr);
  return count.work;
}

uint64_t frameLoopWork(const Bytes& b) {
  WorkCount count;
  decodeWholeBuffer(b.data(), b.size());
  return count.work;
}

TEST(SyncCost, WorkPerByteIsBoundedOnHostileBytes) {
  constexpr size_t kBytes = 1 << 19;
  for (const HostileShape& shape : hostileShapes()) {
    SCOPED_TRACE(shape.name);
    std::mt19937 rng(3);
    const Bytes b = shape.make(&rng, kBytes);
    const double bytes = static_cast<double>(b.size());
    EXPECT_LE(decodeBufferWork(b) / bytes, kMostWorkPerByte) << "decodeBuffer";
    EXPECT_LE(walkWork(b) / bytes, kMostWorkPerByte) << "forEachFrame";
    EXPECT_LE(frameLoopWork(b) / bytes, kMostWorkPerByte) << "decodeFrame";
  }
}

// The same frames and samples with plain scans, with each call's own index and with the front
// end's index kept across calls, on hostile bytes, random bytes rich in sync patterns and the
// corpus (free format, damage, junk).
TEST(SyncCost, IndexedSearchesDecideAsPlainOnes) {
  std::vector<std::pair<std::string, Bytes>> inputs;
  for (const HostileShape& shape : hostileShapes()) {
    std::mt19937 rng(4);
    inputs.emplace_back(shape.name, shape.make(&rng, 1 << 17));
  }
  std::mt19937 rng(5);
  const uint8_t pieces[] = {0xFF, 0xFB, 0xFA, 0xF3, 0xE3, 0xFF, 0x00, 0x02, 0x90, 0x10, 0x44, 0xC0};
  for (int k = 0; k < 4; ++k) {
    Bytes b(1 << 16);
    for (uint8_t& x : b) x = rng() % 3 == 0 ? pieces[rng() % sizeof pieces] : static_cast<uint8_t>(rng());
    inputs.emplace_back("sync-rich " + std::to_string(k), b);
  }
  for (const CorpusStream& c : loadCorpus()) inputs.emplace_back(c.file, readFile(c.path()));
  for (const CorpusStream& c : loadShapes()) inputs.emplace_back(c.file, readFile(c.path()));
  int compared = 0;
  for (const auto& input : inputs) {
    SCOPED_TRACE(input.first);
    const Bytes& b = input.second;
    FrameLoopResult plain;
    std::vector<int16_t> plainBuffer;
    {
      PlainSearch scan;
      plain = decodeWholeBuffer(b.data(), b.size());
      plainBuffer = samplesUpToFormatChange(plain);
    }
    const FrameLoopResult own = decodeWholeBuffer(b.data(), b.size());
    ASSERT_EQ(own.frames, plain.frames);
    ASSERT_EQ(own.pcm, plain.pcm);
    // decodeBuffer keeps one index for the whole buffer.
    mp3::DecoderState state;
    mp3::DecodedAudio audio;
    mp3::decodeBuffer(&state, b.data(), static_cast<int32_t>(b.size()), &audio, nullptr, nullptr);
    const std::vector<int16_t> kept(audio.pcm, audio.pcm + audio.sampleCount);
    std::free(audio.pcm);
    ASSERT_EQ(kept, plainBuffer);
    ++compared;
  }
  EXPECT_GE(compared, 60);
}

}  // namespace
