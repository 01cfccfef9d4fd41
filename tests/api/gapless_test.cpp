// SPDX-License-Identifier: MIT OR Apache-2.0
// Gapless decoding against libmpg123's (its default) on the lame corpus: the same length, the
// source's exact sample count where the stream has lame's tag, and the same samples (within the
// two decoders' rounding).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/mpeg_oracle.h"
#include "tests/support/tag_writer.h"
#include "tests/support/test_paths.h"

using namespace testsupport;

namespace {

struct Decoded {
  std::vector<int16_t> pcm;
  quenbar_mp3_info atOpen{};
  int channels = 0;
};

Decoded decodeMemory(const std::vector<uint8_t>& bytes, unsigned flags) {
  Decoded d;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), flags, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return d;
  EXPECT_EQ(quenbar_mp3_get_info(h, &d.atOpen), 0);
  d.channels = d.atOpen.channels;
  std::vector<int16_t> pcm(2 * 4096);
  long n;
  while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0) {
    d.pcm.insert(d.pcm.end(), pcm.begin(), pcm.begin() + n * d.channels);
  }
  EXPECT_EQ(n, 0) << quenbar_strerror(static_cast<int>(n));
  quenbar_mp3_close(h);
  return d;
}

// The peak signal-to-noise ratio at zero shift, 10 log10(32767^2 / mean squared difference),
// as the decoder's other comparisons with libmpg123 measure it.
double psnrDb(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
  double sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  if (sum == 0) return INFINITY;
  return 10 * std::log10(32767.0 * 32767.0 / (sum / static_cast<double>(n)));
}

TEST(Gapless, LengthsAndSamplesEqualLibmpg123sGaplessDecodingOnTheLameCorpus) {
  int tagged = 0, untagged = 0;
  for (const CorpusStream& s : loadCorpus()) {
    // Clean streams: in junk and garbage libmpg123 finds frames of its own (a 12 kHz frame in
    // the garbage of one copy), which this decoder's synchroniser rightly refuses.
    if (s.encoder != "lame" || !s.clean()) continue;
    SCOPED_TRACE(s.name);
    const std::vector<uint8_t> bytes = readFile(s.path());
    const OracleStream ref = mpg123DecodeGapless(bytes);
    ASSERT_TRUE(ref.ok) << ref.error;
    // libmpg123 announces its format again after a resynchronisation; it stays the same.
    ASSERT_GE(ref.frames.size(), 1u);
    for (const OracleFrame& f : ref.frames) {
      ASSERT_EQ(f.channels, ref.frames[0].channels);
      ASSERT_EQ(f.sampleRate, ref.frames[0].sampleRate);
    }
    const Decoded ours = decodeMemory(bytes, 0);
    const int channels = ref.frames[0].channels;
    ASSERT_EQ(ours.channels, channels);
    EXPECT_EQ(ours.pcm.size() / channels, ref.pcm.size() / channels);
    EXPECT_GE(psnrDb(ours.pcm, ref.pcm), 110.0);
    if (s.info) {
      // lame's tag: the source's exact length (3 s), known at open.
      ++tagged;
      EXPECT_EQ(static_cast<int64_t>(ours.pcm.size() / channels), 3 * s.rate);
      EXPECT_EQ(ours.atOpen.length, 3 * s.rate);
      EXPECT_EQ(ours.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
      EXPECT_NE(ours.atOpen.vbr_header, QUENBAR_MP3_VBR_HEADER_NONE);
      EXPECT_GT(ours.atOpen.encoder_delay, 0);
    } else if (!s.info) {
      ++untagged;
      // No tag: nothing is cut; every frame as NO_GAPLESS gives it.
      EXPECT_EQ(ours.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_NONE);
      EXPECT_TRUE(ours.pcm == decodeMemory(bytes, QUENBAR_MP3_NO_GAPLESS).pcm);
    }
  }
  EXPECT_GE(tagged, 15);
  EXPECT_GE(untagged, 1);
}

// A stream cut out of a longer one: its first frames point back into a reservoir that is not
// there. libmpg123 keeps them on the timeline as silence, and so does the default mode; the
// length is libmpg123's to the sample and the samples agree with it.
TEST(Gapless, AStreamCutFromALongerOneKeepsItsTimeline) {
  int cuts = 0;
  for (const CorpusStream& s : loadCorpus()) {
    if (s.encoder != "lame" || !s.clean() || s.info || s.layer != 3) continue;
    const std::vector<uint8_t> bytes = readFile(s.path());
    const std::vector<CorpusFrame> frames = corpusFrames(s);
    for (size_t at : {size_t{7}, frames.size() / 2}) {
      SCOPED_TRACE(s.name + " cut at frame " + std::to_string(at));
      const std::vector<uint8_t> cut(bytes.begin() + frames[at].offset, bytes.end());
      const OracleStream ref = mpg123DecodeGapless(cut);
      ASSERT_TRUE(ref.ok) << ref.error;
      const Decoded ours = decodeMemory(cut, 0);
      const Decoded plain = decodeMemory(cut, QUENBAR_MP3_NO_GAPLESS);
      ASSERT_GT(ours.channels, 0);
      EXPECT_EQ(ours.pcm.size(), ref.pcm.size());
      EXPECT_EQ(ours.atOpen.length * ours.channels, static_cast<int64_t>(ref.pcm.size()));
      EXPECT_GE(psnrDb(ours.pcm, ref.pcm), 110.0);
      // NO_GAPLESS leaves the frames without their reservoir out.
      EXPECT_LT(plain.pcm.size(), ours.pcm.size());
      ++cuts;
    }
  }
  EXPECT_GE(cuts, 2);
}

}  // namespace

// ---- streams from FFmpeg's libmp3lame and lame with and without its tag ------------------------

namespace {

struct EncoderStream {
  std::string file, encoder, twin;
  int rate = 0, channels = 0;
  int64_t samples = 0;  // of the source, per channel
  bool notag = false;
  std::string path() const { return binaryPath("encoders/" + file); }
};

// scripts/make-encoder-streams' manifest; the build makes it (with ffmpeg and lame, which
// scripts/setup installs): a missing one fails the tests that need it.
std::vector<EncoderStream> loadEncoderStreams() {
  std::vector<EncoderStream> streams;
  std::istringstream lines(std::string(
      [] {
        const std::vector<uint8_t> b = readFile(binaryPath("encoders/manifest.txt"));
        return std::string(b.begin(), b.end());
      }()));
  std::string line;
  while (std::getline(lines, line)) {
    std::map<std::string, std::string> f;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq != std::string::npos) f[word.substr(0, eq)] = word.substr(eq + 1);
    }
    EncoderStream s;
    s.file = f["file"];
    s.encoder = f["encoder"];
    s.twin = f["twin"];
    s.rate = std::stoi(f["rate"]);
    s.channels = std::stoi(f["channels"]);
    s.samples = std::stoll(f["samples"]);
    s.notag = f["notag"] == "1";
    streams.push_back(s);
  }
  return streams;
}

// A feed of `bytes` in pieces of `piece` bytes, read in between.
Decoded decodeFeed(const std::vector<uint8_t>& bytes, size_t piece) {
  Decoded d;
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_feed(0, &error);
  EXPECT_NE(h, nullptr) << quenbar_strerror(error);
  if (h == nullptr) return d;
  std::vector<int16_t> pcm(2 * 4096);
  size_t fed = 0;
  bool ended = false;
  for (;;) {
    const long n = quenbar_mp3_read_s16(h, pcm.data(), 4096);
    if (n > 0) {
      if (d.channels == 0) {
        EXPECT_EQ(quenbar_mp3_get_info(h, &d.atOpen), 0);
        d.channels = d.atOpen.channels;
      }
      d.pcm.insert(d.pcm.end(), pcm.begin(), pcm.begin() + n * d.channels);
      continue;
    }
    if (n == 0) break;
    if (n != QUENBAR_MP3_NEED_MORE || ended) {
      ADD_FAILURE() << quenbar_strerror(static_cast<int>(n));
      break;
    }
    if (fed == bytes.size()) {
      EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
      ended = true;
      continue;
    }
    const size_t size = std::min(piece, bytes.size() - fed);
    const int taken = quenbar_mp3_feed(h, bytes.data() + fed, size);
    if (taken < 0) {
      ADD_FAILURE() << quenbar_strerror(taken);
      break;
    }
    fed += static_cast<size_t>(taken);
  }
  quenbar_mp3_info end{};
  quenbar_mp3_get_info(h, &end);
  d.atOpen.length = end.length;  // a feed knows its length at the end
  quenbar_mp3_close(h);
  return d;
}

}  // namespace

// FFmpeg's libmp3lame writes lame's tag in an Info or Xing frame of its own (behind an ID3v2.4
// tag): the length and the samples are libmpg123's gapless decoding's, and the source's exact
// sample count.
TEST(Gapless, StreamsFromFfmpegsLibmp3lameEqualLibmpg123sGaplessDecoding) {
  int streams = 0;
  std::set<int> rates;
  for (const EncoderStream& s : loadEncoderStreams()) {
    if (s.encoder != "ffmpeg") continue;
    SCOPED_TRACE(s.file);
    const std::vector<uint8_t> bytes = readFile(s.path());
    const OracleStream ref = mpg123DecodeGapless(bytes);
    ASSERT_TRUE(ref.ok) << ref.error;
    ASSERT_EQ(ref.frames.size(), 1u);
    ASSERT_EQ(ref.frames[0].channels, s.channels);
    const Decoded ours = decodeMemory(bytes, 0);
    ASSERT_EQ(ours.channels, s.channels);
    EXPECT_EQ(ours.pcm.size(), ref.pcm.size());
    EXPECT_GE(psnrDb(ours.pcm, ref.pcm), 110.0);
    EXPECT_EQ(static_cast<int64_t>(ours.pcm.size()) / s.channels, s.samples);
    EXPECT_EQ(ours.atOpen.length, s.samples);
    EXPECT_EQ(ours.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
    EXPECT_EQ(ours.atOpen.sample_rate, s.rate);
    // A feed in pieces of an odd size gives the very same samples.
    const Decoded fed = decodeFeed(bytes, 1009);
    EXPECT_TRUE(fed.pcm == ours.pcm);
    EXPECT_EQ(fed.atOpen.length, s.samples);
    rates.insert(s.rate);
    ++streams;
  }
  EXPECT_GE(streams, 6);
  EXPECT_GE(rates.size(), 5u);
}

// ---- iTunes' iTunSMPB comment -------------------------------------------------------------------

namespace {

// iTunes' text: a zero word, delay, padding, the sample count in 16 digits, then more fields.
std::string itunSmpb(uint32_t delay, uint32_t padding, uint64_t samples) {
  char text[160];
  std::snprintf(text, sizeof text, " 00000000 %08X %08X %016llX 00000000 00000000 00000000 00000000",
                delay, padding, static_cast<unsigned long long>(samples));
  return text;
}

struct ItunesStream {
  EncoderStream untagged;  // lame -t: no Info frame
  Bytes bytes;             // its frames
  Decoded twin;            // the twin with lame's tag, decoded gapless
  OracleStream twinRef;    // libmpg123's gapless decoding of the twin
};

std::vector<ItunesStream> itunesStreams() {
  std::vector<ItunesStream> out;
  for (const EncoderStream& s : loadEncoderStreams()) {
    if (!s.notag) continue;
    ItunesStream i;
    i.untagged = s;
    i.bytes = readFile(s.path());
    const Bytes twin = readFile(binaryPath("encoders/" + s.twin));
    // The same encode: lame -t leaves out the Info frame and nothing else.
    EXPECT_TRUE(twin.size() > i.bytes.size() &&
                std::equal(i.bytes.begin(), i.bytes.end(), twin.end() - static_cast<long>(i.bytes.size())))
        << s.file;
    i.twin = decodeMemory(twin, 0);
    EXPECT_EQ(i.twin.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME) << s.file;
    i.twinRef = mpg123DecodeGapless(twin);
    out.push_back(i);
  }
  EXPECT_GE(out.size(), 3u);
  return out;
}

Bytes concat(const Bytes& a, const Bytes& b) {
  Bytes c = a;
  c.insert(c.end(), b.begin(), b.end());
  return c;
}

// Every source: memory and the file (the tag read at open), and feeds in pieces of a few sizes
// (the tag read as it passes, as callbacks without seeking read it too).
std::vector<std::pair<std::string, Decoded>> decodeEverySource(const Bytes& bytes, const std::string& dir) {
  std::vector<std::pair<std::string, Decoded>> all;
  all.emplace_back("memory", decodeMemory(bytes, 0));
  const std::string path = dir + "/stream.mp3";
  writeFile(path, bytes);
  {
    Decoded d;
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_file(path.c_str(), 0, &error);
    EXPECT_NE(h, nullptr) << quenbar_strerror(error);
    if (h != nullptr) {
      quenbar_mp3_get_info(h, &d.atOpen);
      d.channels = d.atOpen.channels;
      std::vector<int16_t> pcm(2 * 1000);
      long n;
      while ((n = quenbar_mp3_read_s16(h, pcm.data(), 1000)) > 0) {
        d.pcm.insert(d.pcm.end(), pcm.begin(), pcm.begin() + n * d.channels);
      }
      quenbar_mp3_close(h);
    }
    all.emplace_back("file", d);
  }
  for (size_t piece : {size_t{1}, size_t{7}, size_t{4096}, size_t{100000}}) {
    if (piece == 1 && bytes.size() > 30000) continue;  // byte by byte: the small streams
    all.emplace_back("feed in pieces of " + std::to_string(piece), decodeFeed(bytes, piece));
  }
  return all;
}

}  // namespace

class ItunesGapless : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string dir;
};

// lame's frames without its Info frame behind ID3v2 tags with iTunes' values (delay and padding
// as lame's tag of the same encode gives them, the source's sample count) in the tag versions,
// text encodings and unsynchronisations that taggers write: the samples of the lame-tagged twin
// to the bit, the source's exact length, and libmpg123's gapless decoding of the twin. (libmpg123
// does not read iTunSMPB: it decodes such a stream whole, so the twin is the reference.)
TEST_F(ItunesGapless, DelayPaddingAndLengthFromTheCommentInEveryTagVersionAndEncoding) {
  struct Case {
    const char* name;
    TagOptions options;
    int encoding;
    size_t pictureBefore;  // bytes of a binary frame in front of the comment
  };
  const Case cases[] = {
      {"2.3, ISO-8859-1 (as iTunes writes it)", {3}, 0, 0},
      {"2.2, ISO-8859-1", {2}, 0, 200},
      {"2.2, UTF-16, whole tag unsynchronised", {2, true}, 1, 300},
      {"2.3, UTF-16 little-endian, whole tag unsynchronised", {3, true}, 1, 500},
      {"2.3, UTF-16 big-endian, extended header", {3, false, false, true}, 11, 0},
      {"2.3, a 70 kB picture first", {3}, 0, 70000},
      {"2.4, UTF-8, syncsafe sizes", {4}, 3, 1000},
      {"2.4, UTF-16BE, frames unsynchronised with data length", {4, false, true}, 2, 700},
      {"2.4, UTF-16, header flag unsynchronises every frame, extended header", {4, true, false, true}, 1, 900},
  };
  for (const ItunesStream& s : itunesStreams()) {
    const int channels = s.untagged.channels;
    ASSERT_EQ(s.twin.channels, channels);
    ASSERT_TRUE(s.twinRef.ok) << s.twinRef.error;
    EXPECT_EQ(s.twin.pcm.size(), s.twinRef.pcm.size());
    for (const Case& c : cases) {
      SCOPED_TRACE(s.untagged.file + ", " + c.name);
      std::vector<TagFrame> frames;
      TagFrame title{c.options.version == 2 ? "TT2" : "TIT2", {0, 'Q', 'u', 'e', 'n', 'b', 'a', 'r'}};
      frames.push_back(title);
      // Another comment first: only the one described as iTunSMPB counts.
      frames.push_back(comment(c.options.version, c.encoding, "", "not gapless: 00000000 00000001"));
      if (c.pictureBefore > 0) frames.push_back(binaryFrame(c.options.version, c.pictureBefore, 7));
      frames.push_back(comment(c.options.version, c.encoding, "iTunSMPB",
                               itunSmpb(static_cast<uint32_t>(s.twin.atOpen.encoder_delay),
                                        static_cast<uint32_t>(s.twin.atOpen.encoder_padding),
                                        static_cast<uint64_t>(s.untagged.samples))));
      const Bytes stream = concat(id3Tag(c.options, frames), s.bytes);
      for (const auto& [via, d] : decodeEverySource(stream, dir)) {
        SCOPED_TRACE(via);
        ASSERT_EQ(d.channels, channels);
        EXPECT_EQ(d.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_ITUNES);
        EXPECT_EQ(d.atOpen.encoder_delay, s.twin.atOpen.encoder_delay);
        EXPECT_EQ(d.atOpen.encoder_padding, s.twin.atOpen.encoder_padding);
        EXPECT_EQ(d.atOpen.vbr_header, QUENBAR_MP3_VBR_HEADER_NONE);
        EXPECT_EQ(d.atOpen.length, s.untagged.samples);
        EXPECT_EQ(static_cast<int64_t>(d.pcm.size() / channels), s.untagged.samples);
        EXPECT_TRUE(d.pcm == s.twin.pcm);
        EXPECT_GE(psnrDb(d.pcm, s.twinRef.pcm), 110.0);
      }
    }
  }
}

// Values that cannot be right are not used: nothing is cut, the stream decodes whole (as
// NO_GAPLESS gives it). Those that a stream's length shows wrong are checked where the length is
// known (memory, file); the rest everywhere.
TEST_F(ItunesGapless, MalformedValuesAreIgnored) {
  const std::vector<ItunesStream> streams = itunesStreams();
  ASSERT_FALSE(streams.empty());
  const ItunesStream& s = streams[0];
  const uint32_t delay = static_cast<uint32_t>(s.twin.atOpen.encoder_delay);
  const uint32_t padding = static_cast<uint32_t>(s.twin.atOpen.encoder_padding);
  const uint64_t samples = static_cast<uint64_t>(s.untagged.samples);
  const Decoded whole = decodeMemory(s.bytes, QUENBAR_MP3_NO_GAPLESS);
  const int64_t frames = static_cast<int64_t>(whole.pcm.size()) / s.untagged.channels;
  char text[200];
  struct Case {
    std::string name, text;
    bool lengthShowsIt;  // only a known length tells it is wrong
  };
  std::vector<Case> cases;
  cases.push_back({"delay past the stream", itunSmpb(static_cast<uint32_t>(frames), padding, samples), true});
  cases.push_back({"delay and padding over the stream",
                   itunSmpb(static_cast<uint32_t>(frames / 2), static_cast<uint32_t>(frames / 2), 1000), true});
  cases.push_back({"more samples than the stream has", itunSmpb(delay, padding, 10 * samples), true});
  cases.push_back({"negative delay", itunSmpb(0xFFFFFDC0u, padding, samples), false});
  cases.push_back({"negative padding", itunSmpb(delay, 0x80000000u, samples), false});
  cases.push_back({"negative count", itunSmpb(delay, padding, 0xFFFFFFFFFFFF0000ull), false});
  cases.push_back({"a count of zero", itunSmpb(delay, padding, 0), false});
  // Values no encoder writes: they once overflowed the arithmetic of the cut (a file then had
  // no audio, a feed none either).
  cases.push_back({"the largest count", itunSmpb(delay, padding, 0x7FFFFFFFFFFFFFFFull), false});
  cases.push_back({"a count of 2^40", itunSmpb(delay, padding, 1ull << 40), false});
  cases.push_back({"the largest delay", itunSmpb(0x7FFFFFFFu, padding, samples), false});
  cases.push_back({"the largest padding", itunSmpb(delay, 0x7FFFFFFFu, samples), false});
  cases.push_back({"a delay of 2^20", itunSmpb(1u << 20, padding, samples), false});
  std::snprintf(text, sizeof text, " 00000000 %08X %08X 00000000000G0000 00000000", delay, padding);
  cases.push_back({"a digit that is not hexadecimal", text, false});
  std::snprintf(text, sizeof text, " 00000000 -%07X %08X %016llX", delay, padding,
                static_cast<unsigned long long>(samples));
  cases.push_back({"a sign", text, false});
  std::snprintf(text, sizeof text, " 00000000 0%08X %08X %016llX", delay, padding,
                static_cast<unsigned long long>(samples));
  cases.push_back({"nine digits", text, false});
  std::snprintf(text, sizeof text, " 00000000 %08X %08X", delay, padding);
  cases.push_back({"no count", text, false});
  cases.push_back({"no text", "", false});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes stream = concat(id3Tag({3}, {comment(3, 0, "iTunSMPB", c.text)}), s.bytes);
    for (const auto& [via, d] : decodeEverySource(stream, dir)) {
      if (c.lengthShowsIt && via.rfind("feed", 0) == 0) continue;
      SCOPED_TRACE(via);
      EXPECT_EQ(d.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_NONE);
      EXPECT_EQ(d.atOpen.encoder_delay, 0);
      EXPECT_TRUE(d.pcm == whole.pcm);
    }
  }
  // A delay of more than a frame: whole frames are cut at the start, from every source.
  {
    SCOPED_TRACE("a delay of more than two frames");
    const int64_t more = 2500;
    const Bytes stream = concat(
        id3Tag({3}, {comment(3, 0, "iTunSMPB", itunSmpb(delay + more, padding, samples - more))}), s.bytes);
    const std::vector<int16_t> expected(s.twin.pcm.begin() + more * s.untagged.channels, s.twin.pcm.end());
    for (const auto& [via, d] : decodeEverySource(stream, dir)) {
      SCOPED_TRACE(via);
      EXPECT_EQ(d.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_ITUNES);
      EXPECT_EQ(d.atOpen.length, static_cast<int64_t>(samples) - more);
      EXPECT_TRUE(d.pcm == expected);
    }
  }
  // A comment of another description, and NO_GAPLESS, leave the stream whole as well; lame's
  // tag wins over iTunes' values.
  const std::string good = itunSmpb(delay, padding, samples);
  const Bytes other = concat(id3Tag({3}, {comment(3, 0, "iTunNORM", good)}), s.bytes);
  EXPECT_EQ(decodeMemory(other, 0).atOpen.gapless_source, QUENBAR_MP3_GAPLESS_NONE);
  EXPECT_TRUE(decodeMemory(other, 0).pcm == whole.pcm);
  const Bytes itunes = concat(id3Tag({3}, {comment(3, 0, "iTunSMPB", good)}), s.bytes);
  const Decoded plain = decodeMemory(itunes, QUENBAR_MP3_NO_GAPLESS);
  EXPECT_EQ(plain.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_NONE);
  EXPECT_TRUE(plain.pcm == whole.pcm);
  const Bytes twin = readFile(binaryPath("encoders/" + s.untagged.twin));
  const Decoded both = decodeMemory(
      concat(id3Tag({3}, {comment(3, 0, "iTunSMPB", itunSmpb(delay + 100, padding, samples - 100))}), twin), 0);
  EXPECT_EQ(both.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
  EXPECT_TRUE(both.pcm == s.twin.pcm);
}

// A feed whose iTunes count ends the stream before its input: a client that feeds as the header
// says (feed what is taken, read when nothing is, feed the rest) learns that the stream is over
// from the feed itself (QUENBAR_MP3_ENDED) instead of being told "0 bytes taken" forever. The
// same with NO_GAPLESS, where a change of sample rate ends the stream.
TEST_F(ItunesGapless, AFeedWhoseStreamEndsEarlySaysSo) {
  const std::vector<ItunesStream> streams = itunesStreams();
  ASSERT_FALSE(streams.empty());
  const ItunesStream& s = streams[0];
  const uint32_t delay = static_cast<uint32_t>(s.twin.atOpen.encoder_delay);
  const int64_t count = 3000;
  // The stream twice: more input behind the count's end than a feed holds at once (36 KiB).
  const Bytes twice = concat(s.bytes, s.bytes);
  const Bytes shortCount = concat(id3Tag({3}, {comment(3, 0, "iTunSMPB", itunSmpb(delay, 0, count))}), twice);
  // Frames of another rate and layer behind: another corpus stream.
  Bytes otherRate;
  for (const CorpusStream& c : loadCorpus()) {
    if (c.name == "l2-m2-24000-mono-32-crc") otherRate = readFile(c.path());
  }
  ASSERT_FALSE(otherRate.empty());
  // More input behind the end than a feed holds at once (36 KiB).
  while (otherRate.size() < 100000) otherRate = concat(otherRate, otherRate);
  ASSERT_GT(twice.size(), 80000u);
  struct Case {
    const char* name;
    Bytes stream;
    unsigned flags;
  };
  const Case cases[] = {
      {"an iTunes count", shortCount, 0},
      {"a change of rate without gapless", concat(twice, otherRate), QUENBAR_MP3_NO_GAPLESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The samples before the end, as the whole input in memory gives them.
    const Decoded whole = decodeMemory(c.stream, c.flags);
    ASSERT_GT(whole.channels, 0);
    const int64_t expected = static_cast<int64_t>(whole.pcm.size()) / whole.channels;
    if (c.flags == 0) {
      EXPECT_EQ(expected, count);
    }
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_feed(c.flags, &error);
    ASSERT_NE(h, nullptr);
    std::vector<int16_t> pcm(2 * 4096);
    size_t fed = 0;
    int64_t samples = 0;
    int result = 0;
    // Bounded: the loop once went on for ever.
    for (int call = 0; call < 100000 && result == 0; ++call) {
      const int taken = quenbar_mp3_feed(h, c.stream.data() + fed, std::min<size_t>(4096, c.stream.size() - fed));
      if (taken < 0) {
        result = taken;
        break;
      }
      fed += static_cast<size_t>(taken);
      if (taken > 0) continue;
      long n;
      while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0 || n == QUENBAR_MP3_FORMAT_CHANGED) {
        if (n > 0) samples += n;
      }
      ASSERT_TRUE(n == 0 || n == QUENBAR_MP3_NEED_MORE) << n;
    }
    EXPECT_EQ(result, QUENBAR_MP3_ENDED);
    EXPECT_LT(fed, c.stream.size());
    EXPECT_EQ(samples, expected);
    EXPECT_EQ(quenbar_mp3_read_s16(h, pcm.data(), 4096), 0);
    EXPECT_EQ(quenbar_mp3_feed(h, c.stream.data(), 1), QUENBAR_MP3_ENDED);
    EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);  // the end of input may still be said
    quenbar_mp3_close(h);
  }
}

// A VBRI header (Fraunhofer's encoders) in the first frame: its delay is cut (it has no
// padding), and the frame itself is not audio. Written here in front of lame's frames without an
// Info frame, with the delay that lame's tag gives for the same encode, and a count of the
// stream's frames or two frames short of them: a count short of the stream's frames is wrong for
// the rest of the stream, every frame is decoded. (libmpg123 takes neither from it: it decodes the
// header's frame as audio and cuts nothing, so the reference is this decoder's own decoding of the
// frames without the header and without gapless trimming.)
TEST(Gapless, AVbriHeaderGivesTheDelayAndAShortCountDecodesEveryFrame) {
  int streams = 0;
  for (const ItunesStream& s : itunesStreams()) {
    SCOPED_TRACE(s.untagged.file);
    const OracleStream frames = mpg123Frames(s.bytes);
    ASSERT_TRUE(frames.ok) << frames.error;
    ASSERT_GT(frames.frames.size(), 10u);
    const int32_t length = frames.frames[0].length;
    if (length < 4 + 32 + 26) continue;  // a frame too small to hold the header
    const int delay = s.twin.atOpen.encoder_delay;
    for (const uint32_t count : {static_cast<uint32_t>(frames.frames.size()),
                                 static_cast<uint32_t>(frames.frames.size() - 2)}) {
      SCOPED_TRACE(count);
      // The frame: the first frame's header, no audio (side information zero), "VBRI" 32 bytes
      // after the header: version, delay, quality, bytes, frames, then an empty seek table's
      // entries, scale, entry size and frames per entry.
      Bytes vbri(static_cast<size_t>(length), 0);
      std::copy(s.bytes.begin(), s.bytes.begin() + 4, vbri.begin());
      Bytes fields = {'V', 'B', 'R', 'I'};
      for (const Bytes& f : {be(1, 2), be(static_cast<uint32_t>(delay), 2), be(75, 2),
                             be(static_cast<uint32_t>(s.bytes.size() + vbri.size()), 4), be(count, 4),
                             be(0, 2), be(1, 2), be(2, 2), be(1, 2)}) {
        fields.insert(fields.end(), f.begin(), f.end());
      }
      std::copy(fields.begin(), fields.end(), vbri.begin() + 36);
      const Bytes stream = concat(vbri, s.bytes);
      const Decoded whole = decodeMemory(s.bytes, QUENBAR_MP3_NO_GAPLESS);
      const int channels = s.untagged.channels;
      ASSERT_EQ(whole.channels, channels);
      const int64_t spf = whole.atOpen.frame_samples;
      const int64_t from = delay + 529;
      const int64_t to = static_cast<int64_t>(whole.pcm.size()) / channels;
      const std::vector<int16_t> expected(whole.pcm.begin() + from * channels, whole.pcm.end());
      for (const auto& [via, d] : {std::make_pair(std::string("memory"), decodeMemory(stream, 0)),
                                   std::make_pair(std::string("feed"), decodeFeed(stream, 1000))}) {
        SCOPED_TRACE(via);
        EXPECT_EQ(d.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_VBRI);
        EXPECT_EQ(d.atOpen.vbr_header, QUENBAR_MP3_VBR_HEADER_VBRI);
        EXPECT_EQ(d.atOpen.encoder_delay, delay);
        EXPECT_EQ(d.atOpen.encoder_padding, 0);
        EXPECT_EQ(d.atOpen.header_frames, count);
        if (via == "memory") {
          EXPECT_EQ(d.atOpen.length, to - from);
        }
        EXPECT_TRUE(d.pcm == expected);
      }
      // Without gapless trimming the header's frame is decoded as the frames are (Mp3DecodeMini's
      // samples): silence in front of the rest.
      const Decoded plain = decodeMemory(stream, QUENBAR_MP3_NO_GAPLESS);
      ASSERT_EQ(plain.pcm.size(), whole.pcm.size() + static_cast<size_t>(spf * channels));
      EXPECT_TRUE(std::equal(whole.pcm.begin(), whole.pcm.end(), plain.pcm.begin() + spf * channels));
    }
    ++streams;
  }
  EXPECT_GE(streams, 2);
}

// A stream cut so short that the encoder's delay leaves none of its samples (lame's tag of a
// whole stream, here with a delay of 2000, in front of one audio frame): an empty stream, not an
// error, from memory and from a feed alike.
TEST(Gapless, AStreamWhoseDelayCutsEverySampleIsEmptyFromEverySource) {
  const std::vector<ItunesStream> streams = itunesStreams();
  ASSERT_FALSE(streams.empty());
  const ItunesStream& s = streams[0];
  const Bytes twin = readFile(binaryPath("encoders/" + s.untagged.twin));
  const OracleStream frames = mpg123Frames(s.bytes);
  ASSERT_TRUE(frames.ok) << frames.error;
  // The Info frame and the first audio frame.
  const size_t info = twin.size() - s.bytes.size();
  Bytes cut(twin.begin(), twin.begin() + static_cast<long>(info + static_cast<size_t>(frames.frames[0].length)));
  // lame's tag: after "Info" or "Xing", the flags and the fields they announce, 21 bytes into
  // the tag the delay and the padding in 12 bits each.
  const auto at = std::search(cut.begin(), cut.begin() + static_cast<long>(info), std::begin("Info"), std::end("Info") - 1);
  ASSERT_NE(at, cut.begin() + static_cast<long>(info));
  const size_t x = static_cast<size_t>(at - cut.begin());
  const uint32_t flags = cut[x + 7];
  const size_t lame = x + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) + ((flags & 8) ? 4 : 0);
  cut[lame + 21] = 2000 >> 4;
  cut[lame + 22] = static_cast<uint8_t>(((2000 & 0xF) << 4) | (cut[lame + 22] & 0x0F));
  for (const auto& [via, d] : {std::make_pair(std::string("memory"), decodeMemory(cut, 0)),
                               std::make_pair(std::string("feed"), decodeFeed(cut, 100))}) {
    SCOPED_TRACE(via);
    EXPECT_EQ(d.atOpen.length, 0);
    EXPECT_TRUE(d.pcm.empty());
  }
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(cut.data(), cut.size(), 0, &error);
  ASSERT_NE(h, nullptr) << quenbar_strerror(error);
  quenbar_mp3_info i;
  ASSERT_EQ(quenbar_mp3_get_info(h, &i), 0);
  EXPECT_EQ(i.encoder_delay, 2000);
  EXPECT_EQ(i.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
  int16_t pcm[2 * 16];
  EXPECT_EQ(quenbar_mp3_read_s16(h, pcm, 16), 0);
  EXPECT_EQ(quenbar_mp3_seek(h, 0), 0);
  EXPECT_EQ(quenbar_mp3_seek(h, 1), QUENBAR_MP3_ERANGE);
  quenbar_mp3_close(h);
}

// ---- a count short of the stream's frames ------------------------------------------------------

namespace {

// The LAME tag of a lame stream's Info frame: where its frame count and its padding are.
struct LameTag {
  size_t frames;  // offset of the 4-byte frame count
  size_t delay;   // offset of the 24 bits of delay and padding
};

LameTag findLameTag(const Bytes& stream) {
  auto at = std::search(stream.begin(), stream.begin() + 200, std::begin("Info"), std::end("Info") - 1);
  if (at == stream.begin() + 200) {
    at = std::search(stream.begin(), stream.begin() + 200, std::begin("Xing"), std::end("Xing") - 1);
  }
  EXPECT_NE(at, stream.begin() + 200);
  const size_t x = static_cast<size_t>(at - stream.begin());
  const uint32_t flags = stream[x + 7];
  EXPECT_TRUE(flags & 1);
  const size_t lame = x + 8 + ((flags & 1) ? 4 : 0) + ((flags & 2) ? 4 : 0) + ((flags & 4) ? 100 : 0) +
                      ((flags & 8) ? 4 : 0);
  return {x + 8, lame + 21};
}

uint32_t be32At(const Bytes& b, size_t at) {
  return static_cast<uint32_t>(b[at]) << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
}

class CountGapless : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string dir;
};

}  // namespace

// A description frame (Info, Xing) that counts fewer frames than the stream holds is wrong for the rest of
// the stream: every frame is decoded, the first stream's delay cut at the start and nothing at the
// end; every source gives the same samples, feeds and streams without seeking too, which hold the
// samples the padding would have cut until a frame after the count shows it short. Two lame files
// joined end to end (the second's Info frame then decodes as the frame of silence it is, as
// FFmpeg decodes it: the same length, the same samples within its rounding); a count patched to
// the least that the delay and padding fit (2 at 44.1 kHz, which cut a 3-second stream to 10 ms)
// and to one frame short, with lame's padding and with a
// padding of 3000 (held over three frames). A count that is right or larger than the frames there
// are cuts as before: the padding at the end of the counted frames, or the frames there are.
TEST_F(CountGapless, ACountShortOfTheStreamsFramesIsWrongForTheRestOfTheStream) {
  for (const char* name : {"lame-44100-joint-cbr128.mp3", "lame-22050-mono-vbr4.mp3"}) {
    const Bytes stream = readFile(binaryPath(std::string("encoders/") + name));
    const LameTag tag = findLameTag(stream);
    const uint32_t count = be32At(stream, tag.frames);
    const Decoded plain = decodeMemory(stream, QUENBAR_MP3_NO_GAPLESS);
    const int channels = plain.channels;
    const int64_t spf = plain.atOpen.frame_samples;
    ASSERT_EQ(static_cast<int64_t>(plain.pcm.size()) / channels, (count + 1) * spf) << name;
    const int delay = (stream[tag.delay] << 4) | (stream[tag.delay + 1] >> 4);
    const int padding = ((stream[tag.delay + 1] & 0x0F) << 8) | stream[tag.delay + 2];
    auto patched = [&](uint32_t frames, int pad) {
      Bytes b = stream;
      for (int i = 0; i < 4; ++i) b[tag.frames + i] = static_cast<uint8_t>(frames >> (24 - 8 * i));
      b[tag.delay + 1] = static_cast<uint8_t>((b[tag.delay + 1] & 0xF0) | (pad >> 8));
      b[tag.delay + 2] = static_cast<uint8_t>(pad);
      return b;
    };
    struct Case {
      std::string what;
      Bytes bytes;
      int64_t timelineFrames;  // after the first Info frame
      int64_t endCut;          // samples cut at the end
    };
    const uint32_t least = static_cast<uint32_t>((delay + padding) / spf + 1);
    const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(stream.size() * 2 / 3));
    const Decoded cutPlain = decodeMemory(cut, QUENBAR_MP3_NO_GAPLESS);
    const int64_t cutFrames = static_cast<int64_t>(cutPlain.pcm.size()) / channels / spf - 1;
    const std::vector<Case> cases = {
        {"joined to itself", concat(stream, stream), 2 * static_cast<int64_t>(count) + 1, 0},
        // The least count that the delay and padding fit (2 at 44.1 kHz: 10 ms were left).
        {"count " + std::to_string(least), patched(least, padding), count, 0},
        {"count one short", patched(count - 1, padding), count, 0},
        {"count one short, padding 3000", patched(count - 1, 3000), count, 0},
        {"count right, padding 3000", patched(count, 3000), count, 3000 - 529},
        {"count right", stream, count, padding - 529},
        {"cut to two thirds: count larger", cut, cutFrames, 0},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      // Without gapless trimming: every frame, the first Info frame as a frame of silence.
      const Decoded all = decodeMemory(c.bytes, QUENBAR_MP3_NO_GAPLESS);
      ASSERT_EQ(static_cast<int64_t>(all.pcm.size()) / channels, (c.timelineFrames + 1) * spf);
      const int64_t from = spf + delay + 529;
      const int64_t to = (c.timelineFrames + 1) * spf - c.endCut;
      const std::vector<int16_t> expected(all.pcm.begin() + from * channels, all.pcm.begin() + to * channels);
      for (const auto& [via, d] : decodeEverySource(c.bytes, dir)) {
        SCOPED_TRACE(via);
        EXPECT_EQ(d.atOpen.gapless_source, QUENBAR_MP3_GAPLESS_LAME);
        EXPECT_EQ(d.atOpen.header_frames, be32At(c.bytes, tag.frames));
        if (via == "memory" || via == "file") {
          EXPECT_EQ(d.atOpen.length, to - from);
        }
        EXPECT_EQ(static_cast<int64_t>(d.pcm.size()) / channels, to - from);
        EXPECT_TRUE(d.pcm == expected);
      }
      Decoded unseekable;
      {
        // Callbacks that cannot seek: the same as a feed.
        struct Reader {
          const Bytes* b;
          size_t at;
        } reader{&c.bytes, 0};
        const quenbar_io io = {[](void* s, void* buffer, size_t size) -> ptrdiff_t {
                                 auto* r = static_cast<Reader*>(s);
                                 const size_t n = std::min(size, r->b->size() - r->at);
                                 std::memcpy(buffer, r->b->data() + r->at, n);
                                 r->at += n;
                                 return static_cast<ptrdiff_t>(n);
                               },
                               nullptr, nullptr, nullptr};
        int error = 0;
        quenbar_mp3* h = quenbar_mp3_open_callbacks(&reader, &io, 0, &error);
        ASSERT_NE(h, nullptr) << quenbar_strerror(error);
        std::vector<int16_t> pcm(2 * 4096);
        long n;
        while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0) {
          unseekable.pcm.insert(unseekable.pcm.end(), pcm.begin(), pcm.begin() + n * channels);
        }
        EXPECT_EQ(n, 0);
        quenbar_mp3_close(h);
      }
      EXPECT_TRUE(unseekable.pcm == expected) << "callbacks without seek";
    }
    // FFmpeg decodes the joined files whole, cutting the delay: its length, and its samples
    // within a unit (its float decoder rounds on its own).
    const Bytes joined = concat(stream, stream);
    writeFile(dir + "/joined.mp3", joined);
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-y", "-i", dir + "/joined.mp3", "-f", "s16le",
                          dir + "/ffmpeg.raw"}), 0);
    const Bytes ff = readFile(dir + "/ffmpeg.raw");
    const Decoded ours = decodeMemory(joined, 0);
    ASSERT_EQ(ff.size(), ours.pcm.size() * 2);
    int most = 0;
    for (size_t i = 0; i < ours.pcm.size(); ++i) {
      const int16_t theirs = static_cast<int16_t>(ff[2 * i] | (ff[2 * i + 1] << 8));
      most = std::max(most, std::abs(ours.pcm[i] - theirs));
    }
    EXPECT_LE(most, 1);
  }
}

namespace {

// What a handle reads to its end, through changes of format: every sample as read, and the
// sample (per channel) at which each change was announced, with the new channel count.
struct Segments {
  std::vector<int16_t> pcm;
  std::vector<std::pair<int64_t, int>> changes;
  int end = 0;
};

Segments readAll(quenbar_mp3* h, Segments s = {}) {
  std::vector<int16_t> pcm(2 * 1000);
  for (;;) {
    quenbar_mp3_info info;
    const int got = quenbar_mp3_get_info(h, &info);
    if (got != 0) {
      s.end = got;
      break;
    }
    const long n = quenbar_mp3_read_s16(h, pcm.data(), 1000);
    if (n == QUENBAR_MP3_FORMAT_CHANGED) {
      quenbar_mp3_get_info(h, &info);
      s.changes.emplace_back(quenbar_mp3_tell(h), info.channels);
      continue;
    }
    if (n <= 0) {
      s.end = static_cast<int>(n);
      break;
    }
    s.pcm.insert(s.pcm.end(), pcm.begin(), pcm.begin() + n * info.channels);
  }
  return s;
}

}  // namespace

// The frames the count's cut reaches into may change their channel count: a stereo stream whose
// count (patched, with a padding of 3000) covers its own frames and the first two of a mono
// stream joined after it. A feed holds the parts of both formats and gives what memory gives:
// with more mono frames after the count, everything (the change announced where it is); with the
// count right, the cut in the last stereo frame.
TEST_F(CountGapless, TheHeldFramesMayChangeTheirFormat) {
  const Bytes stereo = readFile(binaryPath("encoders/lame-44100-joint-cbr128.mp3"));
  ASSERT_EQ(runProgram({"sox", "-R", "-n", "-r", "44100", "-c", "1", dir + "/mono.wav", "synth",
                        "0.5", "sine", "300", "gain", "-6"}), 0);
  ASSERT_EQ(runProgram({"lame", "--quiet", "-t", "-b", "64", "-m", "m", dir + "/mono.wav",
                        dir + "/mono.mp3"}), 0);
  const Bytes mono = readFile(dir + "/mono.mp3");
  const OracleStream monoFrames = mpg123Frames(mono);
  ASSERT_TRUE(monoFrames.ok);
  ASSERT_GT(monoFrames.frames.size(), 6u);
  const LameTag tag = findLameTag(stereo);
  const uint32_t count = be32At(stereo, tag.frames);
  for (const size_t monoKept : {monoFrames.frames.size(), size_t{2}}) {
    SCOPED_TRACE(monoKept);
    Bytes joined = stereo;
    const uint32_t covered = count + 2;
    for (int i = 0; i < 4; ++i) joined[tag.frames + i] = static_cast<uint8_t>(covered >> (24 - 8 * i));
    joined[tag.delay + 1] = static_cast<uint8_t>((joined[tag.delay + 1] & 0xF0) | (3000 >> 8));
    joined[tag.delay + 2] = static_cast<uint8_t>(3000 & 0xFF);
    const OracleFrame& last = monoFrames.frames[monoKept - 1];
    joined.insert(joined.end(), mono.begin(), mono.begin() + last.offset + last.length);
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_memory(joined.data(), joined.size(), 0, &error);
    ASSERT_NE(h, nullptr) << quenbar_strerror(error);
    const Segments whole = readAll(h);
    quenbar_mp3_close(h);
    ASSERT_EQ(whole.end, 0);
    // The stereo frames' samples less the delay.
    const int64_t stereoSamples = static_cast<int64_t>(count) * 1152 - 576 - 529;
    if (monoKept == 2) {
      // The count is right: the cut (2471 samples before the count's end) falls in the last
      // stereo frame, the mono frames held and dropped.
      EXPECT_TRUE(whole.changes.empty());
      EXPECT_EQ(static_cast<int64_t>(whole.pcm.size()) / 2, stereoSamples - (3000 - 529 - 2 * 1152));
    } else {
      // Every frame: the change comes where the stereo frames end.
      ASSERT_EQ(whole.changes.size(), 1u);
      EXPECT_EQ(whole.changes[0], std::make_pair(stereoSamples, 1));
      EXPECT_EQ(static_cast<int64_t>(whole.pcm.size()) - 2 * stereoSamples,
                static_cast<int64_t>(monoKept) * 1152);
    }
    for (size_t piece : {size_t{1000}, size_t{17}}) {
      SCOPED_TRACE(piece);
      quenbar_mp3* f = quenbar_mp3_open_feed(0, &error);
      ASSERT_NE(f, nullptr);
      Segments fed;
      for (size_t at = 0; at < joined.size(); at += piece) {
        const size_t size = std::min(piece, joined.size() - at);
        ASSERT_EQ(quenbar_mp3_feed(f, joined.data() + at, size), static_cast<int>(size));
        fed = readAll(f, fed);
        ASSERT_EQ(fed.end, QUENBAR_MP3_NEED_MORE);
      }
      ASSERT_EQ(quenbar_mp3_feed(f, nullptr, 0), 0);
      fed = readAll(f, fed);
      quenbar_mp3_close(f);
      EXPECT_EQ(fed.end, 0);
      EXPECT_EQ(fed.changes, whole.changes);
      EXPECT_TRUE(fed.pcm == whole.pcm) << fed.pcm.size() << " values, memory " << whole.pcm.size();
    }
  }
}
