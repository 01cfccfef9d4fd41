// SPDX-License-Identifier: MIT OR Apache-2.0
// The wave input over real ALSA: "default" is the file plugin reading a FIFO the test feeds.
#include "platform/wavein.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "tests/support/alsa_faults.h"
#include "tests/support/capture_source.h"
#include "tests/support/files.h"

using namespace platform;
using namespace testsupport;

namespace {

constexpr WaveFormat kFormat = {kWaveFormatPcm, 1, 8000, 16000, 2, 16, 0};

struct Delivery {
  uint32_t message;
  WaveBuffer* buffer;
  uint32_t bytesRecorded;
  uint32_t flags;
  std::vector<uint8_t> data;
  bool onOpeningThread;
};

// What the callback saw. A buffer may be queued again from the callback (`requeue`).
struct Listener {
  std::mutex mutex;
  std::vector<Delivery> deliveries;
  std::thread::id testThread = std::this_thread::get_id();
  bool requeue = false;
  bool closeFromCallback = false;
  uint32_t closeResult = 0;

  size_t count(uint32_t message) {
    std::lock_guard<std::mutex> g(mutex);
    size_t n = 0;
    for (auto& d : deliveries) n += d.message == message;
    return n;
  }
  std::vector<Delivery> data() {
    std::lock_guard<std::mutex> g(mutex);
    std::vector<Delivery> out;
    for (auto& d : deliveries) {
      if (d.message == kWaveInData) out.push_back(d);
    }
    return out;
  }
};

void listen(WaveInHandle device, uint32_t message, uintptr_t instance, uintptr_t param1, uintptr_t) {
  auto* l = reinterpret_cast<Listener*>(instance);
  Delivery d{message, nullptr, 0, 0, {}, std::this_thread::get_id() == l->testThread};
  if (message == kWaveInData) {
    d.buffer = reinterpret_cast<WaveBuffer*>(param1);
    d.bytesRecorded = d.buffer->bytesRecorded;
    d.flags = d.buffer->flags;
    d.data.assign(d.buffer->data, d.buffer->data + d.bytesRecorded);
  }
  bool requeue;
  bool closeNow;
  {
    std::lock_guard<std::mutex> g(l->mutex);
    l->deliveries.push_back(d);
    requeue = l->requeue && message == kWaveInData;
    closeNow = l->closeFromCallback && message == kWaveInData;
  }
  if (closeNow) {
    uint32_t r = waveInClose(device);
    std::lock_guard<std::mutex> g(l->mutex);
    l->closeResult = r;
    l->closeFromCallback = false;
  }
  if (requeue) waveInAddBuffer(device, d.buffer, sizeof(WaveBuffer));
}

std::vector<uint8_t> ramp(size_t bytes, int start) {
  std::vector<uint8_t> v(bytes);
  for (size_t i = 0; i < bytes / 2; ++i) {
    uint16_t s = static_cast<uint16_t>(start + 7 * i);
    v[2 * i] = static_cast<uint8_t>(s);
    v[2 * i + 1] = static_cast<uint8_t>(s >> 8);
  }
  return v;
}

class WaveInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir();
    makeCaptureFifo(dir, fifo);
  }
  void TearDown() override {
    closeCaptureInput(fifo);
    removeTree(dir);
  }
  WaveInHandle open(Listener& l) {
    WaveInHandle h = nullptr;
    EXPECT_EQ(waveInOpen(&h, kWaveInAnyDevice, &kFormat, listen, reinterpret_cast<uintptr_t>(&l),
                         kWaveInCallbackFunction),
              kWaveInOk)
        << waveInLastOpenError();
    return h;
  }
  WaveBuffer buffer(std::vector<char>& memory) {
    WaveBuffer b{};
    b.data = memory.data();
    b.bufferLength = static_cast<uint32_t>(memory.size());
    return b;
  }
  std::string dir;
  CaptureFifo fifo;
};

TEST_F(WaveInTest, FillsQueuedBuffersInOrderWithTheCapturedSamples) {
  Listener l;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(l.count(kWaveInOpened), 1u);
  std::vector<char> m1(4000), m2(4000), m3(8000);
  WaveBuffer b1 = buffer(m1), b2 = buffer(m2), b3 = buffer(m3);
  for (WaveBuffer* b : {&b1, &b2, &b3}) {
    ASSERT_EQ(waveInPrepareHeader(h, b, sizeof *b), kWaveInOk);
    ASSERT_EQ(waveInAddBuffer(h, b, sizeof *b), kWaveInOk);
    EXPECT_EQ(b->flags, kWaveBufferPrepared | kWaveBufferQueued);
  }
  auto samples = ramp(16000, 3);
  feedCapture(fifo, samples);
  ASSERT_EQ(waveInStart(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] { return l.count(kWaveInData) == 3; }));

  auto got = l.data();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].buffer, &b1);
  EXPECT_EQ(got[1].buffer, &b2);
  EXPECT_EQ(got[2].buffer, &b3);
  size_t at = 0;
  for (auto& d : got) {
    EXPECT_EQ(d.bytesRecorded, d.buffer->bufferLength);
    EXPECT_EQ(d.flags, kWaveBufferPrepared | kWaveBufferDone);
    EXPECT_FALSE(d.onOpeningThread);
    EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), samples.begin() + static_cast<long>(at)));
    at += d.data.size();
  }
  // Nothing is queued, so nothing waits on the input: stop and close return at once.
  EXPECT_EQ(waveInStop(h), kWaveInOk);
  EXPECT_EQ(waveInUnprepareHeader(h, &b1, sizeof b1), kWaveInOk);
  EXPECT_EQ(b1.flags, kWaveBufferDone);
  EXPECT_EQ(waveInClose(h), kWaveInOk);
  EXPECT_EQ(l.count(kWaveInClosed), 1u);
  EXPECT_EQ(l.count(kWaveInData), 3u);
}

TEST_F(WaveInTest, StopHandsBackThePartlyFilledBufferAndKeepsTheEmptyOnes) {
  Listener l;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m1(8000), m2(8000);
  WaveBuffer b1 = buffer(m1), b2 = buffer(m2);
  for (WaveBuffer* b : {&b1, &b2}) {
    waveInPrepareHeader(h, b, sizeof *b);
    ASSERT_EQ(waveInAddBuffer(h, b, sizeof *b), kWaveInOk);
  }
  // 4000 bytes, half the first buffer, then the capture waits. Once the FIFO is empty every read
  // but possibly the last has been taken into the buffer.
  auto samples = ramp(4000, 100);
  feedCapture(fifo, samples);
  ASSERT_EQ(waveInStart(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] { return capturePending(fifo) == 0; }));
  // The stop does not wait for the read waiting on the FIFO. That read returns, with nothing,
  // when the input ends; it ends after the stop, so it is dropped and the buffer it was filling
  // comes back with fed samples only.
  EXPECT_EQ(waveInStop(h), kWaveInOk);
  closeCaptureInput(fifo);
  ASSERT_TRUE(waitFor([&] { return l.count(kWaveInData) == 1; }));
  auto got = l.data();
  EXPECT_EQ(got[0].buffer, &b1);
  EXPECT_GE(got[0].bytesRecorded, 2000u);
  EXPECT_LE(got[0].bytesRecorded, 4000u);
  EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), samples.begin()));
  EXPECT_EQ(b2.flags, kWaveBufferPrepared | kWaveBufferQueued);
  EXPECT_EQ(waveInUnprepareHeader(h, &b2, sizeof b2), kWaveInStillQueued);

  // A reset hands back the empty one too.
  EXPECT_EQ(waveInReset(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] { return l.count(kWaveInData) == 2; }));
  got = l.data();
  EXPECT_EQ(got[1].buffer, &b2);
  EXPECT_EQ(got[1].bytesRecorded, 0u);
  EXPECT_EQ(waveInUnprepareHeader(h, &b2, sizeof b2), kWaveInOk);
  EXPECT_EQ(waveInClose(h), kWaveInOk);
}

TEST_F(WaveInTest, OneBufferQueuedAgainFromTheCallbackCarriesOnCapturing) {
  Listener l;
  l.requeue = true;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m(8000);
  WaveBuffer b = buffer(m);
  waveInPrepareHeader(h, &b, sizeof b);
  ASSERT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInOk);
  auto samples = ramp(5 * 8000, 9);
  feedCapture(fifo, samples);
  ASSERT_EQ(waveInStart(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] { return l.count(kWaveInData) == 5; }));
  std::atomic<bool> closing{false};
  uint32_t closeResult = stopReleasingInput(
      [&] {
        {
          std::lock_guard<std::mutex> g(l.mutex);
          l.requeue = false;
        }
        closing = true;
        return static_cast<int32_t>(waveInClose(h));
      },
      [&] { return closing.load(); }, fifo);
  EXPECT_EQ(closeResult, kWaveInOk);
  auto got = l.data();
  ASSERT_GE(got.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(got[i].bytesRecorded, 8000u);
    EXPECT_TRUE(std::equal(got[i].data.begin(), got[i].data.end(), samples.begin() + 8000 * i))
        << "buffer " << i;
  }
  // Close handed the queued buffer back; nothing is queued after it.
  EXPECT_FALSE(b.flags & kWaveBufferQueued);
  EXPECT_EQ(l.count(kWaveInClosed), 1u);
}

// A read that the source leaves waiting (a stalled device; here a FIFO with nothing in it) does
// not hold up the calls on the device: Stop, Reset and Close come back at once, Close hands back
// the queued buffer, and no callback comes after Close, also when the read ends later. The
// watchdog's bound only keeps the test from hanging.
TEST_F(WaveInTest, CallsComeBackFromAStalledRead) {
  Listener l;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m(8000);
  WaveBuffer b = buffer(m);
  waveInPrepareHeader(h, &b, sizeof b);
  ASSERT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInOk);
  const auto samples = ramp(1600, 5);
  feedCapture(fifo, samples);
  ASSERT_EQ(waveInStart(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] { return capturePending(fifo) == 0; }));
  uint32_t results[3] = {99, 99, 99};
  const double took = timedCall(
      [&] {
        results[0] = waveInStop(h);
        results[1] = waveInReset(h);
        results[2] = waveInClose(h);
      },
      20, [&] { closeCaptureInput(fifo); });
  EXPECT_GE(took, 0) << "the calls waited for the source";
  std::printf("stop, reset and close came back in %.3f s from a stalled read\n", took);
  for (uint32_t r : results) EXPECT_EQ(r, kWaveInOk);
  EXPECT_EQ(l.count(kWaveInClosed), 1u);
  auto got = l.data();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].buffer, &b);
  EXPECT_LE(got[0].bytesRecorded, samples.size());
  EXPECT_TRUE(std::equal(got[0].data.begin(), got[0].data.end(), samples.begin()));
  EXPECT_FALSE(b.flags & kWaveBufferQueued);
  // The read ends now: nothing more reaches the callback.
  const size_t delivered = l.count(kWaveInData) + l.count(kWaveInClosed) + l.count(kWaveInOpened);
  closeCaptureInput(fifo);
  usleep(200000);
  EXPECT_EQ(l.count(kWaveInData) + l.count(kWaveInClosed) + l.count(kWaveInOpened), delivered);
}

// A device whose opening does not come back (ALSA's file plugin opening a FIFO that nobody writes
// blocks in the open): waveInOpen gives up on it and says so.
TEST_F(WaveInTest, OpenComesBackFromADeviceThatDoesNotOpen) {
  const std::string silent = dir + "/silent.fifo";
  ASSERT_EQ(mkfifo(silent.c_str(), 0600), 0);
  useAlsaConfig(dir, fileCaptureConfig(silent));
  Listener l;
  WaveInHandle h = reinterpret_cast<WaveInHandle>(1);
  uint32_t result = 99;
  std::string reason;
  auto release = [&] { ::close(::open(silent.c_str(), O_RDWR)); };
  const double took = timedCall(
      [&] {
        result = waveInOpen(&h, kWaveInAnyDevice, &kFormat, listen, reinterpret_cast<uintptr_t>(&l),
                            kWaveInCallbackFunction);
        reason = waveInLastOpenError();
      },
      20, release);
  EXPECT_GE(took, 0) << "the open waited for the device";
  std::printf("open came back in %.3f s from a device that does not open\n", took);
  EXPECT_EQ(result, kWaveInBadDeviceId);
  EXPECT_EQ(h, nullptr);
  EXPECT_NE(reason.find("did not answer"), std::string::npos) << reason;
  EXPECT_EQ(l.count(kWaveInOpened), 0u);
  release();  // the open given up on ends, and closes what it opened
}

TEST_F(WaveInTest, CloseFromTheCallbackIsRefused) {
  Listener l;
  l.closeFromCallback = true;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m(800);
  WaveBuffer b = buffer(m);
  waveInPrepareHeader(h, &b, sizeof b);
  waveInAddBuffer(h, &b, sizeof b);
  feedCapture(fifo, ramp(800, 1));
  ASSERT_EQ(waveInStart(h), kWaveInOk);
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard<std::mutex> g(l.mutex);
    return !l.closeFromCallback;
  }));
  EXPECT_EQ(l.closeResult, kWaveInError);
  EXPECT_EQ(waveInClose(h), kWaveInOk);
}

TEST_F(WaveInTest, BufferHeadersAreChecked) {
  Listener l;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m(8000), odd(7999);
  WaveBuffer b = buffer(m);
  EXPECT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInUnprepared);
  EXPECT_EQ(waveInPrepareHeader(h, &b, sizeof b + 4), kWaveInInvalidParameter);  // another layout
  EXPECT_EQ(waveInPrepareHeader(h, nullptr, sizeof b), kWaveInInvalidParameter);
  EXPECT_EQ(waveInPrepareHeader(nullptr, &b, sizeof b), kWaveInInvalidHandle);
  ASSERT_EQ(waveInPrepareHeader(h, &b, sizeof b), kWaveInOk);
  ASSERT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInOk);
  EXPECT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInStillQueued);
  EXPECT_EQ(waveInUnprepareHeader(h, &b, sizeof b), kWaveInStillQueued);
  WaveBuffer o = buffer(odd);
  waveInPrepareHeader(h, &o, sizeof o);
  EXPECT_EQ(waveInAddBuffer(h, &o, sizeof o), kWaveInInvalidParameter);  // not whole frames
  EXPECT_EQ(waveInStart(nullptr), kWaveInInvalidHandle);
  EXPECT_EQ(waveInStop(nullptr), kWaveInInvalidHandle);
  EXPECT_EQ(waveInClose(nullptr), kWaveInInvalidHandle);
  // Close releases the device with the buffer still queued.
  EXPECT_EQ(waveInClose(h), kWaveInOk);
  EXPECT_EQ(l.count(kWaveInData), 1u);
  EXPECT_EQ(b.flags, kWaveBufferPrepared | kWaveBufferDone);
}

TEST_F(WaveInTest, OpenRefusesWhatTheDeviceCannotDo) {
  Listener l;
  WaveInHandle h = reinterpret_cast<WaveInHandle>(1);
  struct Case {
    const char* name;
    WaveFormat format;
    uint32_t flags;
    int32_t id;
    uint32_t expected;
  };
  const Case cases[] = {
      {"GSM format tag", {49, 1, 8000, 1625, 65, 0, 2}, kWaveInCallbackFunction, -1, kWaveInBadFormat},
      {"24-bit", {1, 1, 8000, 24000, 3, 24, 0}, kWaveInCallbackFunction, -1, kWaveInBadFormat},
      {"block align", {1, 1, 8000, 16000, 4, 16, 0}, kWaveInCallbackFunction, -1, kWaveInBadFormat},
      {"no callback flag", kFormat, 0, -1, kWaveInInvalidFlag},
      {"device 3", kFormat, kWaveInCallbackFunction, 3, kWaveInBadDeviceId},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(waveInOpen(&h, c.id, &c.format, listen, reinterpret_cast<uintptr_t>(&l), c.flags),
              c.expected);
    EXPECT_EQ(h, nullptr);
  }
  EXPECT_EQ(waveInOpen(nullptr, -1, &kFormat, listen, 0, kWaveInCallbackFunction),
            kWaveInInvalidParameter);
  EXPECT_EQ(waveInOpen(&h, -1, &kFormat, nullptr, 0, kWaveInCallbackFunction),
            kWaveInInvalidParameter);

  // ALSA's answers: a PCM that takes only A-law, and a card that is not there.
  useAlsaConfig(dir, refusingCaptureConfig());
  EXPECT_EQ(waveInOpen(&h, -1, &kFormat, listen, 0, kWaveInCallbackFunction), kWaveInBadFormat);
  EXPECT_NE(std::string(waveInLastOpenError()).find("refuses 16-bit PCM, 1 channel(s), 8000 Hz"),
            std::string::npos)
      << waveInLastOpenError();
  useAlsaConfig(dir, missingCardConfig());
  EXPECT_EQ(waveInOpen(&h, -1, &kFormat, listen, 0, kWaveInCallbackFunction), kWaveInBadDeviceId);
  EXPECT_NE(std::string(waveInLastOpenError()).find("cannot open ALSA's default capture device"),
            std::string::npos);
  EXPECT_EQ(l.count(kWaveInOpened), 0u);
}

TEST_F(WaveInTest, DeviceThatDisappearsOrWillNotStart) {
  Listener l;
  WaveInHandle h = open(l);
  ASSERT_NE(h, nullptr);
  std::vector<char> m(8000);
  WaveBuffer b = buffer(m);
  waveInPrepareHeader(h, &b, sizeof b);
  armAlsaStartFailure();
  EXPECT_EQ(waveInStart(h), kWaveInError);
  armAlsaDeviceGone();
  EXPECT_EQ(waveInAddBuffer(h, &b, sizeof b), kWaveInDeviceGone);
  EXPECT_EQ(b.flags, kWaveBufferPrepared);
  EXPECT_EQ(waveInStart(h), kWaveInDeviceGone);
  EXPECT_EQ(waveInClose(h), kWaveInOk);
}

}  // namespace
