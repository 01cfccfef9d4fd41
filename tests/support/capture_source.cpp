// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/capture_source.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "tests/support/files.h"

namespace testsupport {
namespace {

// The 1 MiB pipe size that setupFifo demands; fed data may fill it only up to kPipeCapacity -
// kPipeMargin = 1048576 - 65536 = 983040 bytes (960 KiB), which holds the 120 buffers of 8000
// bytes (960000) that the header promises.
constexpr int kPipeCapacity = 1 << 20;
constexpr int kPipeMargin = 64 << 10;  // room for partly used pipe pages

// Opening read-write means the open does not wait for a writer. F_SETPIPE_SZ returns the size it
// actually set, or -1 on failure, so any answer below 1 MiB is treated as a failure.
void setupFifo(CaptureFifo& fifo) {
  fifo.fd = open(fifo.path.c_str(), O_RDWR | O_CLOEXEC);
  if (fifo.fd < 0) throw std::runtime_error("cannot open " + fifo.path);
  if (fcntl(fifo.fd, F_SETPIPE_SZ, kPipeCapacity) < kPipeCapacity) {
    throw std::runtime_error("cannot make the FIFO's pipe 1 MiB");
  }
}

// FIONREAD on a pipe reports the bytes written and not yet read, which is the fill level the
// feeders check before writing.
int pending(int fd) {
  int n = 0;
  if (ioctl(fd, FIONREAD, &n) != 0) throw std::runtime_error("FIONREAD failed");
  return n;
}

// Keeps writing until every byte is out, so a short write just continues from where it stopped; a
// return of 0 or -1 throws, even one caused by an interrupt.
void writeAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) throw std::runtime_error("writing the FIFO failed");
    p += w;
    n -= static_cast<size_t>(w);
  }
}

}  // namespace

// The counter gives every call a new file name, so ALSA's configuration file list changes and the
// next PCM open rereads it. setenv overwrites any earlier value.
std::string useAlsaConfig(const std::string& dir, const std::string& config) {
  static std::atomic<int> serial{0};
  std::string path = dir + "/alsa-" + std::to_string(serial++) + ".conf";
  std::vector<uint8_t> bytes(config.begin(), config.end());
  writeFile(path, bytes);
  setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
  return path;
}

// Capture samples are read raw from `source`, and playback output goes to /dev/null; `source` is
// placed between quotes exactly as given.
std::string fileCaptureConfig(const std::string& source) {
  return "pcm.!default {\n"
         "  type file\n"
         "  slave.pcm { type null }\n"
         "  file \"/dev/null\"\n"
         "  infile \"" + source + "\"\n"
         "  format raw\n"
         "}\n";
}

std::string refusingCaptureConfig() {
  return "pcm.!default {\n"
         "  type alaw\n"
         "  slave { pcm { type null } format S16_LE }\n"
         "}\n";
}

std::string missingCardConfig() { return "pcm.!default { type hw card 31 }\n"; }

// Order matters: the FIFO must exist and be held open before ALSA is pointed at it. mkfifo fails,
// and this throws, if the path already exists, for example on a second call in the same `dir`.
void makeCaptureFifo(const std::string& dir, CaptureFifo& fifo) {
  fifo.path = dir + "/capture.fifo";
  if (mkfifo(fifo.path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
  setupFifo(fifo);
  useAlsaConfig(dir, fileCaptureConfig(fifo.path));
}

// Throws while the FIFO is still open, so each recording's input must be ended with
// closeCaptureInput before the next one begins.
void reopenCaptureInput(CaptureFifo& fifo) {
  if (fifo.fd >= 0) throw std::runtime_error("the FIFO is still open");
  setupFifo(fifo);
}

// The whole write must fit in the margin-limited pipe together with what is still unread; for
// example, 200000 bytes pending plus 800000 new exceeds 983040, so this throws instead of
// blocking.
void feedCapture(CaptureFifo& fifo, const std::vector<uint8_t>& bytes) {
  if (pending(fifo.fd) + bytes.size() > static_cast<size_t>(kPipeCapacity - kPipeMargin)) {
    throw std::runtime_error("more than the FIFO holds at once");
  }
  writeAll(fifo.fd, bytes.data(), bytes.size());
}

size_t capturePending(const CaptureFifo& fifo) { return static_cast<size_t>(pending(fifo.fd)); }

// Setting -1 marks the input as ended, so calling this again does nothing and reopenCaptureInput
// accepts the FIFO.
void closeCaptureInput(CaptureFifo& fifo) {
  if (fifo.fd >= 0) close(fifo.fd);
  fifo.fd = -1;
}

// The descriptor is copied before the thread starts, so the thread keeps writing to it even after
// fifo.fd is cleared. stop and written are reset first, so a stream can be started again after
// stopCaptureStream.
void startCaptureStream(CaptureStream& stream, CaptureFifo& fifo, const std::vector<uint8_t>& bytes,
                        size_t chunk, int pauseMicros, bool repeat) {
  int fd = fifo.fd;
  stream.stop = false;
  stream.written = 0;
  stream.thread = std::thread([&stream, fd, &bytes, chunk, pauseMicros, repeat] {
    size_t at = 0;
    while (!stream.stop && (at < bytes.size() || repeat)) {
      // With `repeat`, reaching the end wraps back to the first chunk; without it, the loop
      // condition has already ended the thread.
      if (at == bytes.size()) at = 0;
      size_t n = std::min(chunk, bytes.size() - at);
      // When the chunk does not fit, the thread polls every 200 µs instead of writing part of it,
      // so `written` only ever grows by whole chunks.
      if (pending(fd) + n > static_cast<size_t>(kPipeCapacity - kPipeMargin)) {
        usleep(200);
        continue;
      }
      writeAll(fd, bytes.data() + at, n);
      at += n;
      stream.written += n;
      if (pauseMicros > 0) usleep(static_cast<useconds_t>(pauseMicros));
    }
  });
}

// The joinable check lets this run when no stream was started, or a second time.
void stopCaptureStream(CaptureStream& stream) {
  stream.stop = true;
  if (stream.thread.joinable()) stream.thread.join();
}

// `stop` runs on its own thread because it may block on a capture read. The FIFO is closed whether
// or not the stop began, and the thread is joined before any throw, so it never outlives `result`
// or `finished`.
int32_t stopReleasingInput(const std::function<int32_t()>& stop,
                           const std::function<bool()>& stopping, CaptureFifo& fifo) {
  int32_t result = 0;
  std::atomic<bool> finished{false};
  std::thread stopper([&] {
    result = stop();
    finished = true;
  });
  // This returns true as soon as the stop has either begun or already finished; it is false only
  // when waitFor's default 120 s pass first.
  bool began = waitFor([&] { return finished || stopping(); });
  closeCaptureInput(fifo);
  stopper.join();
  if (!began) throw std::runtime_error("the stop did not begin");
  return result;
}

// The duration is measured inside the caller thread, so it covers only `call` itself. `release`
// runs only on a timeout, and the join then waits for `call` to end either way.
double timedCall(const std::function<void()>& call, double seconds,
                 const std::function<void()>& release) {
  std::atomic<bool> returned{false};
  const auto begin = std::chrono::steady_clock::now();
  std::atomic<double> took{0};
  std::thread caller([&] {
    call();
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    returned = true;
  });
  const bool inTime = waitFor([&] { return returned.load(); }, seconds);
  if (!inTime) release();
  caller.join();
  return inTime ? took.load() : -1;
}

// `done` is checked before the deadline, so a condition that holds exactly at the timeout still
// counts; polling is every 500 µs.
bool waitFor(const std::function<bool()>& done, double seconds) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    usleep(500);
  }
  return true;
}

}  // namespace testsupport
