// SPDX-License-Identifier: MIT OR Apache-2.0
// The recorders end to end over real ALSA, with no sound hardware: "default" is the file plugin
// reading a FIFO that the test feeds, so each recording gets exactly the buffers written to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <random>
#include <thread>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/recorder.h"
#include "tests/support/alsa_faults.h"
#include "tests/support/capture_source.h"
#include "tests/support/files.h"

using namespace testsupport;
using gsmwav::RecorderPhase;

namespace {

constexpr size_t kBuffer = 8000;  // bytes of one capture buffer, half a second

struct Recorder {
  const char* name;
  int32_t (*start)(const char16_t*);
  int32_t (*stop)();
  gsmwav::RecorderProgress (*progress)();
  size_t headerBytes;
};

const Recorder kGsm = {"GSM", GSMSoundRecorderStart, GSMSoundRecorderStop,
                       gsmwav::gsmRecorderProgress, 60};
const Recorder kPcm = {"PCM", GSMWAVSoundRecorderStart, GSMWAVSoundRecorderStop,
                       gsmwav::pcmRecorderProgress, 44};

// Speech, repeated with a little noise so that no two buffers are alike.
std::vector<uint8_t> capturedSamples(size_t buffers, uint32_t seed) {
  static const std::vector<uint8_t> speech = readFile(sourcePath("samples/speech-8k.raw"));
  std::mt19937 rng(seed);
  std::vector<uint8_t> out(buffers * kBuffer);
  for (size_t i = 0; i < out.size() / 2; ++i) {
    size_t at = (2 * i) % (speech.size() & ~size_t(1));
    int v = static_cast<int16_t>(speech[at] | (speech[at + 1] << 8)) + static_cast<int>(rng() % 64) - 32;
    v = std::max(-32768, std::min(32767, v));
    out[2 * i] = static_cast<uint8_t>(v);
    out[2 * i + 1] = static_cast<uint8_t>(v >> 8);
  }
  return out;
}

class RecorderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir();
    makeCaptureFifo(dir, fifo);
  }
  void TearDown() override {
    closeCaptureInput(fifo);
    removeTree(dir);
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  int32_t start(const Recorder& r, const std::string& out) { return r.start(utf16(out).c_str()); }
  // Stops a recording whose capture may be waiting on the FIFO for more input.
  int32_t stop(const Recorder& r) {
    return stopReleasingInput(r.stop, [&r] { return r.progress().phase == RecorderPhase::stopping; },
                              fifo);
  }
  bool waitForBuffers(const Recorder& r, int64_t n) {
    return waitFor([&] { return r.progress().buffers >= n; });
  }
  // Wave2GSM610's file for the same samples.
  std::vector<uint8_t> converted(const std::vector<uint8_t>& samples) {
    writeFile(path("reference.raw"), samples);
    EXPECT_EQ(Wave2GSM610(utf16(path("reference.raw")).c_str(), utf16(path("reference.wav")).c_str()),
              999);
    return readFile(path("reference.wav"));
  }
  std::string dir;
  CaptureFifo fifo;
};

void expectGsmHeader(const std::vector<uint8_t>& f, uint32_t riff, uint32_t samples, uint32_t data) {
  ASSERT_GE(f.size(), 60u);
  const uint8_t constant[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              20, 0, 0, 0, 49, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x59, 0x06, 0, 0,
                              65, 0, 0, 0, 2, 0, 64, 1, 'f', 'a', 'c', 't', 4, 0, 0, 0};
  for (size_t i = 0; i < sizeof constant; ++i) {
    if (i < 4 || i >= 8) {
      EXPECT_EQ(f[i], constant[i]) << "header byte " << i;
    }
  }
  EXPECT_EQ(0, std::memcmp(&f[52], "data", 4));
  EXPECT_EQ(le32(&f[4]), riff);
  EXPECT_EQ(le32(&f[48]), samples);
  EXPECT_EQ(le32(&f[56]), data);
}

void expectPcmHeader(const std::vector<uint8_t>& f, uint32_t data) {
  ASSERT_GE(f.size(), 44u);
  const uint8_t constant[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',
                              16, 0, 0, 0, 1, 0, 1, 0, 0x40, 0x1F, 0, 0, 0x80, 0x3E, 0, 0,
                              2, 0, 16, 0, 'd', 'a', 't', 'a'};
  for (size_t i = 0; i < sizeof constant; ++i) {
    if (i < 4 || i >= 8) {
      EXPECT_EQ(f[i], constant[i]) << "header byte " << i;
    }
  }
  EXPECT_EQ(le32(&f[4]), data + 36);
  EXPECT_EQ(le32(&f[40]), data);
}

uint64_t soxSampleCount(const std::string& file) {
  std::string out;
  EXPECT_EQ(runProgram({"soxi", "-s", file}, &out), 0);
  return out.empty() ? UINT64_MAX : std::stoull(out);
}

const size_t kBufferCounts[] = {0, 1, 3, 64};

// Each recording in turn, in one process. From its start, each file is a valid WAVE file of the
// whole buffers written so far: its header is brought up to date after every buffer.
TEST_F(RecorderTest, PcmFileHoldsExactlyTheSamplesOfWholeBuffers) {
  for (size_t n : kBufferCounts) {
    SCOPED_TRACE(n);
    std::string out = path("pcm" + std::to_string(n) + ".wav");
    auto samples = capturedSamples(n, static_cast<uint32_t>(n));
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    feedCapture(fifo, samples);
    ASSERT_EQ(start(kPcm, out), 999);
    // The header is down before capture starts; buffers may follow it already, and the header
    // describes those (none at first: an empty recording).
    auto early = readFile(out);
    ASSERT_GE(early.size(), 44u);
    const uint32_t earlyData = le32(&early[40]);
    EXPECT_EQ(earlyData % kBuffer, 0u);
    ASSERT_LE(44 + earlyData, early.size());
    expectPcmHeader(early, earlyData);
    EXPECT_TRUE(std::equal(early.begin() + 44, early.begin() + 44 + earlyData, samples.begin()));
    ASSERT_TRUE(waitForBuffers(kPcm, static_cast<int64_t>(n)));
    EXPECT_EQ(stop(kPcm), static_cast<int32_t>(n / 2));

    auto f = readFile(out);
    ASSERT_EQ(f.size(), 44 + kBuffer * n);
    expectPcmHeader(f, static_cast<uint32_t>(kBuffer * n));
    EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), samples.begin()));
    EXPECT_EQ(soxSampleCount(out), 4000 * n);
    EXPECT_EQ(kPcm.progress().phase, RecorderPhase::idle);
  }
}

TEST_F(RecorderTest, GsmBlocksEqualTheConversionOfTheSameSamples) {
  for (size_t n : kBufferCounts) {
    SCOPED_TRACE(n);
    std::string out = path("gsm" + std::to_string(n) + ".wav");
    auto samples = capturedSamples(n, static_cast<uint32_t>(n) + 100);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    feedCapture(fifo, samples);
    ASSERT_EQ(start(kGsm, out), 999);
    // From the start the header describes the whole blocks in the file (none at first).
    auto early = readFile(out);
    ASSERT_GE(early.size(), 60u);
    const uint32_t earlyData = le32(&early[56]);
    EXPECT_EQ(earlyData % 65, 0u);
    ASSERT_LE(60 + earlyData, early.size());
    expectGsmHeader(early, earlyData + 52, earlyData / 65 * 320, earlyData);
    ASSERT_TRUE(waitForBuffers(kGsm, static_cast<int64_t>(n)));
    EXPECT_EQ(stop(kGsm), static_cast<int32_t>(n / 2));

    // 4000 samples a buffer make 12.5 blocks: the half block is carried into the next buffer,
    // so n buffers give the blocks of the whole stream; a half block left at the stop is dropped.
    uint32_t blocks = static_cast<uint32_t>(n * 25 / 2);
    auto f = readFile(out);
    ASSERT_EQ(f.size(), 60 + 65 * blocks);
    expectGsmHeader(f, 52 + 65 * blocks, 320 * blocks, 65 * blocks);
    EXPECT_EQ(f, converted(samples));
    EXPECT_EQ(soxSampleCount(out), 320 * blocks);
  }
}

TEST_F(RecorderTest, PcmSizesStayExactPastSeventyMinutes) {
  // 8390 buffers, 69 minutes 55 seconds: the RIFF size must be the data size plus 36 exactly
  // (a single-precision sum of 67120000 and 44 lands on 67120048).
  const size_t n = 8390;
  auto samples = capturedSamples(n, 7);
  CaptureStream stream;
  startCaptureStream(stream, fifo, samples, kBuffer, 0);
  std::string out = path("long.wav");
  ASSERT_EQ(start(kPcm, out), 999);
  bool all = waitForBuffers(kPcm, n);
  stopCaptureStream(stream);
  ASSERT_TRUE(all);
  EXPECT_EQ(stop(kPcm), 4195);
  auto f = readFile(out);
  ASSERT_EQ(f.size(), 44 + kBuffer * n);
  expectPcmHeader(f, 67120000);
  EXPECT_EQ(le32(&f[4]), 67120036u);
  EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), samples.begin()));
}

// Stop may come while a callback is encoding: the file must still be whole and agree with its
// header. The source here never waits: the file plugin reads a regular file as fast as the
// recorder takes buffers.
TEST_F(RecorderTest, StopDuringCaptureLeavesAConsistentFile) {
  const size_t available = 1200;
  auto samples = capturedSamples(available, 3);
  writeFile(path("source.raw"), samples);
  useAlsaConfig(dir, fileCaptureConfig(path("source.raw")));
  for (const Recorder* r : {&kGsm, &kPcm}) {
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(std::string(r->name) + " round " + std::to_string(round));
      std::string out = path("race.wav");
      ASSERT_EQ(start(*r, out), 999);
      ASSERT_TRUE(waitForBuffers(*r, 1 + round));
      int32_t seconds = r->stop();
      size_t n = static_cast<size_t>(r->progress().buffers);
      EXPECT_EQ(seconds, static_cast<int32_t>(n / 2));
      auto f = readFile(out);
      if (r == &kGsm) {
        uint32_t blocks = static_cast<uint32_t>(n * 25 / 2);
        ASSERT_EQ(f.size(), 60 + 65 * blocks);
        expectGsmHeader(f, 52 + 65 * blocks, 320 * blocks, 65 * blocks);
        if (n <= available) {
          EXPECT_EQ(f, converted(std::vector<uint8_t>(samples.begin(), samples.begin() + kBuffer * n)));
        }
      } else {
        ASSERT_EQ(f.size(), 44 + kBuffer * n);
        expectPcmHeader(f, static_cast<uint32_t>(kBuffer * n));
        size_t compared = std::min(n, available) * kBuffer;
        EXPECT_TRUE(std::equal(f.begin() + 44, f.begin() + 44 + static_cast<long>(compared),
                               samples.begin()));
      }
    }
  }
}

// The two recorders share nothing: both record at once, each from its own opening of the device
// (the file plugin reads the file from its start for each), and each file is whole and right.
TEST_F(RecorderTest, BothRecordersAtOnce) {
  const size_t available = 1200;
  auto samples = capturedSamples(available, 21);
  writeFile(path("source.raw"), samples);
  useAlsaConfig(dir, fileCaptureConfig(path("source.raw")));
  ASSERT_EQ(start(kGsm, path("both.gsm.wav")), 999);
  ASSERT_EQ(start(kPcm, path("both.pcm.wav")), 999);
  ASSERT_TRUE(waitForBuffers(kGsm, 2));
  ASSERT_TRUE(waitForBuffers(kPcm, 2));
  int32_t gsmSeconds = kGsm.stop();
  int32_t pcmSeconds = kPcm.stop();
  size_t gsmBuffers = static_cast<size_t>(kGsm.progress().buffers);
  size_t pcmBuffers = static_cast<size_t>(kPcm.progress().buffers);
  EXPECT_EQ(gsmSeconds, static_cast<int32_t>(gsmBuffers / 2));
  EXPECT_EQ(pcmSeconds, static_cast<int32_t>(pcmBuffers / 2));

  auto g = readFile(path("both.gsm.wav"));
  uint32_t blocks = static_cast<uint32_t>(gsmBuffers * 25 / 2);
  ASSERT_EQ(g.size(), 60 + 65 * blocks);
  if (gsmBuffers <= available) {
    EXPECT_EQ(g, converted(std::vector<uint8_t>(samples.begin(), samples.begin() + kBuffer * gsmBuffers)));
  }
  auto p = readFile(path("both.pcm.wav"));
  ASSERT_EQ(p.size(), 44 + kBuffer * pcmBuffers);
  expectPcmHeader(p, static_cast<uint32_t>(kBuffer * pcmBuffers));
  size_t compared = std::min(pcmBuffers, available) * kBuffer;
  EXPECT_TRUE(std::equal(p.begin() + 44, p.begin() + 44 + static_cast<long>(compared), samples.begin()));
}

// The device's failures, in ALSA's terms: Start gives 1, 2 or 3, leaves a complete empty file,
// keeps nothing open (a following recording gets the device), and Stop then has nothing to stop.
TEST_F(RecorderTest, StartFailuresReleaseEverything) {
  struct Case {
    const char* name;
    int32_t expected;
    void (*arrange)(const std::string& dir);
  };
  const Case cases[] = {
      {"device refuses 16-bit mono", QUENBAR_GSM_DEVICE_UNAVAILABLE,
       [](const std::string& d) { useAlsaConfig(d, refusingCaptureConfig()); }},
      {"no such card", QUENBAR_GSM_DEVICE_UNAVAILABLE,
       [](const std::string& d) { useAlsaConfig(d, missingCardConfig()); }},
      {"device gone before the buffer is queued", QUENBAR_GSM_QUEUE_FAILED,
       [](const std::string&) { armAlsaDeviceGone(); }},
      {"device will not start", QUENBAR_GSM_START_FAILED,
       [](const std::string&) { armAlsaStartFailure(); }},
  };
  for (const Recorder* r : {&kGsm, &kPcm}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r->name) + ": " + c.name);
      std::string out = path("failed.wav");
      useAlsaConfig(dir, fileCaptureConfig(fifo.path));
      if (fifo.fd < 0) reopenCaptureInput(fifo);
      c.arrange(dir);
      EXPECT_EQ(start(*r, out), c.expected);
      auto f = readFile(out);
      if (r == &kGsm) {
        ASSERT_EQ(f.size(), 60u);
        expectGsmHeader(f, 52, 0, 0);
      } else {
        ASSERT_EQ(f.size(), 44u);
        expectPcmHeader(f, 0);
      }
      EXPECT_EQ(r->progress().phase, RecorderPhase::idle);
      EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);

      // The device was released: the next recording opens it and records.
      useAlsaConfig(dir, fileCaptureConfig(fifo.path));
      feedCapture(fifo, capturedSamples(2, 1));
      ASSERT_EQ(start(*r, path("after.wav")), 999);
      ASSERT_TRUE(waitForBuffers(*r, 2));
      EXPECT_EQ(stop(*r), 1);
    }
  }
}

TEST_F(RecorderTest, MisuseGetsDocumentedResults) {
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    // Stop with nothing to stop.
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);

    // An output that cannot be created: no recording, nothing left to stop.
    EXPECT_EQ(start(*r, path("no/such/folder/out.wav")), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
    EXPECT_EQ(start(*r, dir), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
    EXPECT_EQ(r->start(nullptr), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
    std::u16string broken = utf16(path("x")) + char16_t(0xDC00) + u".wav";
    EXPECT_EQ(r->start(broken.c_str()), QUENBAR_GSM_OUTPUT_UNAVAILABLE);
    EXPECT_EQ(r->progress().phase, RecorderPhase::idle);
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);

    // A second Start while recording leaves both the recording and the other path alone.
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    auto samples = capturedSamples(3, 5);
    feedCapture(fifo, samples);
    std::string out = path("first.wav");
    ASSERT_EQ(start(*r, out), 999);
    writeFile(path("other.wav"), {1, 2, 3});
    EXPECT_EQ(start(*r, path("other.wav")), QUENBAR_GSM_RECORDER_BUSY);
    EXPECT_EQ(start(*r, path("new.wav")), QUENBAR_GSM_RECORDER_BUSY);
    EXPECT_EQ(readFile(path("other.wav")), (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_FALSE(fileExists(path("new.wav")));
    ASSERT_TRUE(waitForBuffers(*r, 3));
    EXPECT_EQ(stop(*r), 1);
    EXPECT_EQ(readFile(out).size(), r == &kGsm ? 60u + 65 * 37 : 44u + 3 * kBuffer);
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);
  }
}

// An output path longer than the system takes in one piece (4095 bytes on Linux).
TEST_F(RecorderTest, OutputPathLongerThanTheSystemTakesAtOnce) {
  std::string alias;
  const std::string deep = makeDeepFolder(dir, 5000, &alias);
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    auto samples = capturedSamples(2, 13);
    feedCapture(fifo, samples);
    ASSERT_EQ(start(*r, deep + "/long.wav"), 999);
    ASSERT_TRUE(waitForBuffers(*r, 2));
    EXPECT_EQ(stop(*r), 1);
    auto f = readFile(alias + "/long.wav");
    if (r == &kGsm) {
      EXPECT_EQ(f, converted(samples));
    } else {
      ASSERT_EQ(f.size(), 44 + 2 * kBuffer);
      EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), samples.begin()));
    }
  }
}

// A source that stops delivering (a stalled or frozen device; here the FIFO simply gets no more
// samples, so the capture's read waits in the file plugin): Stop still comes back at once, with
// the buffers recorded until then. The bound of the watchdog only keeps the test from hanging.
TEST_F(RecorderTest, StopComesBackFromAStalledSource) {
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    auto samples = capturedSamples(2, 23);
    feedCapture(fifo, samples);
    const std::string out = path("stalled.wav");
    ASSERT_EQ(start(*r, out), 999);
    ASSERT_TRUE(waitForBuffers(*r, 2));
    ASSERT_TRUE(waitFor([&] { return capturePending(fifo) == 0; }));
    int32_t seconds = -100;
    const double took = timedCall([&] { seconds = r->stop(); }, 20, [&] { closeCaptureInput(fifo); });
    EXPECT_GE(took, 0) << "Stop waited for the source";
    std::printf("%s recorder: Stop came back in %.3f s from a stalled source\n", r->name, took);
    EXPECT_EQ(seconds, 1);
    auto f = readFile(out);
    if (r == &kGsm) {
      EXPECT_EQ(f, converted(samples));
    } else {
      ASSERT_EQ(f.size(), 44 + 2 * kBuffer);
      EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), samples.begin()));
    }
    // The source comes back to life (or is closed) later: nothing of it reaches the finished file.
    closeCaptureInput(fifo);
    usleep(200000);
    EXPECT_EQ(readFile(out), f);
  }
}

// A device whose opening does not come back (here ALSA's file plugin opening a FIFO that nobody
// writes): Start gives up on it and reports no device, leaving a complete empty file.
TEST_F(RecorderTest, StartComesBackFromADeviceThatDoesNotOpen) {
  const std::string silent = path("silent.fifo");
  ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    useAlsaConfig(dir, fileCaptureConfig(silent));
    const std::string out = path("unopened.wav");
    int32_t result = -100;
    // Opening the FIFO for writing lets a waiting open go on.
    auto release = [&] { ::close(::open(silent.c_str(), O_RDWR)); };
    const double took = timedCall([&] { result = start(*r, out); }, 20, release);
    EXPECT_GE(took, 0) << "Start waited for the device";
    std::printf("%s recorder: Start came back in %.3f s from a device that does not open\n",
                r->name, took);
    EXPECT_EQ(result, QUENBAR_GSM_DEVICE_UNAVAILABLE);
    EXPECT_EQ(readFile(out).size(), r->headerBytes);
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);
    release();  // the open given up on ends, and releases what it opened
  }
}

TEST_F(RecorderTest, TwoStopsAtOnceStopOnce) {
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    feedCapture(fifo, capturedSamples(2, 9));
    ASSERT_EQ(start(*r, path("twice.wav")), 999);
    ASSERT_TRUE(waitForBuffers(*r, 2));
    int32_t other = 0;
    std::thread second([&] { other = r->stop(); });
    int32_t first = stop(*r);
    second.join();
    EXPECT_EQ(std::min(first, other), QUENBAR_GSM_NOT_RECORDING);
    EXPECT_EQ(std::max(first, other), 1);
  }
}

// A write that fails part-way (the file size limit here, a full disk in life): Stop reports it,
// and the file keeps the whole buffers or blocks written before, with a header that says so.
TEST_F(RecorderTest, WriteFailureIsReportedAndTheFileStaysConsistent) {
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct Case {
    const Recorder* r;
    rlim_t limit;
  };
  // GSM: the first buffer's 12 blocks fit, the second's 13 do not. PCM: two buffers fit.
  const Case cases[] = {{&kGsm, 60 + 65 * 20}, {&kPcm, 44 + 2 * kBuffer + 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.r->name);
    auto samples = capturedSamples(4, 11);
    if (fifo.fd < 0) reopenCaptureInput(fifo);
    feedCapture(fifo, samples);
    std::string out = path("limited.wav");
    struct rlimit limited = saved;
    limited.rlim_cur = c.limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    ASSERT_EQ(start(*c.r, out), 999);
    // The fourth buffer is read only after the third buffer's callback returned.
    bool drained = waitFor([&] { return capturePending(fifo) == 0; });
    int32_t result = stop(*c.r);
    setrlimit(RLIMIT_FSIZE, &saved);
    ASSERT_TRUE(drained);
    EXPECT_EQ(result, QUENBAR_GSM_WRITE_FAILED);
    auto f = readFile(out);
    if (c.r == &kGsm) {
      ASSERT_EQ(f.size(), 60u + 65 * 12);
      expectGsmHeader(f, 52 + 65 * 12, 320 * 12, 65 * 12);
      EXPECT_EQ(f, converted(std::vector<uint8_t>(samples.begin(), samples.begin() + 640 * 12)));
    } else {
      ASSERT_EQ(f.size(), 44 + 2 * kBuffer);
      expectPcmHeader(f, 2 * kBuffer);
      EXPECT_TRUE(std::equal(f.begin() + 44, f.end(), samples.begin()));
    }
  }
  std::signal(SIGXFSZ, previous);
}

// A host that unloads the library (dlclose) while a recording runs: the capture thread goes on
// in the library's code, so the library stays loaded; the host loads it again and stops the
// recording, which is whole. The source is a file the capture reads as fast as it goes.
TEST_F(RecorderTest, UnloadingTheLibraryDuringARecording) {
  auto samples = capturedSamples(40, 17);
  writeFile(path("source.raw"), samples);
  useAlsaConfig(dir, fileCaptureConfig(path("source.raw")));
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    const std::string out = path("unloaded.wav");
    std::string printed;
    const int status = runProgram(
        {QUENBAR_RECORDER_HOST, QUENBAR_GSM_LIBRARY, r == &kGsm ? "gsm" : "pcm", out, "4"}, &printed);
    ASSERT_EQ(status, 0) << printed;
    int started = 0, stopped = -100;
    ASSERT_EQ(std::sscanf(printed.c_str(), "start=%d stop=%d", &started, &stopped), 2) << printed;
    EXPECT_EQ(started, 999);
    ASSERT_GE(stopped, 2);
    auto f = readFile(out);
    if (r == &kGsm) {
      const uint32_t blocks = (le32(&f[48])) / 320;
      ASSERT_EQ(f.size(), 60 + 65 * blocks);
      if (blocks * 640 <= samples.size()) {
        EXPECT_EQ(f, converted(std::vector<uint8_t>(samples.begin(), samples.begin() + 640 * blocks)));
      }
    } else {
      ASSERT_GE(f.size(), 44 + 4 * kBuffer);
      expectPcmHeader(f, static_cast<uint32_t>(f.size() - 44));
      EXPECT_TRUE(std::equal(f.begin() + 44, f.begin() + 44 + 4 * kBuffer, samples.begin()));
    }
  }
}

TEST_F(RecorderTest, HeaderThatCannotBeWrittenMeansNoRecording) {
  if (!fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  for (const Recorder* r : {&kGsm, &kPcm}) {
    SCOPED_TRACE(r->name);
    EXPECT_EQ(start(*r, "/dev/full"), QUENBAR_GSM_WRITE_FAILED);
    EXPECT_EQ(r->progress().phase, RecorderPhase::idle);
    EXPECT_EQ(r->stop(), QUENBAR_GSM_NOT_RECORDING);
    EXPECT_TRUE(fileExists("/dev/full"));
  }
}

}  // namespace
