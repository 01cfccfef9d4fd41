// SPDX-License-Identifier: MIT OR Apache-2.0
// The exact PCM of a fixed set of streams, pinned by a hash: every stream of the corpus (Layers II
// and III, MPEG-1, 2 and 2.5, every channel mode, long, start, short and stop blocks, CRC, free
// format, tags, junk and garbage) and of its shapes (clips before tags, splices, trailing bytes,
// excerpts), Layer I/II streams from the test writer and the Layer III
// streams kept in tests/mp3/golden/streams (made by make_golden_streams with the conformance
// writer: mixed blocks at all nine sample rates, intensity stereo of both versions, every pair
// table, subblock gains, pre-emphasis, scale-factor reuse). Any change to the
// decoder's arithmetic or to the order of its operations changes a hash. The same test is built
// against every path of the decoder: the vector paths this processor takes, the plain scalar
// build (QUENBAR_SCALAR) and on x86 the SSE2 build without the AVX variants (QUENBAR_NO_AVX);
// all must give the pinned values.
//
// The inputs are pinned as well, so that a failure says whether the decoder or its input changed
// (the corpus comes from the installed lame, twolame and sox; the writer streams from the test
// writer and the standard library's random distributions).
//
// The float output (decodeFrameFloat: the values before the 16-bit rounding, times 2^-15) is
// pinned the same way, by a hash of its bits, and each float must round to the 16-bit sample.
//
// When a deliberate fix of the decoder changes the output, the failure message lists the new
// table to paste here; name the fix in the commit that re-pins.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/simd.h"
#include "tests/support/corpus.h"
#include "tests/support/mpeg_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Golden {
  const char* name;
  uint64_t input;     // FNV-1a of the stream's bytes
  int64_t samples;    // samples per channel over all decoded frames
  uint64_t pcm;       // FNV-1a of all PCM, 16-bit little-endian, in decoding order
};

// Pinned from the decoder as first built (and re-pinned only for named fixes).
const Golden kGolden[] = {
#include "tests/mp3/golden/golden_values.inc"
};

struct GoldenFloat {
  const char* name;
  uint64_t f32;  // FNV-1a of all float PCM, each sample's bits little-endian, in decoding order
};

const GoldenFloat kGoldenFloat[] = {
#include "tests/mp3/golden/golden_float_values.inc"
};

uint64_t fnv1a(const uint8_t* data, size_t size, uint64_t hash = 0xcbf29ce484222325ull) {
  for (size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

struct Decoded {
  int64_t samples = 0;
  uint64_t pcm = 0xcbf29ce484222325ull;
  uint64_t f32 = 0xcbf29ce484222325ull;
  int64_t floatSamples = 0;   // samples per channel of the float decode
  int64_t roundingDiffers = 0;  // float samples whose rounding is not the 16-bit sample
};

// The whole stream frame by frame, as a front end decodes it, from an exact-size copy: once to
// 16-bit samples and, with a state of its own, once to floats, frame beside frame.
Decoded decodeStream(const Bytes& bytes) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[bytes.size()]);
  std::memcpy(copy.get(), bytes.data(), bytes.size());
  auto state = std::make_unique<mp3::DecoderState>();
  auto floatState = std::make_unique<mp3::DecoderState>();
  std::memset(state.get(), 0, sizeof(*state));
  std::memset(floatState.get(), 0, sizeof(*floatState));
  std::vector<int16_t> pcm(2 * 1152);
  std::vector<float> fpcm(2 * 1152);
  Decoded out;
  const int32_t length = static_cast<int32_t>(bytes.size());
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    mp3::FrameInfo floatInfo{};
    const int32_t n = mp3::decodeFrame(state.get(), copy.get() + pos, length - pos, pcm.data(), &info);
    const int32_t nf =
        mp3::decodeFrameFloat(floatState.get(), copy.get() + pos, length - pos, fpcm.data(), &floatInfo);
    if (info.bytesConsumed == 0) break;
    pos += info.bytesConsumed;
    if (nf > 0) {
      out.floatSamples += nf;
      uint8_t le[4 * 2 * 1152];
      const int count = nf * floatInfo.channels;
      for (int i = 0; i < count; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &fpcm[i], 4);
        for (int b = 0; b < 4; ++b) le[4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
        if (n == nf && mp3::toSample16(fpcm[i] * 32768.0f) != pcm[i]) ++out.roundingDiffers;
      }
      out.f32 = fnv1a(le, static_cast<size_t>(4 * count), out.f32);
    }
    if (n <= 0) continue;
    out.samples += n;
    uint8_t le[2 * 2 * 1152];
    const int count = n * info.channels;
    for (int i = 0; i < count; ++i) {
      le[2 * i] = static_cast<uint8_t>(pcm[i] & 0xFF);
      le[2 * i + 1] = static_cast<uint8_t>((static_cast<uint16_t>(pcm[i]) >> 8) & 0xFF);
    }
    out.pcm = fnv1a(le, static_cast<size_t>(2 * count), out.pcm);
  }
  return out;
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes((std::istreambuf_iterator<char>(in)), {});
}

// ---- writer streams -------------------------------------------------------------------------

testsupport::FrameHeader header(int version, int layer, int bitrateIndex, int rateIndex, int mode,
                                bool crc = false) {
  testsupport::FrameHeader h;
  h.version = version;
  h.layer = layer;
  h.bitrateIndex = bitrateIndex;
  h.sampleRateIndex = rateIndex;
  h.mode = mode;
  h.crc = crc;
  return h;
}

// `frames` random frames of legal codes; joint stereo frames cycle through the four bounds.
Bytes writerStream(testsupport::FrameHeader h, int frames, uint32_t seed, int freeFormatBytes = 0,
                   int loudestScale = 9) {
  std::mt19937 rng(seed);
  Bytes bytes;
  for (int i = 0; i < frames; ++i) {
    h.padding = freeFormatBytes == 0 && i % 3 == 1;
    if (h.mode == testsupport::kJointStereo) h.modeExtension = i % 4;
    testsupport::Layer12Frame f = testsupport::randomLayer12Frame(&rng, h, freeFormatBytes, loudestScale);
    EXPECT_TRUE(testsupport::writeLayer12Frame(f, &bytes));
  }
  return bytes;
}

struct WriterCase {
  const char* name;
  Bytes (*make)();
};

using testsupport::kDualChannel;
using testsupport::kJointStereo;
using testsupport::kMpeg1;
using testsupport::kMpeg2;
using testsupport::kSingleChannel;
using testsupport::kStereo;

const WriterCase kWriterCases[] = {
    {"writer-l1-m1-44100-stereo-384",
     [] { return writerStream(header(kMpeg1, 1, 12, 0, kStereo), 120, 1); }},
    {"writer-l1-m1-48000-joint-256-crc",
     [] { return writerStream(header(kMpeg1, 1, 8, 1, kJointStereo, true), 120, 2); }},
    {"writer-l1-m1-32000-mono-128",
     [] { return writerStream(header(kMpeg1, 1, 4, 2, kSingleChannel), 120, 3); }},
    {"writer-l1-m1-44100-dual-free",
     [] { return writerStream(header(kMpeg1, 1, 0, 0, kDualChannel), 120, 4, 900); }},
    {"writer-l1-m1-44100-stereo-448-loud",
     [] { return writerStream(header(kMpeg1, 1, 14, 0, kStereo), 60, 5, 0, 0); }},
    {"writer-l1-m2-22050-joint-128",
     [] { return writerStream(header(kMpeg2, 1, 9, 0, kJointStereo), 120, 6); }},
    {"writer-l1-m2-16000-mono-64-crc",
     [] { return writerStream(header(kMpeg2, 1, 5, 2, kSingleChannel, true), 120, 7); }},
    {"writer-l2-m1-48000-joint-384-loud",
     [] { return writerStream(header(kMpeg1, 2, 14, 1, kJointStereo), 60, 8, 0, 0); }},
    {"writer-l2-m1-32000-mono-48",
     [] { return writerStream(header(kMpeg1, 2, 6, 2, kSingleChannel), 60, 9); }},
    {"writer-l2-m2-24000-dual-160-crc",
     [] { return writerStream(header(kMpeg2, 2, 14, 1, kDualChannel, true), 60, 10); }},
};

struct Actual {
  std::string name;
  uint64_t input;
  Decoded decoded;
};

// The kept Layer III streams, by name (file name without .mp3), in name order.
std::vector<std::string> keptStreams() {
  std::vector<std::string> names;
  const std::string dir = std::string(QUENBAR_SOURCE_DIR) + "/tests/mp3/golden/streams";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n.size() > 4 && n.compare(n.size() - 4, 4, ".mp3") == 0) names.push_back(n.substr(0, n.size() - 4));
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Actual> actualValues() {
  std::vector<Actual> out;
  for (const std::string& name : keptStreams()) {
    Bytes bytes = readFile(std::string(QUENBAR_SOURCE_DIR) + "/tests/mp3/golden/streams/" + name + ".mp3");
    out.push_back({name, fnv1a(bytes.data(), bytes.size()), decodeStream(bytes)});
  }
  std::vector<testsupport::CorpusStream> corpus = testsupport::loadCorpus();
  for (const testsupport::CorpusStream& s : testsupport::loadShapes()) corpus.push_back(s);
  for (const testsupport::CorpusStream& s : corpus) {
    Bytes bytes = readFile(s.path());
    EXPECT_FALSE(bytes.empty()) << s.path();
    out.push_back({s.name, fnv1a(bytes.data(), bytes.size()), decodeStream(bytes)});
  }
  for (const WriterCase& c : kWriterCases) {
    Bytes bytes = c.make();
    out.push_back({c.name, fnv1a(bytes.data(), bytes.size()), decodeStream(bytes)});
  }
  return out;
}

std::string table(const std::vector<Actual>& values) {
  std::string text;
  char line[256];
  for (const Actual& a : values) {
    std::snprintf(line, sizeof(line), "    {\"%s\", 0x%016" PRIx64 "ull, %" PRId64 ", 0x%016" PRIx64 "ull},\n",
                  a.name.c_str(), a.input, a.decoded.samples, a.decoded.pcm);
    text += line;
  }
  return text;
}

TEST(GoldenOutput, EveryPinnedStreamDecodesToItsPinnedPcm) {
  std::printf("decoder path: %s%s\n", mp3::simd::kName,
              mp3::simd::wideAvailable() ? " with the AVX synthesis and inverse MDCT" : "");
  const std::vector<Actual> actual = actualValues();
  bool allSame = true;
  for (const Golden& g : kGolden) {
    const Actual* a = nullptr;
    for (const Actual& candidate : actual) {
      if (candidate.name == g.name) a = &candidate;
    }
    if (a == nullptr) {
      ADD_FAILURE() << g.name << ": the stream is no longer made";
      allSame = false;
      continue;
    }
    if (a->input != g.input) {
      ADD_FAILURE() << g.name << ": the input stream differs from the pinned one (a different "
                    << "encoder, sox or test writer), so its output says nothing about the decoder";
      allSame = false;
      continue;
    }
    EXPECT_EQ(a->decoded.samples, g.samples) << g.name;
    EXPECT_EQ(a->decoded.pcm, g.pcm) << g.name << ": the decoded PCM changed";
    allSame = allSame && a->decoded.samples == g.samples && a->decoded.pcm == g.pcm;
  }
  // A writer stream or kept file added without a pinned value would go unchecked.
  std::vector<std::string> ours = keptStreams();
  for (const WriterCase& c : kWriterCases) ours.push_back(c.name);
  EXPECT_GE(ours.size(), 30u) << "the kept streams are missing";
  for (const std::string& name : ours) {
    bool pinned = false;
    for (const Golden& g : kGolden) pinned = pinned || name == g.name;
    EXPECT_TRUE(pinned) << name << " is not pinned";
    allSame = allSame && pinned;
  }
  if (!allSame) std::printf("Values of this build:\n%s", table(actual).c_str());
}

std::string floatTable(const std::vector<Actual>& values) {
  std::string text;
  char line[256];
  for (const Actual& a : values) {
    std::snprintf(line, sizeof(line), "    {\"%s\", 0x%016" PRIx64 "ull},\n", a.name.c_str(), a.decoded.f32);
    text += line;
  }
  return text;
}

// The floats are the values that the 16-bit samples round, on every stream, and their bits are
// pinned like the 16-bit samples.
TEST(GoldenOutput, EveryPinnedStreamDecodesToItsPinnedFloats) {
  const std::vector<Actual> actual = actualValues();
  bool allSame = true;
  for (const Actual& a : actual) {
    EXPECT_EQ(a.decoded.floatSamples, a.decoded.samples) << a.name;
    EXPECT_EQ(a.decoded.roundingDiffers, 0) << a.name << ": floats that do not round to the 16-bit samples";
    bool pinned = false;
    for (const GoldenFloat& g : kGoldenFloat) {
      if (a.name != g.name) continue;
      pinned = true;
      EXPECT_EQ(a.decoded.f32, g.f32) << a.name << ": the decoded floats changed";
      allSame = allSame && a.decoded.f32 == g.f32;
    }
    EXPECT_TRUE(pinned) << a.name << ": no pinned float hash";
    allSame = allSame && pinned;
  }
  EXPECT_EQ(sizeof(kGoldenFloat) / sizeof(kGoldenFloat[0]), actual.size());
  if (!allSame) std::printf("Float values of this build:\n%s", floatTable(actual).c_str());
}

}  // namespace
