// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar record, run as a user runs it, against ALSA's file plugin reading a FIFO.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "gsmwav/QuenbarGsmWav.h"
#include "tests/support/capture_source.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

constexpr size_t kBuffer = 8000;

std::vector<uint8_t> noise(size_t bytes, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(bytes);
  for (auto& b : v) b = static_cast<uint8_t>(rng() >> 20);
  return v;
}

std::string text(const std::string& file) {
  if (!fileExists(file)) return "";
  auto bytes = readFile(file);
  return std::string(bytes.begin(), bytes.end());
}

class RecordCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = makeTempDir(); }
  void TearDown() override {
    closeCaptureInput(fifo);
    removeTree(dir);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }

  // The temporary file a recording into `out` goes to until it is complete (empty when none).
  std::string partialOf(const std::string& out) {
    const std::string base = "." + std::filesystem::path(out).filename().string() + ".partial";
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().rfind(base, 0) == 0) return e.path().string();
    }
    return "";
  }
  // Buffers recorded, from the summary line "OUT: S seconds recorded (...)".
  size_t recordedBuffers(const std::string& out) {
    std::string line = text(path("stdout.txt"));
    std::string prefix = out + ": ";
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    return static_cast<size_t>(std::stod(line.substr(prefix.size())) * 2 + 0.5);
  }
  // The file holds the first `samples` samples of `fed`, as a complete WAVE file of its kind
  // (GSM: the whole blocks of 320 samples among them). `fed` was streamed over and over.
  void expectRecordedSamples(const std::string& out, bool gsm, const std::vector<uint8_t>& fed,
                             size_t samples) {
    auto f = readFile(out);
    std::vector<uint8_t> prefix(samples * 2);
    for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = fed[i % fed.size()];
    if (gsm) {
      writeFile(path("prefix.raw"), prefix);
      ASSERT_EQ(Wave2GSM610(utf16(path("prefix.raw")).c_str(), utf16(path("prefix.wav")).c_str()), 999);
      EXPECT_EQ(f, readFile(path("prefix.wav")));
    } else {
      ASSERT_EQ(f.size(), 44 + prefix.size());
      EXPECT_EQ(le32(&f[4]), prefix.size() + 36);
      EXPECT_EQ(le32(&f[40]), prefix.size());
      EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), prefix.begin()));
    }
    std::string count;
    ASSERT_EQ(runProgram({"soxi", "-s", out}, &count), 0);
    EXPECT_EQ(std::stoull(count), gsm ? samples / 320 * 320 : samples);
  }
  // The file holds the first `buffers` buffers of `fed`.
  void expectRecording(const std::string& out, bool gsm, const std::vector<uint8_t>& fed,
                       size_t buffers) {
    expectRecordedSamples(out, gsm, fed, buffers * kBuffer / 2);
  }
  std::string dir;
  CaptureFifo fifo;
};

TEST_F(RecordCommandTest, NoCaptureDeviceGivesAClearMessage) {
  for (const std::string& config : {missingCardConfig(), refusingCaptureConfig()}) {
    useAlsaConfig(dir, config);
    int pid = startProgram({QUENBAR_CLI, "record", path("out.wav")}, path("stdout.txt"),
                           path("stderr.txt"));
    EXPECT_EQ(waitProgram(pid), 1);
    std::string err = text(path("stderr.txt"));
    EXPECT_NE(err.find("quenbar record: no capture device can be opened"), std::string::npos) << err;
    EXPECT_EQ(err.find("ALSA lib"), std::string::npos) << err;
    EXPECT_FALSE(fileExists(path("out.wav")));
    // An OUT that was there stays as it was, and nothing is left beside it.
    const std::vector<uint8_t> previous = {'o', 'l', 'd'};
    writeFile(path("kept.wav"), previous);
    pid = startProgram({QUENBAR_CLI, "record", "--pcm", path("kept.wav")}, "", "");
    EXPECT_EQ(waitProgram(pid), 1);
    EXPECT_EQ(readFile(path("kept.wav")), previous);
    EXPECT_EQ(partialOf(path("kept.wav")), "");
    ::unlink(path("kept.wav").c_str());
  }
}

// --seconds N gives exactly N seconds of samples (GSM: the whole blocks of 320 among them), not
// N seconds of wall time nor whole buffers: the first N x 8000 samples fed.
TEST_F(RecordCommandTest, SecondsLimitGivesExactlyThatManySamples) {
  struct Case {
    const char* format;
    const char* seconds;
    size_t samples;  // in the file
  };
  const Case cases[] = {{"--pcm", "1", 8000},      {"--pcm", "0.2", 1600},
                        {"--pcm", "1.2345", 9876}, {"--gsm", "1.5", 11840},
                        {"--gsm", "0.2", 1600},    {"--gsm", "2", 16000}};
  makeCaptureFifo(dir, fifo);
  auto fed = noise(500 * kBuffer, 4);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.seconds);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    CaptureStream stream;
    startCaptureStream(stream, fifo, fed, kBuffer, 2000, true);
    std::string out = path("out.wav");
    int pid = startProgram({QUENBAR_CLI, "record", c.format, out, "--seconds", c.seconds},
                           path("stdout.txt"), "");
    int status = waitProgram(pid);
    stopCaptureStream(stream);
    closeCaptureInput(fifo);
    ASSERT_EQ(status, 0);
    char line[128];
    std::snprintf(line, sizeof line, "%s: %.3f seconds recorded", out.c_str(), c.samples / 8000.0);
    EXPECT_EQ(text(path("stdout.txt")).rfind(line, 0), 0u) << text(path("stdout.txt"));
    expectRecordedSamples(out, std::strcmp(c.format, "--gsm") == 0, fed, c.samples);
    EXPECT_EQ(partialOf(out), "");
  }
}

TEST_F(RecordCommandTest, CtrlCEndsWithACompleteFile) {
  makeCaptureFifo(dir, fifo);
  auto fed = noise(500 * kBuffer, 8);
  CaptureStream stream;
  startCaptureStream(stream, fifo, fed, kBuffer, 2000, true);
  std::string out = path("out.wav");
  int pid = startProgram({QUENBAR_CLI, "record", "--pcm", out}, path("stdout.txt"), "");
  ASSERT_GT(pid, 0);
  // OUT appears only when the recording is complete; until then it goes beside it.
  bool recording = waitFor([&] {
    std::error_code ec;
    const std::string partial = partialOf(out);
    return !partial.empty() && std::filesystem::file_size(partial, ec) >= 44 + 2 * kBuffer && !ec;
  });
  EXPECT_FALSE(fileExists(out));
  kill(pid, SIGINT);
  int status = waitProgram(pid);
  stopCaptureStream(stream);
  ASSERT_TRUE(recording);
  ASSERT_EQ(status, 0);
  size_t buffers = recordedBuffers(out);
  EXPECT_GE(buffers, 2u);
  expectRecording(out, false, fed, buffers);
}

// A recording cut at any moment (kill -9 here; a crash or a power cut in life): the file being
// recorded (the temporary file beside OUT, which OUT never replaced) is a valid WAVE file up to
// its last full buffer, which sox reads, with the samples fed. The kills come at random moments
// of the write cycle.
TEST_F(RecordCommandTest, KilledRecorderLeavesAValidFile) {
  makeCaptureFifo(dir, fifo);
  auto fed = noise(500 * kBuffer, 12);
  std::mt19937 rng(5);
  for (const bool gsm : {false, true}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(std::string(gsm ? "GSM" : "PCM") + " round " + std::to_string(round));
      if (fifo.fd < 0) reopenCaptureInput(fifo);
      CaptureStream stream;
      startCaptureStream(stream, fifo, fed, kBuffer, 2000, true);
      const std::string out = path(std::string("killed-") + (gsm ? "gsm-" : "pcm-") +
                                   std::to_string(round) + ".wav");
      const size_t headerBytes = gsm ? 60 : 44;
      const int pid = startProgram({QUENBAR_CLI, "record", gsm ? "--gsm" : "--pcm", out}, "", "");
      ASSERT_GT(pid, 0);
      bool recording = waitFor([&] {
        std::error_code ec;
        const std::string partial = partialOf(out);
        return !partial.empty() && std::filesystem::file_size(partial, ec) >= headerBytes + 2 * kBuffer && !ec;
      });
      usleep(static_cast<useconds_t>(rng() % 300000));
      kill(pid, SIGKILL);
      waitProgram(pid);
      stopCaptureStream(stream);
      closeCaptureInput(fifo);
      ASSERT_TRUE(recording);
      EXPECT_FALSE(fileExists(out));
      const std::string recorded = partialOf(out);
      ASSERT_NE(recorded, "");
      std::filesystem::rename(recorded, out);

      const auto f = readFile(out);
      ASSERT_GE(f.size(), headerBytes);
      std::string count;
      ASSERT_EQ(runProgram({"soxi", "-s", out}, &count), 0) << "sox cannot read it";
      if (gsm) {
        const uint32_t data = le32(&f[56]);
        const uint32_t blocks = data / 65;
        EXPECT_EQ(data % 65, 0u);
        EXPECT_GE(blocks, 12u);  // a buffer at least
        EXPECT_EQ(le32(&f[4]), data + 52);
        EXPECT_EQ(le32(&f[48]), 320 * blocks);
        ASSERT_LE(60 + data, f.size());
        EXPECT_EQ(std::stoull(count), 320u * blocks);
        // What the header describes is what a conversion of the same samples gives.
        std::vector<uint8_t> prefix(640 * blocks);
        for (size_t i = 0; i < prefix.size(); ++i) prefix[i] = fed[i % fed.size()];
        writeFile(path("prefix.raw"), prefix);
        ASSERT_EQ(Wave2GSM610(utf16(path("prefix.raw")).c_str(), utf16(path("prefix.wav")).c_str()), 999);
        EXPECT_TRUE(std::vector<uint8_t>(f.begin(), f.begin() + 60 + data) == readFile(path("prefix.wav")));
      } else {
        const uint32_t data = le32(&f[40]);
        EXPECT_EQ(data % kBuffer, 0u);
        EXPECT_GE(data, kBuffer);
        EXPECT_EQ(le32(&f[4]), data + 36);
        ASSERT_LE(44 + data, f.size());
        EXPECT_EQ(std::stoull(count), data / 2);
        for (size_t i = 0; i < data; ++i) {
          if (f[44 + i] != fed[i % fed.size()]) {
            ADD_FAILURE() << "sample byte " << i << " is not the byte fed";
            break;
          }
        }
      }
    }
  }
}

TEST_F(RecordCommandTest, UsageErrors) {
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record"}), 2);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record", "--wav", path("x.wav")}), 2);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record", path("x.wav"), "--seconds", "-1"}), 2);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record", path("x.wav"), "--seconds", "soon"}), 2);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record", path("x.wav"), path("y.wav")}), 2);
  EXPECT_FALSE(fileExists(path("x.wav")));
  std::string out;
  EXPECT_EQ(runProgram({QUENBAR_CLI, "record", "--help"}, &out), 0);
  EXPECT_NE(out.find("usage: quenbar record [--gsm|--pcm] OUT [--seconds N]"), std::string::npos);
  EXPECT_EQ(runProgram({QUENBAR_CLI, "--help"}, &out), 0);
  EXPECT_NE(out.find("record"), std::string::npos);
}

}  // namespace
