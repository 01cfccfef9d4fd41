// SPDX-License-Identifier: MIT OR Apache-2.0
// What libquenbar takes for MPEG audio, from every source alike: other audio formats refused with
// QUENBAR_MP3_EFORMAT, MPEG audio in a WAVE file decoded from its data chunk, and no MPEG audio
// where no frame begins within the first 4 MiB (after an ID3v2 tag), as libmpg123 gives up.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "quenbar/mp3.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kLimit = size_t{4} << 20;  // the search for the first frame, in bytes

// ---- every source ------------------------------------------------------------------------------

struct Source {
  const Bytes* data;
  size_t pos = 0;
};

ptrdiff_t sourceRead(void* s, void* buffer, size_t size) {
  auto* src = static_cast<Source*>(s);
  const size_t n = std::min({size, size_t{1000}, src->data->size() - src->pos});
  std::memcpy(buffer, src->data->data() + src->pos, n);
  src->pos += n;
  return static_cast<ptrdiff_t>(n);
}

int sourceSeek(void* s, int64_t offset, int whence) {
  auto* src = static_cast<Source*>(s);
  const int64_t base = whence == SEEK_SET ? 0
                       : whence == SEEK_CUR ? static_cast<int64_t>(src->pos)
                                            : static_cast<int64_t>(src->data->size());
  if (base + offset < 0) return -1;
  src->pos = static_cast<size_t>(base + offset);
  return 0;
}

int64_t sourceTell(void* s) { return static_cast<int64_t>(static_cast<Source*>(s)->pos); }

const quenbar_io kSeekable = {sourceRead, sourceSeek, sourceTell, nullptr};
const quenbar_io kStream = {sourceRead, nullptr, nullptr, nullptr};

enum class Via { kMemory, kFile, kCallbacks, kStreamCallbacks, kFeed };
const Via kEverySource[] = {Via::kMemory, Via::kFile, Via::kCallbacks, Via::kStreamCallbacks,
                            Via::kFeed};

const char* viaName(Via v) {
  switch (v) {
    case Via::kMemory: return "memory";
    case Via::kFile: return "file";
    case Via::kCallbacks: return "callbacks";
    case Via::kStreamCallbacks: return "callbacks without seek";
    case Via::kFeed: return "feed";
  }
  return "?";
}

// What a handle gives: the error that ended it (0 at the end of the stream), its samples.
struct Result {
  int error = 0;
  std::vector<int16_t> pcm;
  int64_t length = -1;  // at the end
  int64_t fed = 0;      // bytes a feed took before its result
};

// Decodes `bytes` (also in the file `path`) through a source; a feed gets them in pieces of
// 65536 bytes, the end of input said only when `sayEnd`, and reads between the pieces.
Result decode(Via via, const Bytes& bytes, const std::string& path, unsigned flags,
              bool sayEnd = true) {
  Result r;
  Source source{&bytes};
  quenbar_mp3* h = nullptr;
  switch (via) {
    case Via::kMemory: h = quenbar_mp3_open_memory(bytes.data(), bytes.size(), flags, &r.error); break;
    case Via::kFile: h = quenbar_mp3_open_file(path.c_str(), flags, &r.error); break;
    case Via::kCallbacks: h = quenbar_mp3_open_callbacks(&source, &kSeekable, flags, &r.error); break;
    case Via::kStreamCallbacks: h = quenbar_mp3_open_callbacks(&source, &kStream, flags, &r.error); break;
    case Via::kFeed: h = quenbar_mp3_open_feed(flags, &r.error); break;
  }
  if (h == nullptr) return r;
  std::vector<int16_t> pcm(2 * 4096);
  size_t fed = 0;
  for (;;) {
    quenbar_mp3_info info;
    long n = quenbar_mp3_get_info(h, &info);
    if (n == 0) n = quenbar_mp3_read_s16(h, pcm.data(), 4096);
    if (n > 0) {
      r.pcm.insert(r.pcm.end(), pcm.begin(), pcm.begin() + n * info.channels);
    } else if (n == QUENBAR_MP3_NEED_MORE && via == Via::kFeed) {
      if (fed == bytes.size()) {
        if (!sayEnd) break;  // the input goes on, as a pipe that never ends
        EXPECT_EQ(quenbar_mp3_feed(h, nullptr, 0), 0);
        continue;
      }
      const int taken = quenbar_mp3_feed(h, bytes.data() + fed, std::min<size_t>(65536, bytes.size() - fed));
      EXPECT_GT(taken, 0);
      if (taken <= 0) break;
      fed += static_cast<size_t>(taken);
    } else if (n != QUENBAR_MP3_FORMAT_CHANGED) {
      r.error = static_cast<int>(n);
      r.length = info.length;
      break;
    }
  }
  r.fed = static_cast<int64_t>(fed);
  quenbar_mp3_close(h);
  return r;
}

class InputTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  Bytes made(const std::vector<std::string>& argv, const std::string& file) {
    EXPECT_EQ(runProgram(argv), 0) << file;
    return readFile(file);
  }
  // Mp3DecodeMini's raw output for `input`, from the shared library through the export host.
  Bytes exportOutput(const std::string& input) {
    std::string out, err;
    EXPECT_EQ(runProgram({QUENBAR_EXPORT_HOST, QUENBAR_MP3_LIBRARY, input, path("export.raw")}, &out, &err), 0)
        << err;
    return readFile(path("export.raw"));
  }
  std::string dir;
};

CorpusStream corpusStream(const std::string& name) {
  for (const auto& s : loadCorpus()) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no corpus stream " + name);
}

// An ID3v2.4 tag of `size` bytes in all (a padding of zeros after one text frame).
Bytes id3v2Tag(size_t size) {
  Bytes tag = {'I', 'D', '3', 4, 0, 0};
  const size_t body = size - 10;
  for (int shift : {21, 14, 7, 0}) tag.push_back(static_cast<uint8_t>((body >> shift) & 0x7F));
  const char frame[] = "TIT2\0\0\0\x05\0\0\x03" "abcd";
  tag.insert(tag.end(), frame, frame + sizeof frame - 1);
  tag.resize(size, 0);
  return tag;
}

void putLe32(Bytes& v, uint32_t x) {
  for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
}
void chunk(Bytes& v, const char* id, const Bytes& payload, uint32_t size) {
  v.insert(v.end(), id, id + 4);
  putLe32(v, size);
  v.insert(v.end(), payload.begin(), payload.end());
  if (payload.size() & 1) v.push_back(0);
}

// A WAVE file of MPEG audio as broadcast tools write it: fmt (tag, or WAVE_FORMAT_EXTENSIBLE with
// the tag as its sub-format), fact, a LIST chunk before the data, the stream as the data, and
// `after` as a chunk behind it. dataSize: the size the data chunk's header gives.
Bytes mpegWave(const Bytes& stream, uint16_t tag, bool extensible, const Bytes& after,
               uint32_t dataSize) {
  Bytes fmt;
  auto u16 = [&](uint16_t x) { fmt.insert(fmt.end(), {uint8_t(x), uint8_t(x >> 8)}); };
  u16(extensible ? 0xFFFE : tag);
  u16(2);
  putLe32(fmt, 44100);
  putLe32(fmt, 16000);
  u16(1);
  u16(0);
  if (extensible) {
    u16(22);
    u16(0);
    putLe32(fmt, 3);
    u16(tag);
    const uint8_t guid[] = {0x00, 0x00, 0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
    fmt.insert(fmt.end(), guid, guid + sizeof guid);
  } else {
    u16(0);
  }
  Bytes wave = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  chunk(wave, "fmt ", fmt, static_cast<uint32_t>(fmt.size()));
  chunk(wave, "fact", {0x10, 0x27, 0, 0}, 4);
  const Bytes list = {'I', 'N', 'F', 'O', 'I', 'S', 'F', 'T', 3, 0, 0, 0, 'x', 0, 0};
  chunk(wave, "LIST", list, static_cast<uint32_t>(list.size()));
  chunk(wave, "data", stream, dataSize);
  if (!after.empty()) chunk(wave, "junk", after, static_cast<uint32_t>(after.size()));
  const uint32_t riff = static_cast<uint32_t>(wave.size() - 8);
  for (int i = 0; i < 4; ++i) wave[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return wave;
}

// ---- other formats -----------------------------------------------------------------------------

// Files of other audio formats, as sox and FFmpeg write them, are refused with QUENBAR_MP3_EFORMAT
// by every source, also behind an ID3v2 tag, and never decoded from a false frame header in their
// samples: the WAVE file whose samples are -1 and 0 holds the bytes FF FF 00 00, which a frame
// search takes for free-format Layer I.
TEST_F(InputTest, OtherAudioFormatsAreRefusedFromEverySource) {
  Bytes quiet = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
  chunk(quiet, "fmt ", {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0}, 16);
  Bytes samples;
  for (int i = 0; i < 20000; ++i) samples.insert(samples.end(), {0xFF, 0xFF, 0x00, 0x00});
  chunk(quiet, "data", samples, static_cast<uint32_t>(samples.size()));
  writeFile(path("quiet.wav"), quiet);
  struct Case {
    std::string what;
    Bytes bytes;
  };
  std::vector<Case> cases;
  cases.push_back({"WAVE of FF FF 00 00", quiet});
  const std::vector<std::string> tone = {"synth", "0.3", "sine", "440"};
  for (const char* name : {"pcm.wav", "x.aiff", "x.aifc", "x.flac", "x.ogg", "x.caf", "x.au"}) {
    std::vector<std::string> argv = {"sox", "-R", "-n", "-r", "44100", "-c", "2", path(name)};
    argv.insert(argv.end(), tone.begin(), tone.end());
    cases.push_back({name, made(argv, path(name))});
  }
  for (const std::vector<std::string>& output :
       std::vector<std::vector<std::string>>{{"-rf64", "always", path("rf64.wav")},
                                             {path("x.m4a")},
                                             {path("x.mka")},
                                             {path("x.webm")},
                                             {"-c:a", "libopus", path("x.opus")}}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                     "sine=d=0.3:sample_rate=48000"};
    argv.insert(argv.end(), output.begin(), output.end());
    cases.push_back({output.back().substr(dir.size() + 1), made(argv, output.back())});
  }
  Bytes tagged = id3v2Tag(2000);
  const Bytes flac = readFile(path("x.flac"));
  tagged.insert(tagged.end(), flac.begin(), flac.end());
  cases.push_back({"FLAC behind an ID3v2 tag", tagged});
  for (const auto& c : cases) {
    writeFile(path("in"), c.bytes);
    for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
      for (Via via : kEverySource) {
        SCOPED_TRACE(c.what + " via " + viaName(via) + " flags " + std::to_string(flags));
        const Result r = decode(via, c.bytes, path("in"), flags);
        EXPECT_EQ(r.error, QUENBAR_MP3_EFORMAT);
        EXPECT_TRUE(r.pcm.empty());
      }
    }
  }
  EXPECT_STREQ(quenbar_strerror(QUENBAR_MP3_EFORMAT), "another audio format");
}

// ---- MPEG audio in WAVE ----------------------------------------------------------------------

// MPEG audio in a WAVE file (format tags 0x0055 and 0x0050, WAVE_FORMAT_EXTENSIBLE, RF64) is its
// data chunk: every source gives the samples that the data alone gives, gapless and not, and
// nothing of the chunks after the data (here frames of another stream, which would change the
// format). A data size of 0 or 0xFFFFFFFF (a writer that could not go back) runs to the end.
TEST_F(InputTest, MpegAudioInWaveIsItsDataChunkFromEverySource) {
  const Bytes layer3 = readFile(corpusStream("l3-m1-44100-joint-cbr128").path());
  const Bytes layer2 = readFile(corpusStream("l2-m1-44100-stereo-128").path());
  const Bytes other = readFile(corpusStream("l2-m1-32000-mono-64").path());
  const Bytes otherFrames(other.begin(), other.begin() + 3000);
  struct Case {
    const char* what;
    Bytes wave;
    Bytes data;  // the stream alone
  };
  std::vector<Case> cases = {
      {"Layer III, tag 0x0055", mpegWave(layer3, 0x0055, false, otherFrames, static_cast<uint32_t>(layer3.size())), layer3},
      {"Layer II, tag 0x0050", mpegWave(layer2, 0x0050, false, otherFrames, static_cast<uint32_t>(layer2.size())), layer2},
      {"extensible, Layer III", mpegWave(layer3, 0x0055, true, otherFrames, static_cast<uint32_t>(layer3.size())), layer3},
      {"data size 0", mpegWave(layer3, 0x0055, false, {}, 0), layer3},
      {"data size 0xFFFFFFFF", mpegWave(layer2, 0x0050, false, {}, 0xFFFFFFFFu), layer2},
  };
  // FFmpeg's WAVE and RF64 files of the same streams (it leaves out lame's Info frame): the data
  // chunk as its header gives it.
  for (const auto& [name, rf64] : {std::pair<const char*, bool>{"l3-m1-44100-joint-cbr128", false},
                                   {"l2-m1-44100-stereo-128", true}}) {
    std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-i", corpusStream(name).path(),
                                     "-c:a", "copy"};
    if (rf64) argv.insert(argv.end(), {"-rf64", "always"});
    argv.insert(argv.end(), {"-f", "wav", path("ffmpeg.wav")});
    const Bytes wave = made(argv, path("ffmpeg.wav"));
    size_t at = 12;
    while (at + 8 <= wave.size() && std::memcmp(&wave[at], "data", 4) != 0) {
      at += 8 + le32(&wave[at + 4]) + (le32(&wave[at + 4]) & 1);
    }
    ASSERT_LT(at + 8, wave.size()) << name;
    cases.push_back({rf64 ? "FFmpeg RF64, Layer II" : "FFmpeg WAVE, Layer III", wave,
                     Bytes(wave.begin() + static_cast<long>(at + 8), wave.end())});
  }
  for (const auto& c : cases) {
    writeFile(path("in.wav"), c.wave);
    for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
      const Result alone = decode(Via::kMemory, c.data, "", flags);
      ASSERT_EQ(alone.error, 0) << c.what;
      ASSERT_GT(alone.pcm.size(), 100000u) << c.what;
      for (Via via : kEverySource) {
        SCOPED_TRACE(std::string(c.what) + " via " + viaName(via) + " flags " + std::to_string(flags));
        const Result r = decode(via, c.wave, path("in.wav"), flags);
        EXPECT_EQ(r.error, 0) << quenbar_strerror(r.error);
        EXPECT_EQ(r.length, alone.length);
        EXPECT_TRUE(r.pcm == alone.pcm) << r.pcm.size() << " values, the data alone " << alone.pcm.size();
      }
    }
  }
  // Another format in WAVE is refused; MPEG audio without data has no audio, also where a chunk
  // before it claims more bytes than there are.
  Bytes pcmTag = mpegWave(layer3, 0x0001, false, {}, static_cast<uint32_t>(layer3.size()));
  Bytes noData = mpegWave({}, 0x0055, false, {}, 0);
  noData.resize(noData.size() - 8);  // the data chunk's header too
  Bytes longList = mpegWave(layer3, 0x0055, false, {}, static_cast<uint32_t>(layer3.size()));
  Bytes longFormat = mpegWave(layer3, 0x0003, false, {}, static_cast<uint32_t>(layer3.size()));
  for (Bytes* b : {&longList, &longFormat}) {
    const size_t chunk = std::string(b->begin(), b->begin() + 100).find(b == &longList ? "LIST" : "fmt ");
    for (int i = 4; i < 8; ++i) (*b)[chunk + i] = 0xFF;
  }
  for (const auto& [what, bytes, error] :
       {std::tuple<const char*, Bytes, int>{"MPEG audio under the PCM tag", pcmTag, QUENBAR_MP3_EFORMAT},
        {"tag 0x0055 without data", noData, QUENBAR_MP3_ENOAUDIO},
        {"tag 0x0055, a LIST chunk of 4 GiB", longList, QUENBAR_MP3_ENOAUDIO},
        {"float, its format chunk of 4 GiB", longFormat, QUENBAR_MP3_EFORMAT}}) {
    writeFile(path("in.wav"), bytes);
    for (Via via : kEverySource) {
      SCOPED_TRACE(std::string(what) + " via " + viaName(via));
      EXPECT_EQ(decode(via, bytes, path("in.wav"), 0).error, error);
    }
  }
}

// ---- the first frame within 4 MiB ------------------------------------------------------------

// A stream whose first frame begins 4 MiB - 1 bytes into the audio (after an ID3v2 tag, which does
// not count) is found by every source and by Mp3DecodeMini, with the samples of the stream alone;
// one byte later it is "no MPEG audio" for all of them alike.
TEST_F(InputTest, TheFirstFrameMustBeginWithin4MiBForEverySourceAndTheExport) {
  const Bytes stream = readFile(corpusStream("l2-m2-24000-mono-32-crc").path());
  const Bytes tag = id3v2Tag(3000);
  struct Case {
    const char* what;
    size_t zeros;
    bool tagged;
    bool found;
  };
  const Case cases[] = {
      {"4 MiB - 1 of zeros", kLimit - 1, false, true},
      {"4 MiB of zeros", kLimit, false, false},
      {"a tag, then 4 MiB - 1 of zeros", kLimit - 1, true, true},
      {"a tag, then 4 MiB of zeros", kLimit, true, false},
  };
  const Result alone = decode(Via::kMemory, stream, "", QUENBAR_MP3_NO_GAPLESS);
  ASSERT_EQ(alone.error, 0);
  for (const auto& c : cases) {
    Bytes bytes = c.tagged ? tag : Bytes();
    bytes.resize(bytes.size() + c.zeros, 0);
    bytes.insert(bytes.end(), stream.begin(), stream.end());
    writeFile(path("in.mp2"), bytes);
    for (Via via : kEverySource) {
      SCOPED_TRACE(std::string(c.what) + " via " + viaName(via));
      const Result r = decode(via, bytes, path("in.mp2"), QUENBAR_MP3_NO_GAPLESS);
      if (c.found) {
        EXPECT_EQ(r.error, 0) << quenbar_strerror(r.error);
        EXPECT_TRUE(r.pcm == alone.pcm);
      } else {
        EXPECT_EQ(r.error, QUENBAR_MP3_ENOAUDIO) << quenbar_strerror(r.error);
      }
    }
    SCOPED_TRACE(std::string(c.what) + " through Mp3DecodeMini");
    const Bytes exported = exportOutput(path("in.mp2"));
    if (c.found) {
      EXPECT_EQ(exported.size(), alone.pcm.size() * 2);
    } else {
      EXPECT_TRUE(exported.empty());
    }
  }
}

// Input that never ends and never holds a frame (a pipe from /dev/zero) is "no MPEG audio" once 4
// MiB have passed, without the end of input being said.
TEST_F(InputTest, AFeedWithoutFramesGivesUpAfter4MiB) {
  for (size_t tagBytes : {size_t{0}, size_t{100000}}) {
    SCOPED_TRACE(tagBytes);
    Bytes bytes = tagBytes > 0 ? id3v2Tag(tagBytes) : Bytes();
    bytes.resize(bytes.size() + 6 * kLimit / 4, 0);
    const Result r = decode(Via::kFeed, bytes, "", 0, false);
    EXPECT_EQ(r.error, QUENBAR_MP3_ENOAUDIO);
    EXPECT_GE(static_cast<size_t>(r.fed), tagBytes + kLimit);
    EXPECT_LT(static_cast<size_t>(r.fed), bytes.size());
  }
}

}  // namespace
