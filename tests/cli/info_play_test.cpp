// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar info --json and quenbar play, run as a user runs them: info's figures against the
// source and against quenbar decode; play's device bytes, through ALSA's file plugin (no sound
// hardware), against quenbar decode's output.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/support/capture_source.h"
#include "tests/support/corpus.h"
#include "tests/cli/cli_run.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

class InfoPlayTest : public ::testing::Test {
 public:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override {
    unsetenv("ALSA_CONFIG_PATH");
    removeTree(dir);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  void makeStream(const std::string& file, int rate, int channels, int64_t samples,
                  const std::vector<std::string>& options, const char* tone = "440") {
    ASSERT_EQ(runProgram({"sox", "-R", "-r", std::to_string(rate), "-n", "-r", std::to_string(rate),
                          "-c", std::to_string(channels), "-b", "16", path("src.wav"), "synth",
                          std::to_string(samples) + "s", "sine", tone, "gain", "-6"}),
              0);
    std::vector<std::string> args = {"lame", "--quiet"};
    args.insert(args.end(), options.begin(), options.end());
    args.insert(args.end(), {path("src.wav"), file});
    ASSERT_EQ(runProgram(args), 0);
  }
  // The raw samples quenbar decode writes for `args`.
  std::vector<uint8_t> decoded(std::vector<std::string> args) {
    args.insert(args.begin(), "decode");
    args.push_back(path("decoded.raw"));
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 0) << run.err;
    return readFile(path("decoded.raw"));
  }
  // ALSA's "default" playback writes what reaches it into `file`.
  void deviceInto(const std::string& file) {
    useAlsaConfig(dir, "pcm.!default {\n"
                       "  type file\n"
                       "  slave.pcm { type null }\n"
                       "  file \"" + file + "\"\n"
                       "  format raw\n"
                       "}\n");
  }
  std::string dir;
};

// ---- quenbar info ----------------------------------------------------------------------------

// --json: the documented keys, samples_per_channel the source's length and what quenbar decode
// writes, the gapless figures and where they come from, the Info frame as the description frame.
TEST_F(InfoPlayTest, InfoJsonGivesTheDocumentedKeys) {
  struct Case {
    int rate;
    int channels;
    std::vector<std::string> options;
    const char* vbrHeader;
  };
  const Case cases[] = {{44100, 2, {"-b", "128"}, "info"},
                        {48000, 1, {"-V", "3"}, "xing"},
                        {22050, 2, {"--abr", "64"}, "xing"}};
  const int64_t samples = 77777;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vbrHeader + std::to_string(c.rate));
    makeStream(path("s.mp3"), c.rate, c.channels, samples, c.options);
    const CliRun run = quenbar({"info", "--json", "--frames", path("s.mp3")});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto j = nlohmann::json::parse(run.out);
    for (const char* key : {"file", "version", "layer", "sample_rate", "channels", "channel_modes",
                            "bitrate_mode", "bitrate_kbps", "frames", "audio_frames",
                            "silent_frames", "samples_per_channel", "duration_seconds",
                            "encoder_delay", "encoder_padding", "gapless_source", "vbr_header",
                            "tags", "other_bytes", "frame_list"}) {
      EXPECT_TRUE(j.contains(key)) << key;
    }
    EXPECT_EQ(j["samples_per_channel"], samples);
    // One type whatever the bitrate mode (constant 128 once came as an integer, averages not).
    EXPECT_TRUE(j["bitrate_kbps"].is_number_float()) << j["bitrate_kbps"].dump();
    EXPECT_EQ(j["sample_rate"], c.rate);
    EXPECT_EQ(j["channels"], c.channels);
    EXPECT_EQ(j["layer"], 3);
    EXPECT_DOUBLE_EQ(j["duration_seconds"].get<double>(), static_cast<double>(samples) / c.rate);
    EXPECT_EQ(j["gapless_source"], "lame");
    EXPECT_EQ(j["vbr_header"], c.vbrHeader);
    EXPECT_GT(j["encoder_delay"].get<int>(), 0);
    EXPECT_GT(j["encoder_padding"].get<int>(), 0);
    EXPECT_EQ(j["frames"].get<int64_t>(), j["audio_frames"].get<int64_t>() + 1);
    ASSERT_EQ(j["frame_list"].size(), j["frames"].get<size_t>());
    EXPECT_EQ(j["frame_list"][0]["kind"], "description");
    EXPECT_EQ(j["frame_list"][0]["offset"], 0);
    int64_t frameSamples = 0;
    for (size_t i = 1; i < j["frame_list"].size(); ++i) {
      EXPECT_EQ(j["frame_list"][i]["kind"], "audio");
      frameSamples += j["frame_list"][i]["samples"].get<int64_t>();
    }
    // The audio frames less the cut are the length.
    EXPECT_EQ(frameSamples - j["encoder_delay"].get<int64_t>() - j["encoder_padding"].get<int64_t>(),
              samples);
    // What quenbar decode writes.
    EXPECT_EQ(decoded({path("s.mp3")}).size(), static_cast<size_t>(samples) * c.channels * 2);

    // The text says the same.
    const CliRun text = quenbar({"info", path("s.mp3")});
    EXPECT_NE(text.out.find("length: " + std::to_string(samples) + " samples per channel\n"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("(from the LAME tag)"), std::string::npos) << text.out;
  }
  // Without a tag: nothing cut, and it says so.
  makeStream(path("notag.mp3"), 44100, 2, samples, {"-t", "-b", "128"});
  const CliRun run = quenbar({"info", "--json", path("notag.mp3")});
  ASSERT_EQ(run.status, 0);
  const auto j = nlohmann::json::parse(run.out);
  EXPECT_EQ(j["gapless_source"], "none");
  EXPECT_EQ(j["vbr_header"], "none");
  EXPECT_EQ(j["frames"], j["audio_frames"]);
  EXPECT_EQ(j["samples_per_channel"].get<int64_t>(), j["audio_frames"].get<int64_t>() * 1152);
  EXPECT_FALSE(j.contains("frame_list"));
  // Tags by kind.
  const auto tagged = nlohmann::json::parse(
      quenbar({"info", "--json", corpusDir() + "/l3-m1-44100-joint-abr160-tags.mp3"}).out);
  int64_t tagBytes = 0;
  for (const auto& [kind, bytes] : tagged["tags"].items()) tagBytes += bytes.get<int64_t>();
  EXPECT_GT(tagged["tags"]["id3v2"].get<int64_t>(), 0);
  EXPECT_EQ(tagged["tags"]["id3v1"], 128);
  EXPECT_GT(tagBytes, 128);
}

// A description frame that counts fewer frames than the stream holds: quenbar info says so, with
// both counts, and its length is what quenbar decode writes: every frame but the first's delay,
// the length FFmpeg decodes. Two lame files joined end to end (they were the first file alone),
// and one whose Info count is patched to 2 (10 ms of it were left).
TEST_F(InfoPlayTest, InfoSaysWhereTheXingCountIsShortAndDecodeWritesEveryFrame) {
  makeStream(path("a.mp3"), 44100, 2, 88200, {"-b", "128"}, "440");
  makeStream(path("b.mp3"), 44100, 2, 132300, {"-b", "128"}, "660");
  auto joined = readFile(path("a.mp3"));
  const auto b = readFile(path("b.mp3"));
  joined.insert(joined.end(), b.begin(), b.end());
  writeFile(path("joined.mp3"), joined);
  auto patched = readFile(path("b.mp3"));
  const size_t info = std::string(patched.begin(), patched.begin() + 200).find("Info");
  ASSERT_NE(info, std::string::npos);
  const uint32_t count = static_cast<uint32_t>(patched[info + 8] << 24 | patched[info + 9] << 16 |
                                               patched[info + 10] << 8 | patched[info + 11]);
  patched[info + 8] = patched[info + 9] = patched[info + 10] = 0;
  patched[info + 11] = 2;
  writeFile(path("patched.mp3"), patched);
  const auto aInfo = nlohmann::json::parse(quenbar({"info", "--json", path("a.mp3")}).out);
  const auto bInfo = nlohmann::json::parse(quenbar({"info", "--json", path("b.mp3")}).out);
  const struct {
    const char* name;
    int64_t headerFrames;
    int64_t frames;  // audio frames
  } cases[] = {
      {"joined.mp3", aInfo["vbr_header_frames"].get<int64_t>(),
       aInfo["audio_frames"].get<int64_t>() + bInfo["frames"].get<int64_t>()},
      {"patched.mp3", 2, count},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun text = quenbar({"info", path(c.name)});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("note: the Info frame count (" + std::to_string(c.headerFrames) +
                            ") is less than the stream's frames (" + std::to_string(c.frames) + ")"),
              std::string::npos) << text.out;
    const auto j = nlohmann::json::parse(quenbar({"info", "--json", path(c.name)}).out);
    EXPECT_EQ(j["vbr_header_frames"], c.headerFrames);
    const int64_t length = j["samples_per_channel"].get<int64_t>();
    // Every frame (the first Info frame is not audio) but the encoder delay and the decoder's 529.
    EXPECT_EQ(length, c.frames * 1152 - j["encoder_delay"].get<int64_t>() - 529);
    EXPECT_EQ(decoded({path(c.name)}).size(), static_cast<size_t>(length) * 4);
    std::string ffmpeg;
    ASSERT_EQ(runProgram({"ffmpeg", "-v", "error", "-i", path(c.name), "-f", "s16le", "-"}, &ffmpeg), 0);
    if (std::string(c.name) == "joined.mp3") {
      EXPECT_EQ(ffmpeg.size(), static_cast<size_t>(length) * 4);
    } else {
      // FFmpeg cuts the padding at the end of the data there: the length lame's count gave.
      EXPECT_EQ(static_cast<int64_t>(ffmpeg.size()) / 4,
                length - (j["encoder_padding"].get<int64_t>() - 529));
    }
  }
  // A count that is right says nothing.
  EXPECT_EQ(quenbar({"info", path("a.mp3")}).out.find("note: the Info frame count"), std::string::npos);
}

// A stream that changes its sample rate: quenbar decode stops at the change, and quenbar info's
// length is what it writes (it added up the frames of both rates), with a line that says where
// the stream changes. Two Layer II streams without tags (48 kHz, then 44.1 kHz), and two lame
// streams with their Info frames (the first's delay cut; its count is short of the frames, so
// nothing is cut before the change).
TEST_F(InfoPlayTest, InfoGivesTheLengthUpToAChangeOfSampleRate) {
  makeStream(path("a48.mp3"), 48000, 2, 60000, {"-b", "128"}, "440");
  makeStream(path("b44.mp3"), 44100, 2, 50000, {"-b", "128"}, "660");
  auto join = [&](const std::string& a, const std::string& b, const std::string& to) {
    auto bytes = readFile(a);
    const auto more = readFile(b);
    bytes.insert(bytes.end(), more.begin(), more.end());
    writeFile(path(to), bytes);
  };
  join(corpusDir() + "/l2-m1-48000-stereo-384-crc.mp2", corpusDir() + "/l2-m1-44100-stereo-128.mp2",
       "layer2.mp2");
  join(path("a48.mp3"), path("b44.mp3"), "lame.mp3");
  const struct {
    const char* name;
    int64_t change;  // where the 44.1 kHz frames begin in the output
  } cases[] = {
      {"layer2.mp2", 3 * 48000},  // the corpus stream: 125 frames of 1152
      {"lame.mp3", -1},           // below, from the first stream's frames
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CliRun decode = quenbar({"decode", path(c.name), path("out.raw")});
    EXPECT_EQ(decode.status, 1);
    EXPECT_NE(decode.err.find("the stream changes to 44100 Hz"), std::string::npos) << decode.err;
    const int64_t written = static_cast<int64_t>(readFile(path("out.raw")).size()) / 4;
    const CliRun text = quenbar({"info", path(c.name)});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find("length: " + std::to_string(written) + " samples per channel"),
              std::string::npos) << text.out;
    EXPECT_NE(text.out.find("note: the stream changes to 44100 Hz Layer I"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("at sample " + std::to_string(written)), std::string::npos) << text.out;
    const auto j = nlohmann::json::parse(quenbar({"info", "--json", path(c.name)}).out);
    EXPECT_EQ(j["samples_per_channel"], written);
    EXPECT_EQ(j["format_change"]["sample"], written);
    EXPECT_EQ(j["format_change"]["sample_rate"], 44100);
    EXPECT_DOUBLE_EQ(j["duration_seconds"].get<double>(), static_cast<double>(written) / 48000);
    if (c.change >= 0) {
      EXPECT_EQ(written, c.change);
    } else {
      // The first stream's frames, less its encoder delay and the decoder's.
      const auto a = nlohmann::json::parse(quenbar({"info", "--json", path("a48.mp3")}).out);
      EXPECT_EQ(written, a["audio_frames"].get<int64_t>() * 1152 - a["encoder_delay"].get<int64_t>() - 529);
    }
  }
  // No change, no line.
  EXPECT_EQ(quenbar({"info", path("a48.mp3")}).out.find("changes to"), std::string::npos);
}

// The text tags and pictures of files tagged by real writers: "metadata" holds what the writer
// was asked to write (every value of each name), "pictures" the pictures put in; the text output
// names them too.
TEST_F(InfoPlayTest, InfoGivesTheTextTagsAndPictures) {
  const std::string manifestText = [] {
    const std::vector<uint8_t> b = readFile(binaryPath("tagged/manifest.json"));
    return std::string(b.begin(), b.end());
  }();
  const auto manifest = nlohmann::json::parse(manifestText);
  for (const auto& entry : manifest) {
    const std::string file = binaryPath("tagged/" + entry["file"].get<std::string>());
    SCOPED_TRACE(file);
    const CliRun run = quenbar({"info", "--json", file});
    ASSERT_EQ(run.status, 0) << run.err;
    const auto j = nlohmann::json::parse(run.out);
    EXPECT_TRUE(j.contains("tags") && j.contains("samples_per_channel"));  // the keys of before
    for (const auto& [name, values] : entry["tags"].items()) EXPECT_EQ(j["metadata"][name], values) << name;
    ASSERT_EQ(j["pictures"].size(), entry["pictures"].size());
    const CliRun text = quenbar({"info", file});
    ASSERT_EQ(text.status, 0) << text.err;
    if (entry["tags"].contains("ARTIST")) {
      EXPECT_NE(text.out.find("  ARTIST: " + entry["tags"]["ARTIST"][0].get<std::string>() + "\n"),
                std::string::npos) << text.out;
    }
    for (size_t i = 0; i < j["pictures"].size(); ++i) {
      const auto& want = entry["pictures"][i];
      const auto& got = j["pictures"][i];
      EXPECT_EQ(got["type"], want["type"]);
      EXPECT_EQ(got["mime"], want["mime"]);
      EXPECT_EQ(got["description"], want["description"]);
      const size_t size = readFile(binaryPath("tagged/" + want["image"].get<std::string>())).size();
      EXPECT_EQ(got["size"], size);
      EXPECT_NE(text.out.find("(type " + std::to_string(want["type"].get<int>()) + "), " +
                              want["mime"].get<std::string>() + ", " + std::to_string(size) + " bytes"),
                std::string::npos) << text.out;
    }
  }
}

TEST_F(InfoPlayTest, InfoUsage) {
  const CliRun help = quenbar({"info", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--json"), std::string::npos);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"info"}, {"info", "a", "b"}, {"info", "--bogus", "a"}}) {
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("usage: quenbar info"), std::string::npos) << run.err;
  }
}

// ---- quenbar play ----------------------------------------------------------------------------

// What reaches the device is what quenbar decode writes: one file, two files of one format one
// after the other with nothing between them (gapless), and --start.
TEST_F(InfoPlayTest, PlayGivesTheDeviceTheDecodedSamples) {
  makeStream(path("a.mp3"), 44100, 2, 50001, {"-b", "128"}, "440");
  makeStream(path("b.mp3"), 44100, 2, 30011, {"-V", "2"}, "660");
  const auto a = decoded({path("a.mp3")});
  const auto b = decoded({path("b.mp3")});
  const auto aFrom = decoded({path("a.mp3"), "--start", "12345"});
  ASSERT_EQ(a.size(), 50001u * 4);
  ASSERT_EQ(b.size(), 30011u * 4);
  struct Case {
    std::vector<std::string> args;
    std::vector<uint8_t> want;
  };
  std::vector<uint8_t> ab = a;
  ab.insert(ab.end(), b.begin(), b.end());
  const Case cases[] = {
      {{path("a.mp3")}, a},
      {{path("a.mp3"), path("b.mp3")}, ab},
      {{"--start", "12345", path("a.mp3")}, aFrom},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back() + " of " + std::to_string(c.args.size()));
    deviceInto(path("device.raw"));
    std::vector<std::string> args = {"play"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const CliRun run = quenbar(args);
    EXPECT_EQ(run.status, 0) << run.err;
    const auto got = readFile(path("device.raw"));
    ASSERT_GE(got.size(), c.want.size());
    EXPECT_TRUE(std::equal(c.want.begin(), c.want.end(), got.begin()));
    // Only silence may follow (what the device adds at the end).
    EXPECT_TRUE(std::all_of(got.begin() + static_cast<std::ptrdiff_t>(c.want.size()), got.end(),
                            [](uint8_t x) { return x == 0; }));
    ::unlink(path("device.raw").c_str());
  }
}

// A file that cannot be played is skipped with a message and the next one plays; without a
// device there is a clear message and exit status 1.
TEST_F(InfoPlayTest, PlayGoesOnPastBadFilesAndSaysWhenThereIsNoDevice) {
  makeStream(path("a.mp3"), 44100, 2, 20000, {"-b", "128"});
  const auto a = decoded({path("a.mp3")});
  writeFile(path("noise.mp3"), std::vector<uint8_t>(5000, 0x41));
  deviceInto(path("device.raw"));
  const CliRun run = quenbar({"play", path("missing.mp3"), path("noise.mp3"), path("a.mp3")});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing.mp3: cannot open it: No such file or directory; skipped"),
            std::string::npos) << run.err;
  EXPECT_NE(run.err.find("noise.mp3: no MPEG audio frames found; skipped"), std::string::npos)
      << run.err;
  const auto got = readFile(path("device.raw"));
  ASSERT_GE(got.size(), a.size());
  EXPECT_TRUE(std::equal(a.begin(), a.end(), got.begin()));

  useAlsaConfig(dir, missingCardConfig());
  const CliRun none = quenbar({"play", path("a.mp3")});
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no playback device can be opened"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("ALSA's \"default\" playback device"), std::string::npos) << none.err;

  const CliRun usage = quenbar({"play"});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("usage: quenbar play"), std::string::npos) << usage.err;
}

// info --json --frames streams its frame list as the text does: the peak resident set stays
// within 16 MiB for the 23,000 frames of 10 minutes (the whole list once sat in memory as JSON
// objects, 1.3 KB a frame), and the output is the frame list whole.
TEST_F(InfoPlayTest, InfoFrameListsStream) {
  const std::string input = QUENBAR_LONG_STREAM;
  if (input.empty()) {
    GTEST_SKIP() << "no 10-minute stream in this build: the memory a sanitizer or an emulator "
                    "uses would be measured, not the command's";
  }
  for (const bool json : {true, false}) {
    SCOPED_TRACE(json ? "json" : "text");
    // GNU time measures the peak: a child forked from this test would count the test's own
    // memory in its peak.
    std::vector<std::string> args = {"/usr/bin/time", "-f", "%M", "-o", path("peak.txt"),
                                     QUENBAR_CLI, "info", "--frames"};
    if (json) args.push_back("--json");
    args.push_back(input);
    std::string out;
    ASSERT_EQ(runProgram(args, &out), 0);
    if (json) {
      const auto j = nlohmann::json::parse(out);
      EXPECT_GT(j["frames"].get<int64_t>(), 20000);
      ASSERT_EQ(j["frame_list"].size(), j["frames"].get<size_t>());
      EXPECT_EQ(j["frame_list"].back()["kind"], "audio");
    } else {
      EXPECT_GT(std::count(out.begin(), out.end(), '\n'), 20000);
    }
    const auto peakText = readFile(path("peak.txt"));
    const int64_t peak = std::stoll(std::string(peakText.begin(), peakText.end())) * 1024;
    std::printf("peak resident set %.1f MiB\n", peak / 1048576.0);
    EXPECT_LE(peak, int64_t{16} << 20);
  }
}

// Ctrl-C stops at once: the device's writes go into a FIFO that the test reads a little of, so
// that playback is surely under way and waiting on the device.
TEST_F(InfoPlayTest, PlayStopsAtOnceOnCtrlC) {
  makeStream(path("a.mp3"), 44100, 2, 441000, {"-b", "128"});
  ASSERT_EQ(::mkfifo(path("device.fifo").c_str(), 0600), 0);
  deviceInto(path("device.fifo"));
  const int pid = startProgram({QUENBAR_CLI, "play", path("a.mp3")}, path("out.txt"), path("err.txt"));
  ASSERT_GT(pid, 0);
  FILE* device = std::fopen(path("device.fifo").c_str(), "rb");
  ASSERT_NE(device, nullptr);
  std::vector<uint8_t> some(65536);
  ASSERT_EQ(std::fread(some.data(), 1, some.size(), device), some.size());
  ASSERT_EQ(::kill(pid, SIGINT), 0);
  // Keep reading what it still writes until it has gone.
  std::vector<uint8_t> rest(65536);
  size_t after = 0;
  for (size_t n; (n = std::fread(rest.data(), 1, rest.size(), device)) > 0;) after += n;
  std::fclose(device);
  EXPECT_EQ(waitProgram(pid), 130);
  EXPECT_LT(after, 441000u * 4 / 2);  // far from the whole file
  const auto err = readFile(path("err.txt"));
  EXPECT_NE(std::string(err.begin(), err.end()).find("interrupted"), std::string::npos);
}

}  // namespace
