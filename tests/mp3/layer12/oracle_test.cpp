// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer I and II decoding against libmpg123, frame by frame: the Layer II streams of the
// corpus (twolame) and random Layer I and II streams from the test writer, which no encoder
// makes (Layer I, every quantiser, every selection pattern and joint-stereo bound, changing
// bitrates). libmad decodes the same streams as a second opinion, printed beside.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"
#include "tests/support/mpeg_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Peak signal-to-noise ratio the decoder must reach against libmpg123 on every stream.
constexpr double kMinPsnr = 110.0;

// The frames one decoder decoded (with samples), in stream order, and their PCM.
struct Decoded {
  struct Frame {
    int64_t start;  // first header byte
    int64_t end;    // just past the frame
    int32_t channels;
    int32_t samples;
    size_t pcmIndex;
  };
  std::vector<Frame> frames;
  std::vector<int16_t> pcm;
};

// Decodes data[from..to) frame by frame, as a front end would; offsets are counted from the
// start of data. The input is an exact-size heap copy so that AddressSanitizer sees any read
// past it.
Decoded decodeAll(const Bytes& data, size_t from, size_t to) {
  const size_t size = to - from;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data.data() + from, size);
  auto state = std::make_unique<mp3::DecoderState>();
  mp3::decoderReset(state.get());
  Decoded out;
  int16_t pcm[2 * 1152];
  size_t pos = 0;
  while (pos < size) {
    mp3::FrameInfo info{};
    int32_t n = mp3::decodeFrame(state.get(), copy.get() + pos, static_cast<int32_t>(size - pos),
                                 pcm, &info);
    if (info.bytesConsumed <= 0) break;
    pos += static_cast<size_t>(info.bytesConsumed);
    if (n > 0) {
      const uint8_t* h = state->lastHeader;
      int64_t length = mp3::headerFrameLength(h, state->freeFormatSize) + mp3::headerPadding(h);
      int64_t end = static_cast<int64_t>(from + pos);
      out.frames.push_back({end - length, end, info.channels, n, out.pcm.size()});
      out.pcm.insert(out.pcm.end(), pcm, pcm + n * info.channels);
    }
  }
  return out;
}

Decoded fromOracle(const testsupport::OracleStream& oracle) {
  Decoded out;
  out.pcm = oracle.pcm;
  for (const auto& f : oracle.frames) {
    if (f.samples > 0) {
      out.frames.push_back({f.offset, f.offset + f.length, f.channels, f.samples,
                            static_cast<size_t>(f.pcmIndex)});
    }
  }
  return out;
}

struct Comparison {
  double squares = 0.0;
  size_t count = 0;
  int maxDiff = 0;
  int compared = 0;   // frames both decoded, in the figure
  int restarts = 0;   // frames both decoded after different predecessors, not in the figure
  std::vector<int64_t> firstOnly;   // starts of frames only the first decoder decoded
  std::vector<int64_t> secondOnly;  // starts of frames only the second decoder decoded
  double psnr() const {
    if (count == 0) return 0.0;
    if (squares == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(32767.0 * 32767.0 / (squares / static_cast<double>(count)));
  }
};

// Matches frames by position. The PSNR covers the frames that both decoders decoded after the
// same predecessor (or as the first frame of both): after a re-synchronisation the synthesis
// starts from silence, which another decoder need not do, so the first frame after one is only
// counted, not measured. Both decoders must give the same number of samples.
Comparison compare(const Decoded& a, const Decoded& b) {
  Comparison c;
  std::map<int64_t, const Decoded::Frame*> bByStart;
  std::map<int64_t, int> bEnds;  // end -> 1
  for (const auto& f : b.frames) {
    bByStart[f.start] = &f;
    bEnds[f.end] = 1;
  }
  std::map<int64_t, int> aStarts;
  for (const auto& f : a.frames) aStarts[f.start] = 1;
  for (const auto& f : b.frames) {
    if (!aStarts.count(f.start)) c.secondOnly.push_back(f.start);
  }
  for (size_t i = 0; i < a.frames.size(); ++i) {
    const Decoded::Frame& f = a.frames[i];
    auto it = bByStart.find(f.start);
    if (it == bByStart.end() || it->second->end != f.end) {
      c.firstOnly.push_back(f.start);
      continue;
    }
    const Decoded::Frame& o = *it->second;
    EXPECT_EQ(o.samples, f.samples) << "frame at " << f.start;
    EXPECT_EQ(o.channels, f.channels) << "frame at " << f.start;
    if (o.samples != f.samples || o.channels != f.channels) continue;
    bool bothFirst = i == 0 && &o == &b.frames[0];
    bool samePredecessor = i > 0 && a.frames[i - 1].end == f.start && bEnds.count(f.start);
    if (!bothFirst && !samePredecessor) {
      ++c.restarts;
      continue;
    }
    size_t n = static_cast<size_t>(f.samples) * static_cast<size_t>(f.channels);
    for (size_t k = 0; k < n; ++k) {
      int d = a.pcm[f.pcmIndex + k] - b.pcm[o.pcmIndex + k];
      c.squares += static_cast<double>(d) * d;
      if (std::abs(d) > c.maxDiff) c.maxDiff = std::abs(d);
    }
    c.count += n;
    ++c.compared;
  }
  return c;
}

struct Worst {
  double psnr = std::numeric_limits<double>::infinity();
  std::string name;
  void add(double value, const std::string& what) {
    if (value < psnr) {
      psnr = value;
      name = what;
    }
  }
};

struct Outcome {
  Comparison ours;       // our decoder against the reference
  std::string reference;
};

// Our decoder against libmpg123, or against libmad where the two outside decoders disagree
// with each other (then libmad is taken and the reason printed): the stream must reach the
// PSNR bound against the reference.
Outcome checkStream(const std::string& name, const Bytes& bytes, const Decoded& ours,
                    Worst* worst) {
  testsupport::OracleStream first = testsupport::mpg123Decode(bytes);
  testsupport::OracleStream second = testsupport::madDecode(bytes);
  EXPECT_TRUE(first.ok) << name << ": " << first.error;
  Decoded mpg123 = fromOracle(first);
  Decoded mad = fromOracle(second);
  Outcome out{compare(ours, mpg123), "libmpg123"};
  if (out.ours.psnr() < kMinPsnr && second.ok) {
    Comparison oracles = compare(mpg123, mad);
    Comparison withMad = compare(ours, mad);
    if (oracles.psnr() < kMinPsnr && withMad.psnr() >= kMinPsnr) {
      std::cout << name << ": libmpg123 and libmad disagree (" << oracles.psnr()
                << " dB); against libmpg123 " << out.ours.psnr() << " dB, against libmad "
                << withMad.psnr() << " dB: libmad taken as the reference" << std::endl;
      out = Outcome{withMad, "libmad"};
    }
  }
  EXPECT_GT(out.ours.compared, 0) << name;
  EXPECT_GE(out.ours.psnr(), kMinPsnr)
      << name << " against " << out.reference << ": max difference " << out.ours.maxDiff;
  worst->add(out.ours.psnr(), name + " (" + out.reference + ")");
  return out;
}

void report(const char* what, int streams, int frames, const Worst& worst) {
  std::cout << what << ": " << streams << " streams, " << frames << " frames; worst PSNR "
            << worst.psnr << " dB (" << worst.name << ")" << std::endl;
}

TEST(Layer12Oracle, CorpusLayerTwoStreams) {
  int streams = 0;
  int frames = 0;
  Worst worst;
  for (const testsupport::CorpusStream& s : testsupport::loadCorpus()) {
    if (s.layer != 2) continue;
    SCOPED_TRACE(s.name);
    Bytes bytes = testsupport::readFile(s.path());
    // The front end steps over ID3 tags; the frame decoder is given what lies between them.
    size_t from = static_cast<size_t>(s.id3v2);
    size_t to = bytes.size() - (s.id3v1 ? 128 : 0);
    Decoded ours = decodeAll(bytes, from, to);
    Outcome out = checkStream(s.name, bytes, ours, &worst);
    const Comparison& c = out.ours;
    std::map<int64_t, int64_t> genuine;  // start -> end of the stream's real frames
    for (const auto& f : testsupport::corpusFrames(s)) genuine[f.offset] = f.offset + f.length;
    if (s.clean()) {
      EXPECT_EQ(c.restarts, 0);
      EXPECT_TRUE(c.firstOnly.empty()) << "frames only we decoded";
      EXPECT_TRUE(c.secondOnly.empty()) << "frames only " << out.reference << " decoded";
      EXPECT_EQ(ours.frames.size(), genuine.size());
    } else {
      // Damaged copies: a frame that garbage follows has no matching header after it and is
      // dropped, and the search starts afresh after it; whatever we decode is a real frame.
      for (int64_t start : c.firstOnly) EXPECT_TRUE(genuine.count(start)) << "frame at " << start;
      for (int64_t start : c.secondOnly) {
        auto it = genuine.find(start);
        if (it != genuine.end()) {
          EXPECT_FALSE(genuine.count(it->second)) << "dropped frame at " << start
                                                   << " is followed by a frame";
        }
      }
      EXPECT_LE(c.restarts, s.garbage + 1);
    }
    frames += c.compared;
    ++streams;
  }
  EXPECT_GT(streams, 10);
  report("corpus Layer II", streams, frames, worst);
}

// Random streams of one family: each stream keeps version, layer, sample rate and channel count
// (what a decoder treats as one stream) and changes bitrate, padding, stereo mode and joint-stereo
// bound, CRC and loudness from frame to frame.
struct Family {
  const char* name;
  int version;
  int layer;
};

int streamsPerFamily() {
  const char* env = std::getenv("QUENBAR_RANDOM_STREAMS");
  return env != nullptr ? std::atoi(env) : 12;
}

Bytes randomStream(std::mt19937* rng, const Family& family, int frames, bool mono, bool crc,
                   bool corruptCrc) {
  using namespace testsupport;
  auto uniform = [rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  FrameHeader h;
  h.version = family.version;
  h.layer = family.layer;
  h.sampleRateIndex = uniform(0, 2);
  int loudest = uniform(3, 24);
  Bytes bytes;
  for (int i = 0; i < frames; ++i) {
    // Bitrates too low for the frame's allocation fields (Layer I stereo at 32 kbit/s) are
    // drawn again.
    for (;;) {
      h.bitrateIndex = uniform(1, 14);
      // MPEG-1 Layer II allows 32, 48, 56 and 80 kbit/s for single channel only and 224 kbit/s
      // and more for two channels only (ISO/IEC 11172-3 2.4.2.3); libmad holds streams to it.
      if (family.version == kMpeg1 && family.layer == 2) {
        static const int kMono[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        static const int kTwo[] = {4, 6, 7, 8, 9, 10, 11, 12, 13, 14};
        h.bitrateIndex = mono ? kMono[uniform(0, 9)] : kTwo[uniform(0, 9)];
      }
      h.padding = uniform(0, 2) == 0;
      h.mode = mono ? kSingleChannel : uniform(0, 2);
      h.modeExtension = uniform(0, 3);
      h.crc = crc && uniform(0, 3) != 0;
      h.privateBit = uniform(0, 1);
      Layer12Frame f = randomLayer12Frame(rng, h, 0, loudest);
      f.corruptCrc = corruptCrc;
      f.ancillaryByte = static_cast<uint8_t>(uniform(0, 255));
      if (writeLayer12Frame(f, &bytes)) break;
    }
  }
  return bytes;
}

TEST(Layer12Oracle, RandomWriterStreams) {
  const Family families[] = {
      {"Layer I MPEG-1", testsupport::kMpeg1, 1},
      {"Layer I MPEG-2", testsupport::kMpeg2, 1},
      {"Layer II MPEG-1", testsupport::kMpeg1, 2},
      {"Layer II MPEG-2", testsupport::kMpeg2, 2},
  };
  const int perFamily = streamsPerFamily();
  uint32_t seed = 1;
  for (const Family& family : families) {
    int frames = 0;
    Worst worst, madWorst;
    for (int k = 0; k < perFamily; ++k, ++seed) {
      std::mt19937 rng(seed);
      bool mono = k % 4 == 3;
      bool crc = k % 3 != 0;
      int count = family.layer == 1 ? 30 : 25;
      Bytes bytes = randomStream(&rng, family, count, mono, crc, false);
      std::string name = std::string(family.name) + " #" + std::to_string(k) + " (seed " +
                         std::to_string(seed) + (mono ? ", mono" : "") + (crc ? ", crc" : "") + ")";
      SCOPED_TRACE(name);
      Decoded ours = decodeAll(bytes, 0, bytes.size());
      Outcome out = checkStream(name, bytes, ours, &worst);
      EXPECT_EQ(out.reference, "libmpg123");
      EXPECT_EQ(ours.frames.size(), static_cast<size_t>(count));
      EXPECT_EQ(out.ours.compared, count);
      // libmad checks CRC words: it decoding every frame shows that the writer's are right.
      Decoded mad = fromOracle(testsupport::madDecode(bytes));
      Comparison withMad = compare(ours, mad);
      EXPECT_TRUE(withMad.firstOnly.empty()) << "frames libmad did not decode";
      madWorst.add(withMad.psnr(), name);
      frames += out.ours.compared;
    }
    report(family.name, perFamily, frames, worst);
    report("  the same against libmad", perFamily, frames, madWorst);
  }
}

TEST(Layer12Oracle, WrongCrcWordsAreIgnored) {
  // A stream whose CRC words are all wrong decodes in full and as libmpg123 decodes it;
  // libmad, which checks the words, drops those frames.
  std::mt19937 rng(77);
  Family family{"Layer II MPEG-1", testsupport::kMpeg1, 2};
  Bytes bytes = randomStream(&rng, family, 20, false, true, true);
  Decoded ours = decodeAll(bytes, 0, bytes.size());
  EXPECT_EQ(ours.frames.size(), 20u);
  Worst worst;
  Outcome out = checkStream("wrong CRC", bytes, ours, &worst);
  EXPECT_EQ(out.reference, "libmpg123");
  EXPECT_EQ(out.ours.compared, 20);
  Decoded mad = fromOracle(testsupport::madDecode(bytes));
  EXPECT_LT(mad.frames.size(), 20u);
}

}  // namespace
