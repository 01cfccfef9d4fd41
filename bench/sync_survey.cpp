// SPDX-License-Identifier: MIT OR Apache-2.0
// How often the synchroniser takes bytes that are not MPEG audio for a frame, and how many
// genuine frames it loses, measured on seeded random data of several kinds and on the test
// corpus (its damaged copies carry junk in front of the stream and garbage between frames).
//
//   sync_survey [--mb N] [--seed S]        N megabytes of each kind of random data (default 16)
//
// Random data: "accepted offsets" counts every offset from which the synchroniser accepts a
// frame (the search goes on at the next byte after each), for several minimum runs (how many
// matching headers a run that meets the end of its stream needs before it confirms its
// candidate), and "decoder frames" the frames that a decoder walk (decodeFrame without output,
// as quenbar info walks) finds. Corpus and shapes: frames the decoder walk finds that are not
// genuine frames of the stream (inside junk or garbage), genuine frames it does not find, and
// offsets other than genuine frames that the synchroniser accepts.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"
#include "mp3/front/front.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The minimum runs compared: the matching headers a run that meets a tag or another stream's
// header needs before it confirms its candidate, and those a run that meets junk needs. 11 is
// more than a run holds: such a run never confirms (the rule before runs could meet the end of
// their stream).
struct Rule {
  int run;
  int beforeJunk;
  const char* name;
};
constexpr Rule kRules[] = {{11, 11, "never"}, {1, 1, "1/1"}, {2, 2, "2/2"}, {2, 3, "2/3"}, {3, 3, "3/3"}};
constexpr int kRuleCount = sizeof(kRules) / sizeof(kRules[0]);

// Offsets from which the synchroniser accepts a frame (searching on from the next byte after
// each), with the minimum run given; `skip` (sorted) lists offsets not to count (genuine frames).
int64_t acceptedOffsets(const uint8_t* data, int32_t length, const Rule& rule,
                        const std::set<int64_t>* skip = nullptr) {
  int64_t count = 0;
  int32_t pos = 0;
  while (pos < length) {
    int32_t freeFormat = 0;
    const mp3::SyncResult r = mp3::findFrameWithMinimumRuns(
        data + pos, length - pos, mp3::DataEnd::kStreamEnds, false, &freeFormat, rule.run,
        rule.beforeJunk);
    if (r.frameLength != 0) {
      if (skip == nullptr || skip->count(pos + r.offset) == 0) ++count;
      pos += r.offset + 1;
    } else if (r.offset == 0) {
      break;
    } else {
      pos += r.offset;
    }
  }
  return count;
}

// Offsets of the frames the decoder's walk finds (decodeFrame without output).
std::vector<int64_t> decoderFrames(const uint8_t* data, int32_t length) {
  std::vector<int64_t> frames;
  std::unique_ptr<mp3::DecoderState> state(new mp3::DecoderState());
  mp3::decoderReset(state.get());
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    info.channels = -1;
    mp3::decodeFrame(state.get(), data + pos, length - pos, nullptr, &info);
    if (info.bytesConsumed <= 0) break;
    if (info.channels != -1) {
      const uint8_t* h = state->lastHeader;
      const int32_t size = mp3::headerFrameLength(h, state->freeFormatSize) + mp3::headerPadding(h);
      frames.push_back(pos + info.bytesConsumed - size);
    }
    pos += info.bytesConsumed;
  }
  return frames;
}

Bytes uniform(std::mt19937* rng, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>((*rng)());
  return b;
}

// A third of the bytes drawn from sync bytes and header fragments.
Bytes syncRich(std::mt19937* rng, size_t n) {
  static const uint8_t pieces[] = {0xFF, 0xFB, 0xFA, 0xF3, 0xE3, 0xFF, 0x00, 0x02, 0x90, 0x10, 0x44, 0xC0};
  Bytes b(n);
  for (uint8_t& x : b) x = (*rng)() % 3 == 0 ? pieces[(*rng)() % sizeof pieces] : static_cast<uint8_t>((*rng)());
  return b;
}

// A valid header of random version, layer, rate and bitrate starts at one byte in 16.
Bytes headerRich(std::mt19937* rng, size_t n) {
  Bytes b = uniform(rng, n);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if ((*rng)() % 16 != 0) continue;
    uint8_t h[4];
    do {
      h[0] = 0xFF;
      h[1] = static_cast<uint8_t>(0xE0 | ((*rng)() & 0x1F));
      h[2] = static_cast<uint8_t>((*rng)());
      h[3] = static_cast<uint8_t>((*rng)());
    } while (!mp3::headerIsValid(h));
    std::memcpy(&b[i], h, 4);
  }
  return b;
}

// Headers of one stream (MPEG-1 Layer III, 44.1 kHz, any bitrate and padding) start at one
// byte in 16: frame lengths often land on another of them.
Bytes streamHeaderRich(std::mt19937* rng, size_t n) {
  Bytes b = uniform(rng, n);
  for (size_t i = 0; i + 4 <= n; ++i) {
    if ((*rng)() % 16 != 0) continue;
    b[i] = 0xFF;
    b[i + 1] = 0xFB;
    b[i + 2] = static_cast<uint8_t>(((1 + (*rng)() % 14) << 4) | ((*rng)() & 2));
    b[i + 3] = static_cast<uint8_t>((*rng)() & 0xCF);
  }
  return b;
}

void printRow(const char* name, const int64_t* row) {
  std::printf("%-52s %7" PRId64 " %6" PRId64 " %5" PRId64, name, row[0], row[1], row[2]);
  for (int r = 0; r < kRuleCount; ++r) std::printf(" %6" PRId64, row[3 + r]);
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 16;
  uint32_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::printf("Offsets the synchroniser accepts, by the matching headers a run that meets a tag or\n"
              "another stream / junk needs (never: the rule without such runs), and frames a\n"
              "decoder walk finds (this build's rule):\n");
  std::printf("%-32s %5s", "random data", "MB");
  for (const Rule& r : kRules) std::printf(" %7s", r.name);
  std::printf(" %14s\n", "decoder frames");
  struct Kind {
    const char* name;
    Bytes (*make)(std::mt19937*, size_t);
  };
  const Kind kinds[] = {{"uniform bytes", uniform}, {"sync-rich bytes", syncRich},
                        {"a header every 16 bytes", headerRich},
                        {"one stream's headers, 1 in 16", streamHeaderRich}};
  for (const Kind& k : kinds) {
    std::mt19937 rng(seed);
    int64_t accepted[kRuleCount] = {};
    int64_t frames = 0;
    // In blocks of 1 MB, so that every block is data of its own.
    for (size_t m = 0; m < megabytes; ++m) {
      const Bytes data = k.make(&rng, 1 << 20);
      const int32_t length = static_cast<int32_t>(data.size());
      for (int r = 0; r < kRuleCount; ++r) accepted[r] += acceptedOffsets(data.data(), length, kRules[r]);
      frames += static_cast<int64_t>(decoderFrames(data.data(), length).size());
    }
    std::printf("%-32s %5zu", k.name, megabytes);
    for (int r = 0; r < kRuleCount; ++r) std::printf(" %7" PRId64, accepted[r]);
    std::printf(" %14" PRId64 "\n", frames);
  }

  std::printf("\nCorpus and shapes: genuine frames; frames a decoder walk finds that are not genuine\n"
              "and genuine frames it loses; offsets inside the stream (not genuine frames) the\n"
              "synchroniser accepts, by minimum run:\n");
  std::printf("%-52s %7s %6s %5s", "stream", "genuine", "false", "lost");
  for (const Rule& r : kRules) std::printf(" %6s", r.name);
  std::printf("\n");
  int64_t totals[3 + kRuleCount] = {};
  std::vector<testsupport::CorpusStream> streams = testsupport::loadCorpus();
  for (const testsupport::CorpusStream& s : testsupport::loadShapes()) streams.push_back(s);
  for (const testsupport::CorpusStream& s : streams) {
    const Bytes data = testsupport::readFile(s.path());
    const uint8_t* start = data.data();
    uint32_t left = static_cast<uint32_t>(data.size());
    mp3::skipTags(&start, &left);
    const int64_t skipped = start - data.data();
    std::set<int64_t> genuine;
    for (const testsupport::CorpusFrame& f : testsupport::corpusFrames(s)) genuine.insert(f.offset - skipped);
    int64_t row[3 + kRuleCount] = {static_cast<int64_t>(genuine.size())};
    std::set<int64_t> found;
    for (int64_t at : decoderFrames(start, static_cast<int32_t>(left))) {
      found.insert(at);
      row[1] += genuine.count(at) == 0;
    }
    for (int64_t g : genuine) row[2] += found.count(g) == 0;
    for (int r = 0; r < kRuleCount; ++r) {
      row[3 + r] = acceptedOffsets(start, static_cast<int32_t>(left), kRules[r], &genuine);
    }
    bool show = !s.clean() || s.props.count("shape") != 0;
    for (int c = 0; c < 3 + kRuleCount; ++c) {
      totals[c] += row[c];
      show |= c > 0 && row[c] != 0;
    }
    if (show) printRow(s.file.c_str(), row);
  }
  printRow("all streams", totals);
  return 0;
}
