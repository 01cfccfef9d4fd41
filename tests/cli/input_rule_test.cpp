// SPDX-License-Identifier: MIT OR Apache-2.0
// What an input is to quenbar decode and quenbar gsm: headerless PCM only when asked for (--raw,
// or a name of the telephony conventions), every other file by its content, and what is none of
// the kinds taken refused, never decoded as noise.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <stdexcept>

#include "tests/cli/cli_run.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

std::vector<uint8_t> noiseBytes(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// The fields of a 16-bit PCM WAVE file that matter here, and its sample bytes.
struct Wave {
  uint16_t channels = 0;
  uint32_t rate = 0;
  std::vector<uint8_t> data;
};

Wave readWave(const std::string& file) {
  const auto bytes = readFile(file);
  Wave w;
  size_t at;
  uint32_t size;
  if (findRiffChunk(bytes, "fmt ", &at, &size)) {
    w.channels = le16(&bytes[at + 2]);
    w.rate = le32(&bytes[at + 4]);
  }
  if (findRiffChunk(bytes, "data", &at, &size)) {
    w.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                  bytes.begin() + static_cast<std::ptrdiff_t>(at + size));
  }
  return w;
}

CorpusStream corpusStream(const std::string& name) {
  for (const auto& s : loadCorpus()) {
    if (s.name == name) return s;
  }
  throw std::runtime_error("no corpus stream " + name);
}

// The first `count` frames of a corpus stream, as its frame list gives them.
std::vector<uint8_t> firstFrames(const CorpusStream& s, size_t count) {
  const auto bytes = readFile(s.path());
  const auto frames = corpusFrames(s);
  const CorpusFrame& last = frames.at(count - 1);
  return std::vector<uint8_t>(bytes.begin(), bytes.begin() + last.offset + last.length);
}

class InputRuleTest : public ::testing::Test {
 public:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

// Headerless 16-bit PCM, asked for by name or option, is what sox reads from the same bytes
// with the same rate and channels given: the rate and channels of the WAVE file, and the samples
// unchanged. The extension is matched without regard to case; --raw-rate and --raw-channels
// override what the name says.
TEST_F(InputRuleTest, HeaderlessPcmIsReadAsItsNameOrTheOptionsSay) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int rate;
    int channels;
  };
  const Case cases[] = {
      {"in.raw", {}, 8000, 1},
      {"in.pcm", {}, 8000, 1},
      {"in.sln", {}, 8000, 1},
      {"in.SLN", {}, 8000, 1},
      {"in.sln12", {}, 12000, 1},
      {"in.sln16", {}, 16000, 1},
      {"in.sln24", {}, 24000, 1},
      {"in.sln32", {}, 32000, 1},
      {"in.sln44", {}, 44100, 1},
      {"in.sln48", {}, 48000, 1},
      {"in.sln96", {}, 96000, 1},
      {"in.sln192", {}, 192000, 1},
      {"in.mp3", {"--raw"}, 8000, 1},
      {"in", {"--raw", "--raw-rate", "22050", "--raw-channels", "2"}, 22050, 2},
      {"in.sln16", {"--raw-rate", "11025"}, 11025, 1},
      {"in.raw", {"--raw-channels", "2"}, 8000, 2},
  };
  // Bytes that hold a stream of frames: raw when asked, however much they look like MPEG audio.
  const auto stream = readFile(corpusDir() + "/l2-m1-44100-stereo-128.mp2");
  std::vector<uint8_t> bytes(stream.begin(), stream.begin() + 4000);
  const auto tail = noiseBytes(1002, 1);
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.options.size()));
    writeFile(path(c.name), bytes);
    std::vector<std::string> args = {"decode", path(c.name), path("ours.wav")};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun run = quenbar(args);
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", std::to_string(c.rate), "-c",
                          std::to_string(c.channels), "-e", "signed", "-b", "16", path(c.name),
                          path("sox.wav")}), 0);
    const Wave ours = readWave(path("ours.wav"));
    const Wave theirs = readWave(path("sox.wav"));
    EXPECT_EQ(ours.rate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(ours.channels, c.channels);
    EXPECT_EQ(ours.rate, theirs.rate);
    EXPECT_EQ(ours.channels, theirs.channels);
    EXPECT_EQ(ours.data.size(), bytes.size() / (2 * c.channels) * 2 * c.channels);
    EXPECT_TRUE(ours.data == theirs.data);
    removeTree(path(c.name));
  }
}

// quenbar gsm takes headerless input by the same rule: a .sln16 file is encoded as the same
// samples in a 16 kHz WAVE file are, and --raw reads a file of any name at 8 kHz.
TEST_F(InputRuleTest, GsmTakesHeaderlessInputByTheSameRule) {
  const auto bytes = noiseBytes(32000, 2);
  writeFile(path("in.sln16"), bytes);
  writeFile(path("in.data"), bytes);
  ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", "16000", "-c", "1", "-e", "signed", "-b", "16",
                        path("in.sln16"), path("in16.wav")}), 0);
  ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", "8000", "-c", "1", "-e", "signed", "-b", "16",
                        path("in.sln16"), path("in8.wav")}), 0);
  const struct {
    std::vector<std::string> args;  // before IN OUT
    const char* in;
    const char* sameAs;  // the WAVE file that gives the same GSM
  } cases[] = {
      {{"gsm"}, "in.sln16", "in16.wav"},
      {{"gsm", "--raw"}, "in.data", "in8.wav"},
      {{"gsm", "--raw", "--raw-rate", "16000"}, "in.data", "in16.wav"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {path(c.in), path("ours.wav")});
    const CliRun ours = quenbar(args);
    ASSERT_EQ(ours.status, 0) << ours.err;
    const CliRun wave = quenbar({"gsm", path(c.sameAs), path("wave.wav")});
    ASSERT_EQ(wave.status, 0) << wave.err;
    EXPECT_TRUE(readFile(path("ours.wav")) == readFile(path("wave.wav")));
  }
  const CliRun refused = quenbar({"gsm", path("in.data"), path("out.wav")});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("not a recognised audio format"), std::string::npos) << refused.err;
  EXPECT_FALSE(fileExists(path("out.wav")));
}

// Files of no kind that is taken are refused by quenbar decode (with and without --no-gapless,
// and converting) and quenbar gsm alike, with exit status 1 and no output: text, noise, PCM whose
// bytes hold a few frame headers, a single Layer II frame followed by one byte (no decoder takes
// it for a stream: nothing follows to confirm it).
TEST_F(InputRuleTest, WhatIsNoKnownFormatIsRefused) {
  std::vector<uint8_t> text;
  for (const char* line : {"This is a text file.\n", "It holds no audio at all.\n"}) {
    text.insert(text.end(), line, line + std::strlen(line));
  }
  std::vector<uint8_t> decoy = noiseBytes(32000, 3);
  const uint8_t header[] = {0xFF, 0xFB, 0x90, 0x64};  // MPEG-1 Layer III, 128 kbit/s, 44100 Hz
  for (size_t at : {0u, 1001u, 5000u}) std::memcpy(decoy.data() + at, header, 4);
  // The first frame of a Layer II stream and one more byte.
  std::vector<uint8_t> oneFrame = firstFrames(corpusStream("l2-m1-44100-stereo-128"), 1);
  oneFrame.push_back(0);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    const char* name;
  } inputs[] = {
      {"text", text, "notes.txt"},
      {"noise", noiseBytes(20000, 4), "noise.mp3"},
      {"PCM with frame headers", decoy, "decoy.mp3"},
      {"one Layer II frame and a byte", oneFrame, "short.mp2"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"decode"}, {"decode", "--no-gapless"}, {"decode", "--rate", "8000"}, {"gsm"}};
  for (const auto& input : inputs) {
    writeFile(path(input.name), input.bytes);
    for (const auto& command : commands) {
      SCOPED_TRACE(std::string(input.what) + ": " + command.back());
      std::vector<std::string> args = command;
      args.insert(args.end(), {path(input.name), path("out.wav")});
      const CliRun run = quenbar(args);
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find(path(input.name) + ": not a recognised audio format"), std::string::npos)
          << run.err;
      EXPECT_FALSE(fileExists(path("out.wav")));
    }
    removeTree(path(input.name));
  }
}

// MPEG audio is found wherever the decoder finds it, whatever the name: behind 70,000 zero bytes
// (more than the command used to look at), cut to two frames, under a name of no audio format.
// The samples are those of the stream alone.
TEST_F(InputRuleTest, MpegAudioIsFoundWhereTheDecoderFindsIt) {
  const CorpusStream source = corpusStream("l3-m1-44100-joint-cbr128");
  const auto stream = readFile(source.path());
  std::vector<uint8_t> behindZeros(70000, 0);
  behindZeros.insert(behindZeros.end(), stream.begin(), stream.end());
  const std::vector<uint8_t> threeFrames = firstFrames(source, 3);
  const std::vector<uint8_t> layer2 = firstFrames(corpusStream("l2-m1-44100-stereo-128"), 2);
  std::vector<uint8_t> layer2AndAByte = layer2;
  layer2AndAByte.push_back(0x0D);
  const struct {
    const char* what;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> alone;  // the stream by itself
  } cases[] = {
      {"behind 70,000 zero bytes", behindZeros, stream},
      // The Info frame, then two frames of audio.
      {"cut to three frames", threeFrames, threeFrames},
      {"two Layer II frames and a byte", layer2AndAByte, layer2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("in.dat"), c.bytes);
    writeFile(path("alone.mp3"), c.alone);
    for (const char* option : {"--no-gapless", "--float"}) {
      const CliRun run = quenbar({"decode", option, path("in.dat"), path("out.wav")});
      ASSERT_EQ(run.status, 0) << run.err;
      const CliRun alone = quenbar({"decode", option, path("alone.mp3"), path("alone.wav")});
      ASSERT_EQ(alone.status, 0) << alone.err;
      EXPECT_TRUE(readFile(path("out.wav")) == readFile(path("alone.wav")));
      EXPECT_GT(readFile(path("out.wav")).size(), 44u);
    }
  }
}

// ---- one rule for MPEG audio -------------------------------------------------------------------

// Short streams (a frame, two, three, each alone and with 1, 2 or 5 more bytes; a description
// frame alone; clips and excerpts cut from longer files) are MPEG audio to Mp3DecodeMini, quenbar
// info and quenbar decode alike, or to none of them: where the export decodes frames, quenbar
// decode --no-gapless gives its bytes, quenbar info describes the stream and quenbar decode does
// not refuse it; where the export finds nothing, all say so.
TEST_F(InputRuleTest, ShortStreamsAreMpegAudioToTheExportInfoAndDecodeAlike) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> inputs;
  for (const char* name : {"l3-m1-44100-joint-cbr128", "l2-m1-44100-stereo-128",
                           "l3-m1-44100-joint-free200", "l3-m2-22050-joint-cbr64",
                           "l3-m1-44100-stereo-cbr128-noinfo", "l2-m2-24000-mono-32-crc"}) {
    const CorpusStream s = corpusStream(name);
    for (size_t frames : {1, 2, 3}) {
      for (size_t extra : {0, 1, 2, 5}) {
        std::vector<uint8_t> bytes = firstFrames(s, frames);
        const auto whole = readFile(s.path());
        bytes.insert(bytes.end(), whole.begin() + static_cast<long>(bytes.size()),
                     whole.begin() + static_cast<long>(bytes.size() + extra));
        inputs.push_back({std::string(name) + " " + std::to_string(frames) + " frames +" +
                              std::to_string(extra), bytes});
      }
    }
  }
  for (const auto& s : loadShapes()) inputs.push_back({s.name, readFile(s.path())});
  int found = 0;
  int notFound = 0;
  for (const auto& [what, bytes] : inputs) {
    SCOPED_TRACE(what);
    writeFile(path("in.bin"), bytes);
    std::vector<std::string> exportArgs;
    {
      std::istringstream words(QUENBAR_EMULATOR);
      for (std::string w; words >> w;) exportArgs.push_back(w);
    }
    exportArgs.insert(exportArgs.end(), {QUENBAR_BINARY_DIR "/tests/export_driver", "Mp3DecodeMini",
                                         path("in.bin"), path("export.raw")});
    std::string report;
    ASSERT_EQ(runProgram(exportArgs, &report), 0);
    const auto exported = readFile(path("export.raw"));
    const bool exportFinds = !exported.empty();
    (exportFinds ? found : notFound) += 1;
    const CliRun exact = quenbar({"decode", "--no-gapless", path("in.bin"), path("exact.raw")});
    const CliRun info = quenbar({"info", path("in.bin")});
    const CliRun gapless = quenbar({"decode", path("in.bin"), path("gapless.raw")});
    EXPECT_EQ(exact.status, exportFinds ? 0 : 1) << exact.err;
    EXPECT_EQ(info.status, exportFinds ? 0 : 1) << info.err;
    const bool refused = gapless.err.find("not a recognised audio format") != std::string::npos;
    EXPECT_EQ(refused, !exportFinds) << gapless.err;
    if (exportFinds) {
      EXPECT_TRUE(readFile(path("exact.raw")) == exported);
    } else {
      EXPECT_NE(exact.err.find("not a recognised audio format"), std::string::npos) << exact.err;
      EXPECT_NE(info.err.find("no MPEG audio frames found"), std::string::npos) << info.err;
    }
    removeTree(path("exact.raw"));
  }
  // Both kinds are among them.
  EXPECT_GT(found, 40);
  EXPECT_GT(notFound, 10);
}

// Containers of other formats: quenbar info names them rather than describing a false frame in
// their samples; quenbar decode and gsm hand them to libsndfile (CAF and Sun AU too, the samples
// those of the same audio in a WAVE file); standard input, which is decoded as MPEG audio only,
// refuses them. MPEG audio in a WAVE file is decoded from its data chunk.
TEST_F(InputRuleTest, OtherContainersAreNamedOrConverted) {
  ASSERT_EQ(runProgram({"sox", "-R", "-n", "-r", "8000", "-c", "1", "-b", "16", path("x.wav"),
                        "synth", "0.5", "sine", "440"}), 0);
  for (const char* name : {"x.au", "x.caf"}) {
    ASSERT_EQ(runProgram({"sox", path("x.wav"), path(name)}), 0);
    const CliRun ours = quenbar({"decode", path(name), path("ours.wav"), "--mono"});
    ASSERT_EQ(ours.status, 0) << ours.err;
    EXPECT_NE(ours.out.find(name[2] == 'a' ? "(Sun AU input)" : "(CAF input)"), std::string::npos) << ours.out;
    EXPECT_TRUE(readWave(path("ours.wav")).data == readWave(path("x.wav")).data);
  }
  std::filesystem::copy_file(path("x.wav"), path("wave.mp3"));
  const CliRun info = quenbar({"info", path("wave.mp3")});
  EXPECT_EQ(info.status, 1);
  EXPECT_NE(info.err.find("wave.mp3: not MPEG audio: another audio format (WAVE)"),
            std::string::npos) << info.err;
  EXPECT_EQ(info.out, "");
  std::string err;
  EXPECT_EQ(runProgram({"sh", "-c", "\"$0\" decode - \"$1\" <\"$2\"", QUENBAR_CLI, path("out.raw"),
                        path("x.wav")}, nullptr, &err), 1);
  EXPECT_NE(err.find("-: another audio format; standard input is decoded as MPEG audio only"),
            std::string::npos) << err;
  EXPECT_FALSE(fileExists(path("out.raw")));

  // MPEG audio in WAVE, as FFmpeg writes it: the data chunk's stream.
  const CorpusStream s = corpusStream("l3-m1-44100-stereo-cbr128-noinfo");
  ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-y", "-i", s.path(), "-c:a", "copy", "-f", "wav",
                        path("mpeg.wav")}), 0);
  const auto wave = readFile(path("mpeg.wav"));
  size_t at;
  uint32_t size;
  ASSERT_TRUE(findRiffChunk(wave, "data", &at, &size));
  writeFile(path("data.mp3"), std::vector<uint8_t>(wave.begin() + static_cast<long>(at), wave.end()));
  for (const char* option : {"--no-gapless", "--float"}) {
    const CliRun ours = quenbar({"decode", option, path("mpeg.wav"), path("ours.raw")});
    ASSERT_EQ(ours.status, 0) << ours.err;
    const CliRun data = quenbar({"decode", option, path("data.mp3"), path("data.raw")});
    ASSERT_EQ(data.status, 0) << data.err;
    EXPECT_TRUE(readFile(path("ours.raw")) == readFile(path("data.raw")));
    EXPECT_GT(readFile(path("ours.raw")).size(), 100000u);
  }
  const CliRun described = quenbar({"info", path("mpeg.wav")});
  EXPECT_EQ(described.status, 0) << described.err;
  EXPECT_NE(described.out.find("format: MPEG-1 Layer III"), std::string::npos) << described.out;
}

// quenbar decode - < /dev/zero ends: no frame in the first 4 MiB is no MPEG audio.
TEST_F(InputRuleTest, StandardInputWithoutFramesEnds) {
  std::string err;
  const int status = runProgram({"sh", "-c", "\"$0\" decode - \"$1\" </dev/zero", QUENBAR_CLI,
                                 path("out.raw")}, nullptr, &err);
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("-: no MPEG audio frames found"), std::string::npos) << err;
  EXPECT_FALSE(fileExists(path("out.raw")));
}

}  // namespace
