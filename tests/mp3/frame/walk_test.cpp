// SPDX-License-Identifier: MIT OR Apache-2.0
// Walking a stream (decodeFrameTo with walk set) takes every frame as decoding it does: the same
// results and consumed bytes call by call, the same trust, re-synchronisations and bad frames,
// and the same Layer III reservoir, on the corpus, the kept conformance streams and damaged
// copies of them; and walkFrames' runs take the frames as those calls do.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Returns the number of calls compared.
int64_t compareWalkWithDecode(const Bytes& bytes, const std::string& what) {
  // The copy is one byte longer than the stream, so an empty stream still gets a block; only
  // `length` bytes are ever handed to either call.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  // Two separately zeroed states take the same bytes at the same position, one decoding and one
  // walking, so any drift in the state they carry shows at the call where it begins.
  auto decoded = std::make_unique<mp3::DecoderState>();
  auto walked = std::make_unique<mp3::DecoderState>();
  std::memset(decoded.get(), 0, sizeof(mp3::DecoderState));
  std::memset(walked.get(), 0, sizeof(mp3::DecoderState));
  // Room for one frame of up to 1152 samples in two channels.
  std::vector<float> pcm(2 * 1152);
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t pos = 0;
  int64_t calls = 0;
  int64_t withSamples = 0;
  while (pos < length) {
    mp3::FrameInfo a{}, b{};
    // Each call gets everything from pos to the end, as a caller holding the whole buffer would
    // pass it.
    const int32_t n = mp3::decodeFrameFloat(decoded.get(), copy.get() + pos, length - pos, pcm.data(), &a);
    const int32_t w =
        mp3::decodeFrameTo(walked.get(), copy.get() + pos, length - pos, mp3::PcmOut{nullptr, nullptr, true}, &b);
    ++calls;
    EXPECT_EQ(w, n) << what << " at " << pos;
    // FrameInfo is compared byte for byte, so every field must agree, including ones this test
    // never names.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << " at " << pos;
    EXPECT_EQ(walked->reservoirSize, decoded->reservoirSize) << what << " at " << pos;
    EXPECT_EQ(std::memcmp(walked->reservoir, decoded->reservoir, static_cast<size_t>(decoded->reservoirSize)), 0)
        << what << " at " << pos;
    EXPECT_EQ(std::memcmp(walked->lastHeader, decoded->lastHeader, 4), 0) << what << " at " << pos;
    EXPECT_EQ(walked->freeFormatSize, decoded->freeFormatSize) << what << " at " << pos;
    // Stops at the first divergence, so one fault is reported once rather than at every later
    // position.
    if (::testing::Test::HasFailure()) return calls;
    // At least one call must give samples, so a stream on which nothing decodes cannot pass by
    // agreeing on nothing.
    withSamples += n > 0;
    // A call that consumes nothing would leave pos where it is forever.
    if (a.bytesConsumed == 0) break;
    pos += a.bytesConsumed;
  }
  EXPECT_GT(withSamples, 0) << what;
  return calls;
}

// walkFrames' runs against decodeFrameTo's walk call by call, with runs cut by a window of
// random size and capacity. Returns the frames the runs took.
int64_t compareRunsWithWalk(const Bytes& bytes, const std::string& what, std::mt19937* rng) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size() + 1]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  auto single = std::make_unique<mp3::DecoderState>();
  auto runs = std::make_unique<mp3::DecoderState>();
  std::memset(single.get(), 0, sizeof(mp3::DecoderState));
  std::memset(runs.get(), 0, sizeof(mp3::DecoderState));
  const mp3::PcmOut walk{nullptr, nullptr, true};
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t pos = 0;
  int64_t taken = 0;
  auto sameState = [&](const char* where) {
    EXPECT_EQ(runs->reservoirSize, single->reservoirSize) << what << " " << where << " at " << pos;
    EXPECT_EQ(std::memcmp(runs->lastHeader, single->lastHeader, 4), 0) << what << " " << where << " at " << pos;
    EXPECT_EQ(runs->freeFormatSize, single->freeFormatSize) << what << " " << where << " at " << pos;
    EXPECT_EQ(runs->searchResumed, single->searchResumed) << what << " " << where << " at " << pos;
    EXPECT_EQ(runs->touched, single->touched) << what << " " << where << " at " << pos;
  };
  mp3::WalkedFrame run[64];
  while (pos < length) {
    // The window is between 1 and 40000 bytes, capped by what is left; the capacity is between 1
    // and 64, the size of `run`. A run can therefore be ended by either limit.
    const int32_t window = std::min<int32_t>(length - pos, 1 + static_cast<int32_t>((*rng)() % 40000));
    const int32_t capacity = 1 + static_cast<int32_t>((*rng)() % 64);
    const int32_t count = mp3::walkFrames(runs.get(), copy.get() + pos, window, run, capacity);
    EXPECT_LE(count, capacity) << what;
    const int32_t runStart = pos;
    // Each frame the run reports is replayed by a single walk call over the full remainder: same
    // samples, same size, same reservoir size before it.
    for (int32_t i = 0; i < count; ++i) {
      const int32_t reservoirBefore = single->reservoirSize;
      mp3::FrameInfo info{};
      const int32_t n = mp3::decodeFrameTo(single.get(), copy.get() + pos, length - pos, walk, &info);
      EXPECT_EQ(run[i].samples, n) << what << " at " << pos;
      EXPECT_EQ(run[i].size, info.bytesConsumed) << what << " at " << pos;
      EXPECT_EQ(run[i].reservoirBefore, reservoirBefore) << what << " at " << pos;
      // A taken frame and the next header's 4 bytes must lie inside the window. For example, with
      // a 1000-byte window, a 417-byte frame starting 580 bytes in ends at 997, and 997 + 4 = 1001
      // exceeds the window, so that frame must not be in the run.
      EXPECT_LE(pos + run[i].size + 4, runStart + window) << what << " at " << pos;
      if (::testing::Test::HasFailure()) return taken;
      pos += info.bytesConsumed;
      ++taken;
    }
    sameState("after a run");
    if (::testing::Test::HasFailure()) return taken;
    // The driver's own call, on both.
    mp3::FrameInfo a{}, b{};
    // After a run stops, one full-remainder call on each state moves past whatever stopped it,
    // such as junk, a cut frame or a full run array. The two calls must again agree.
    const int32_t n = mp3::decodeFrameTo(single.get(), copy.get() + pos, length - pos, walk, &a);
    const int32_t w = mp3::decodeFrameTo(runs.get(), copy.get() + pos, length - pos, walk, &b);
    EXPECT_EQ(w, n) << what << " at " << pos;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << what << " at " << pos;
    sameState("after a call");
    // A call that consumes nothing ends the loop, as in the decode comparison.
    if (::testing::Test::HasFailure() || a.bytesConsumed == 0) break;
    pos += a.bytesConsumed;
  }
  return taken;
}

// The corpus and the kept golden streams, by name.
std::vector<std::pair<std::string, Bytes>> corpusAndKeptStreams() {
  std::vector<std::pair<std::string, Bytes>> streams;
  for (const testsupport::CorpusStream& s : testsupport::loadCorpus()) {
    streams.push_back({s.name, testsupport::readFile(s.path())});
  }
  const std::string kept = std::string(QUENBAR_SOURCE_DIR) + "/tests/mp3/golden/streams";
  // If the folder cannot be opened, only the corpus is returned; the tests' check of more than 70
  // streams then fails.
  if (DIR* d = opendir(kept.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      // Only names ending in ".mp3" with something before the suffix are taken, which also skips
      // "." and "..".
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mp3") == 0) {
        streams.push_back({n, testsupport::readFile(kept + "/" + n)});
      }
    }
    closedir(d);
  }
  return streams;
}

TEST(WalkFrames, TakesEveryFrameAsDecodingDoes) {
  const std::vector<std::pair<std::string, Bytes>> streams = corpusAndKeptStreams();
  ASSERT_GT(streams.size(), 70u);
  std::mt19937 rng(3);
  int64_t calls = 0;
  for (const auto& [name, bytes] : streams) {
    calls += compareWalkWithDecode(bytes, name);
    // Damaged: bytes changed here and there (side information, main data, headers).
    Bytes damaged = bytes;
    // Each of the 40 picks XORs its byte with a value from 1 to 255, so the byte it hits changes.
    for (int i = 0; i < 40; ++i) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    calls += compareWalkWithDecode(damaged, name + " damaged");
  }
  EXPECT_GT(calls, 10000);
}

TEST(WalkFrames, RunsTakeFramesAsSingleCallsDo) {
  const std::vector<std::pair<std::string, Bytes>> streams = corpusAndKeptStreams();
  ASSERT_GT(streams.size(), 70u);
  std::mt19937 rng(5);
  int64_t taken = 0;
  int64_t takenDamaged = 0;
  for (const auto& [name, bytes] : streams) {
    taken += compareRunsWithWalk(bytes, name, &rng);
    // Damaged (headers, side information, main data), cut short, and spliced with another
    // stream of other headers.
    Bytes damaged = bytes;
    for (int i = 0; i < 40; ++i) damaged[rng() % damaged.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
    takenDamaged += compareRunsWithWalk(damaged, name + " damaged", &rng);
    // Cut at two thirds of the stream's length, which usually falls inside a frame.
    Bytes cut(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() * 2 / 3));
    taken += compareRunsWithWalk(cut, name + " cut", &rng);
    // The other stream is drawn at random and may be this one. It is joined from a third of its
    // length onward to this stream's first half.
    const Bytes& other = streams[rng() % streams.size()].second;
    Bytes spliced(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(bytes.size() / 2));
    spliced.insert(spliced.end(), other.begin() + static_cast<ptrdiff_t>(other.size() / 3), other.end());
    taken += compareRunsWithWalk(spliced, name + " spliced", &rng);
  }
  EXPECT_GT(taken, 10000);
  // Damaged copies are counted apart, so they must still give runs of real frames, not only
  // agreement on few.
  EXPECT_GT(takenDamaged, 1000);
}

}  // namespace
