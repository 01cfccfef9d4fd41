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
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"
#include "tests/support/mpeg_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Peak signal-to-noise ratio the decoder must reach against libmpg123 on every stream.
constexpr double kMinPsnr = 110.0;

struct OurFrame {
  int64_t end;  // offset just past the frame
  int32_t channels;
  int32_t samples;
  size_t pcmIndex;
};

struct OurStream {
  std::vector<OurFrame> frames;
  std::vector<int16_t> pcm;
};

// Decodes data[from..to) frame by frame, as a front end would; offsets are reported relative to
// data. The input is an exact-size heap copy so that AddressSanitizer sees any read past it.
OurStream decodeAll(const Bytes& data, size_t from, size_t to) {
  const size_t size = to - from;
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size]);
  std::memcpy(copy.get(), data.data() + from, size);
  auto state = std::make_unique<mp3::DecoderState>();
  mp3::decoderReset(state.get());
  OurStream out;
  int16_t pcm[2 * 1152];
  size_t pos = 0;
  while (pos < size) {
    mp3::FrameInfo info{};
    int32_t n = mp3::decodeFrame(state.get(), copy.get() + pos, static_cast<int32_t>(size - pos),
                                 pcm, &info);
    if (info.bytesConsumed <= 0) break;
    pos += static_cast<size_t>(info.bytesConsumed);
    if (n > 0) {
      out.frames.push_back({static_cast<int64_t>(from + pos), info.channels, n, out.pcm.size()});
      out.pcm.insert(out.pcm.end(), pcm, pcm + n * info.channels);
    }
  }
  return out;
}

struct Comparison {
  double squares = 0.0;
  size_t count = 0;
  int maxDiff = 0;
  int compared = 0;     // frames decoded by both
  int oracleOnly = 0;   // frames the oracle decoded and we did not
  int oursOnly = 0;     // frames we decoded and the oracle did not
  double psnr() const {
    if (count == 0) return 0.0;
    if (squares == 0.0) return std::numeric_limits<double>::infinity();
    return 10.0 * std::log10(32767.0 * 32767.0 / (squares / static_cast<double>(count)));
  }
};

// Frames are matched by where they end; both decoders must give the same number of samples.
Comparison compare(const OurStream& ours, const testsupport::OracleStream& oracle) {
  Comparison c;
  std::map<int64_t, const testsupport::OracleFrame*> byEnd;
  for (const auto& f : oracle.frames) {
    if (f.samples > 0) byEnd[f.offset + f.length] = &f;
  }
  for (const OurFrame& f : ours.frames) {
    auto it = byEnd.find(f.end);
    if (it == byEnd.end()) {
      ++c.oursOnly;
      continue;
    }
    const testsupport::OracleFrame& o = *it->second;
    byEnd.erase(it);
    EXPECT_EQ(o.samples, f.samples) << "frame ending at " << f.end;
    EXPECT_EQ(o.channels, f.channels) << "frame ending at " << f.end;
    if (o.samples != f.samples || o.channels != f.channels) continue;
    size_t n = static_cast<size_t>(f.samples) * static_cast<size_t>(f.channels);
    for (size_t i = 0; i < n; ++i) {
      int d = ours.pcm[f.pcmIndex + i] - oracle.pcm[static_cast<size_t>(o.pcmIndex) + i];
      c.squares += static_cast<double>(d) * d;
      if (std::abs(d) > c.maxDiff) c.maxDiff = std::abs(d);
    }
    c.count += n;
    ++c.compared;
  }
  c.oracleOnly = static_cast<int>(byEnd.size());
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

// Compares one stream with both oracles. Every frame must decode in both our decoder and
// libmpg123, and reach the PSNR bound against it.
void checkStream(const std::string& name, const Bytes& bytes, size_t from, size_t to,
                 Worst* worstMpg123, Worst* worstMad, int* frames, bool madMustDecodeAll) {
  OurStream ours = decodeAll(bytes, from, to);
  testsupport::OracleStream reference = testsupport::mpg123Decode(bytes);
  ASSERT_TRUE(reference.ok) << name << ": " << reference.error;
  Comparison c = compare(ours, reference);
  EXPECT_GT(c.compared, 0) << name;
  EXPECT_EQ(c.oracleOnly, 0) << name << ": frames libmpg123 decoded and we did not";
  EXPECT_EQ(c.oursOnly, 0) << name << ": frames we decoded and libmpg123 did not";
  EXPECT_GE(c.psnr(), kMinPsnr) << name << ": max difference " << c.maxDiff;
  worstMpg123->add(c.psnr(), name);
  *frames += c.compared;

  testsupport::OracleStream second = testsupport::madDecode(bytes);
  if (second.ok) {
    Comparison m = compare(ours, second);
    worstMad->add(m.psnr(), name);
    if (madMustDecodeAll) {
      EXPECT_EQ(m.oursOnly, 0) << name << ": frames libmad did not decode (CRC?)";
    }
  }
}

void report(const char* what, int streams, int frames, const Worst& mpg123, const Worst& mad) {
  std::cout << what << ": " << streams << " streams, " << frames
            << " frames; worst PSNR against libmpg123 " << mpg123.psnr << " dB (" << mpg123.name
            << "), against libmad " << mad.psnr << " dB (" << mad.name << ")" << std::endl;
}

TEST(Layer12Oracle, CorpusLayerTwoStreams) {
  int streams = 0;
  int frames = 0;
  Worst mpg123, mad;
  for (const testsupport::CorpusStream& s : testsupport::loadCorpus()) {
    if (s.layer != 2) continue;
    Bytes bytes = testsupport::readFile(s.path());
    // The front end steps over ID3 tags; the frame decoder is given what lies between them.
    size_t from = static_cast<size_t>(s.id3v2);
    size_t to = bytes.size() - (s.id3v1 ? 128 : 0);
    SCOPED_TRACE(s.name);
    checkStream(s.name, bytes, from, to, &mpg123, &mad, &frames, false);
    ++streams;
  }
  EXPECT_GT(streams, 10);
  report("corpus Layer II", streams, frames, mpg123, mad);
}

// Random streams of one family: each stream keeps version, layer, sample rate and channel count
// (what a decoder treats as one stream) and changes bitrate, padding, stereo mode and joint-stereo
// bound, CRC and loudness from frame to frame.
struct Family {
  const char* name;
  int version;
  int layer;
  bool freeFormat;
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
  int freeBytes = 0;
  if (family.freeFormat) {
    // A free-format length of 2..4 times the largest fixed frame's audio at a high rate.
    freeBytes = uniform(400, 1400);
    if (family.layer == 1) freeBytes &= ~3;
  }
  int loudest = uniform(3, 24);
  Bytes bytes;
  for (int i = 0; i < frames; ++i) {
    h.bitrateIndex = family.freeFormat ? 0 : uniform(1, 14);
    h.padding = uniform(0, 2) == 0;
    h.mode = mono ? kSingleChannel : uniform(0, 2);
    h.modeExtension = uniform(0, 3);
    h.crc = crc && uniform(0, 3) != 0;
    h.privateBit = uniform(0, 1);
    Layer12Frame f = randomLayer12Frame(rng, h, freeBytes, loudest);
    f.corruptCrc = corruptCrc;
    f.ancillaryByte = static_cast<uint8_t>(uniform(0, 255));
    EXPECT_TRUE(writeLayer12Frame(f, &bytes));
  }
  return bytes;
}

TEST(Layer12Oracle, RandomWriterStreams) {
  const Family families[] = {
      {"Layer I MPEG-1", testsupport::kMpeg1, 1, false},
      {"Layer I MPEG-2", testsupport::kMpeg2, 1, false},
      {"Layer II MPEG-1", testsupport::kMpeg1, 2, false},
      {"Layer II MPEG-2", testsupport::kMpeg2, 2, false},
      {"Layer I MPEG-1 free format", testsupport::kMpeg1, 1, true},
      {"Layer II MPEG-1 free format", testsupport::kMpeg1, 2, true},
  };
  const int perFamily = streamsPerFamily();
  uint32_t seed = 1;
  for (const Family& family : families) {
    int frames = 0;
    Worst mpg123, mad;
    for (int k = 0; k < perFamily; ++k, ++seed) {
      std::mt19937 rng(seed);
      bool mono = k % 4 == 3;
      bool crc = k % 3 != 0;
      int count = family.layer == 1 ? 30 : 25;
      Bytes bytes = randomStream(&rng, family, count, mono, crc, false);
      std::string name = std::string(family.name) + " #" + std::to_string(k) + " (seed " +
                         std::to_string(seed) + (mono ? ", mono" : "") + (crc ? ", crc" : "") + ")";
      SCOPED_TRACE(name);
      // libmad checks CRC words: it decoding every frame shows the writer's CRCs are right.
      checkStream(name, bytes, 0, bytes.size(), &mpg123, &mad, &frames, true);
      if (HasFatalFailure()) return;
    }
    report(family.name, perFamily, frames, mpg123, mad);
  }
}

TEST(Layer12Oracle, WrongCrcWordsAreIgnored) {
  // The same kind of stream with every CRC word wrong decodes in full and as libmpg123 decodes
  // it (libmad, which checks the words, drops those frames).
  std::mt19937 rng(77);
  Family family{"Layer II MPEG-1", testsupport::kMpeg1, 2, false};
  Bytes bytes = randomStream(&rng, family, 20, false, true, true);
  OurStream ours = decodeAll(bytes, 0, bytes.size());
  EXPECT_EQ(ours.frames.size(), 20u);
  Worst mpg123, mad;
  int frames = 0;
  checkStream("wrong CRC", bytes, 0, bytes.size(), &mpg123, &mad, &frames, false);
  testsupport::OracleStream second = testsupport::madDecode(bytes);
  int madFrames = 0;
  for (const auto& f : second.frames) madFrames += f.samples > 0;
  EXPECT_LT(madFrames, 20);
}

}  // namespace
