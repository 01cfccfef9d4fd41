// How often the synchroniser takes bytes that are not MPEG audio for a frame, and how many
// genuine frames it loses, measured on seeded random data of several kinds and on the test
// corpus (its damaged copies carry junk in front of the stream and garbage between frames).
//
//   sync_survey [--mb N] [--seed S]        N megabytes of each kind of random data (default 16)
//
// Random data: "accepted offsets" counts every offset from which findFirstFrame accepts a frame
// (the search goes on at the next byte after each), "decoder frames" the frames that a decoder
// walk (decodeFrame without output, as quenbar info walks) finds. Corpus: frames the decoder walk
// finds that are not genuine frames of the stream (inside junk or garbage) and genuine frames it
// does not find.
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

int64_t acceptedOffsets(const Bytes& data) {
  const int32_t length = static_cast<int32_t>(data.size());
  int64_t count = 0;
  int32_t pos = 0;
  while (pos < length) {
    int32_t freeFormat = 0;
    int32_t frameLength = 0;
    const int32_t offset = mp3::findFirstFrame(data.data() + pos, length - pos, &freeFormat, &frameLength);
    if (frameLength != 0) {
      ++count;
      pos += offset + 1;
    } else if (offset == 0) {
      break;
    } else {
      pos += offset;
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

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = 16;
  uint32_t seed = 1;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mb") == 0) megabytes = std::strtoul(argv[i + 1], nullptr, 10);
    if (std::strcmp(argv[i], "--seed") == 0) seed = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
  }
  std::printf("%-28s %10s %16s %16s\n", "random data", "MB", "accepted offsets", "decoder frames");
  struct Kind {
    const char* name;
    Bytes (*make)(std::mt19937*, size_t);
  };
  const Kind kinds[] = {{"uniform bytes", uniform}, {"sync-rich bytes", syncRich},
                        {"a header every 16 bytes", headerRich},
                        {"one stream's headers, 1 in 16", streamHeaderRich}};
  for (const Kind& k : kinds) {
    std::mt19937 rng(seed);
    int64_t accepted = 0;
    int64_t frames = 0;
    // In blocks of 1 MB, so that every block is data of its own.
    for (size_t m = 0; m < megabytes; ++m) {
      const Bytes data = k.make(&rng, 1 << 20);
      accepted += acceptedOffsets(data);
      frames += static_cast<int64_t>(decoderFrames(data.data(), static_cast<int32_t>(data.size())).size());
    }
    std::printf("%-28s %10zu %16" PRId64 " %16" PRId64 "\n", k.name, megabytes, accepted, frames);
  }

  std::printf("\n%-44s %8s %10s %10s %14s\n", "corpus stream", "genuine", "not genuine", "lost",
              "false offsets");
  int64_t totalFalse = 0;
  int64_t totalLost = 0;
  int64_t totalGenuine = 0;
  int64_t totalFalseOffsets = 0;
  for (const testsupport::CorpusStream& s : testsupport::loadCorpus()) {
    const Bytes data = testsupport::readFile(s.path());
    const uint8_t* start = data.data();
    uint32_t left = static_cast<uint32_t>(data.size());
    mp3::skipTags(&start, &left);
    const int64_t skipped = start - data.data();
    std::set<int64_t> genuine;
    for (const testsupport::CorpusFrame& f : testsupport::corpusFrames(s)) genuine.insert(f.offset);
    int64_t notGenuine = 0;
    std::set<int64_t> found;
    for (int64_t at : decoderFrames(start, static_cast<int32_t>(left))) {
      found.insert(at + skipped);
      notGenuine += genuine.count(at + skipped) == 0;
    }
    int64_t lost = 0;
    for (int64_t g : genuine) lost += found.count(g) == 0;
    // Offsets inside the stream from which the synchroniser accepts something that is not a
    // genuine frame (a false header in audio data or in junk whose run holds).
    int64_t falseOffsets = 0;
    {
      const int32_t length = static_cast<int32_t>(left);
      int32_t pos = 0;
      while (pos < length) {
        int32_t freeFormat = 0;
        int32_t frameLength = 0;
        const int32_t offset = mp3::findFirstFrame(start + pos, length - pos, &freeFormat, &frameLength);
        if (frameLength == 0) {
          if (offset == 0) break;
          pos += offset;
          continue;
        }
        falseOffsets += genuine.count(pos + offset + skipped) == 0;
        pos += offset + 1;
      }
    }
    totalFalseOffsets += falseOffsets;
    totalFalse += notGenuine;
    totalLost += lost;
    totalGenuine += static_cast<int64_t>(genuine.size());
    if (notGenuine != 0 || lost != 0 || falseOffsets != 0 || !s.clean()) {
      std::printf("%-44s %8zu %10" PRId64 " %10" PRId64 " %14" PRId64 "\n", s.file.c_str(),
                  genuine.size(), notGenuine, lost, falseOffsets);
    }
  }
  std::printf("%-44s %8" PRId64 " %10" PRId64 " %10" PRId64 " %14" PRId64 "\n", "all streams",
              totalGenuine, totalFalse, totalLost, totalFalseOffsets);
  return 0;
}
