// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar gsm, run as a user runs it.
#include <gtest/gtest.h>

#include <random>

#include "gsmwav/QuenbarGsmWav.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

class GsmCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override { removeTree(dir); }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  std::string dir;
};

std::vector<uint8_t> pcm(size_t bytes) {
  std::mt19937 rng(9);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

TEST_F(GsmCommandTest, RawInputMatchesTheExport) {
  writeFile(path("in.raw"), pcm(6400));
  std::string out;
  ASSERT_EQ(runProgram({QUENBAR_CLI, "gsm", path("in.raw"), path("cli.wav")}, &out), 0);
  EXPECT_NE(out.find("10 blocks, 0.40 seconds"), std::string::npos) << out;
  ASSERT_EQ(Wave2GSM610(utf16(path("in.raw")).c_str(), utf16(path("export.wav")).c_str()), 999);
  EXPECT_EQ(readFile(path("cli.wav")), readFile(path("export.wav")));
}

TEST_F(GsmCommandTest, WaveInputIsConvertedFromItsSampleData) {
  // sox writes a WAVE file of the raw samples; the command must encode the samples, not the
  // header, so its output equals the export's on the raw samples.
  writeFile(path("in.raw"), pcm(12800));
  ASSERT_EQ(runProgram({"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16", "-c", "1",
                        path("in.raw"), path("in.wav")}),
            0);
  ASSERT_EQ(runProgram({QUENBAR_CLI, "gsm", path("in.wav"), path("cli.wav")}), 0);
  ASSERT_EQ(Wave2GSM610(utf16(path("in.raw")).c_str(), utf16(path("export.wav")).c_str()), 999);
  EXPECT_EQ(readFile(path("cli.wav")), readFile(path("export.wav")));
}

// WAVE files of every format sox writes are converted (their samples checked against sox in
// conversion_test.cpp); GSM 6.10 is refused for encoding, with the way to decode it.
TEST_F(GsmCommandTest, WaveFormatsAreConvertedAndGsmIsSentToDecode) {
  struct Case {
    std::vector<std::string> soxFormat;
    const char* expected;  // in the summary line, or for GSM in the message
  };
  const Case cases[] = {
      {{"-r", "44100", "-c", "2", "-b", "16"}, "12 blocks, 0.48 seconds of audio (WAVE input)"},
      {{"-r", "8000", "-c", "1", "-e", "floating-point", "-b", "32"}, "12 blocks"},
      {{"-r", "8000", "-c", "1", "-e", "a-law"}, "12 blocks"},
      {{"-r", "8000", "-c", "1", "-b", "8"}, "12 blocks"},
      {{"-r", "8000", "-c", "1", "-e", "gsm-full-rate"}, "use quenbar gsm --decode"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {"sox", "-n"};
    argv.insert(argv.end(), c.soxFormat.begin(), c.soxFormat.end());
    argv.insert(argv.end(), {path("in.wav"), "synth", "0.5", "sine", "440"});
    ASSERT_EQ(runProgram(argv), 0);
    removeTree(path("out.wav"));
    std::string out, err;
    const int status = runProgram({QUENBAR_CLI, "gsm", path("in.wav"), path("out.wav")}, &out, &err);
    const bool gsm = c.soxFormat.back() == "gsm-full-rate";
    EXPECT_EQ(status, gsm ? 1 : 0);
    EXPECT_NE((gsm ? err : out).find(c.expected), std::string::npos) << out << err;
    EXPECT_EQ(fileExists(path("out.wav")), !gsm);
  }
}

// A chunk whose odd size runs to the end of the 32-bit range is skipped with its pad byte, past
// the end of the file: the "data" chunk its payload holds is not the file's.
TEST_F(GsmCommandTest, ChunkOfTheLargestOddSizeIsSkippedWhole) {
  auto le32 = [](std::vector<uint8_t>& v, uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  auto tag = [](std::vector<uint8_t>& v, const char* t) { v.insert(v.end(), t, t + 4); };
  std::vector<uint8_t> wave;
  tag(wave, "RIFF");
  le32(wave, 0);  // fixed below
  tag(wave, "WAVE");
  tag(wave, "fmt ");
  le32(wave, 16);
  for (uint32_t half : {1u, 1u}) wave.insert(wave.end(), {uint8_t(half), 0});  // PCM, mono
  le32(wave, 8000);
  le32(wave, 16000);
  wave.insert(wave.end(), {2, 0, 16, 0});
  tag(wave, "LIST");
  le32(wave, 0xFFFFFFFFu);
  tag(wave, "data");
  le32(wave, 640);
  const std::vector<uint8_t> samples = pcm(640);
  wave.insert(wave.end(), samples.begin(), samples.end());
  const uint32_t riff = static_cast<uint32_t>(wave.size() - 8);
  for (int i = 0; i < 4; ++i) wave[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  writeFile(path("in.wav"), wave);

  const std::string err = path("err.txt");
  EXPECT_EQ(runProgram({"sh", "-c", "\"$0\" gsm \"$1\" \"$2\" 2>\"$3\"", QUENBAR_CLI,
                        path("in.wav"), path("out.wav"), err}),
            1);
  const auto text = readFile(err);
  EXPECT_NE(std::string(text.begin(), text.end()).find("WAVE file has no data chunk"),
            std::string::npos);
  EXPECT_FALSE(fileExists(path("out.wav")));
}

// An output that is the input file under any name is refused, and the input stays whole.
TEST_F(GsmCommandTest, OutputThatIsTheInputIsRefused) {
  const auto bytes = pcm(6400);
  writeFile(path("in.raw"), bytes);
  for (const std::string& output : namesOfTheSameFile(dir, path("in.raw"))) {
    std::string err;
    EXPECT_EQ(runProgram({QUENBAR_CLI, "gsm", path("in.raw"), output}, nullptr, &err), 1) << output;
    EXPECT_NE(err.find("is the input"), std::string::npos) << err;
    EXPECT_EQ(readFile(path("in.raw")), bytes) << output;
  }
}

TEST_F(GsmCommandTest, FailuresAndHelp) {
  EXPECT_EQ(runProgram({QUENBAR_CLI, "gsm", path("missing.raw"), path("out.wav")}), 1);
  EXPECT_FALSE(fileExists(path("out.wav")));
  EXPECT_EQ(runProgram({QUENBAR_CLI, "gsm", path("only-one-argument")}), 2);
  std::string out;
  EXPECT_EQ(runProgram({QUENBAR_CLI, "gsm", "--help"}, &out), 0);
  EXPECT_NE(out.find("usage: quenbar gsm IN OUT"), std::string::npos);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "--help"}, &out), 0);
  EXPECT_NE(out.find("gsm"), std::string::npos);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "no-such-command"}), 2);
}

}  // namespace
