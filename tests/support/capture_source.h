// SPDX-License-Identifier: MIT OR Apache-2.0
// A capture source for the wave-input tests, with no sound hardware: ALSA's "default" capture
// PCM is made, through ALSA's own configuration (ALSA_CONFIG_PATH), into the `file` plugin over a
// `null` PCM, which reads its samples from a FIFO that the test feeds. The `file` plugin reads
// whatever the FIFO holds for each read and blocks while it is empty, so the test decides how
// many buffers a recording gets: it writes them, and a capture read then waits for more.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// Writes `config` into a fresh file in `dir` and points ALSA_CONFIG_PATH at it. ALSA rereads its
// configuration at the next PCM open when the file list changed, so this holds from the next
// open in this process, and for child processes started afterwards.
std::string useAlsaConfig(const std::string& dir, const std::string& config);

// "default" reads raw samples from `source` (the file plugin over a null PCM).
std::string fileCaptureConfig(const std::string& source);
// "default" takes only A-law samples, so it refuses 16-bit PCM.
std::string refusingCaptureConfig();
// "default" is a sound card that does not exist.
std::string missingCardConfig();

// A FIFO that ALSA reads as its input. The test holds it open for reading and writing, so that
// ALSA's open never waits for a writer and the pipe lives between recordings; its capacity is
// 1 MiB.
struct CaptureFifo {
  std::string path;
  int fd = -1;
};

// Makes the FIFO in `dir` and the configuration that reads it.
void makeCaptureFifo(const std::string& dir, CaptureFifo& fifo);
// Opens the FIFO again after closeCaptureInput, for the next recording.
void reopenCaptureInput(CaptureFifo& fifo);
// Writes `bytes` at once; they must fit the pipe (at most 960 KiB, 120 buffers of 8000 bytes).
void feedCapture(CaptureFifo& fifo, const std::vector<uint8_t>& bytes);
// Bytes written to the FIFO and not yet read.
size_t capturePending(const CaptureFifo& fifo);
// Ends the input: a capture read waiting on the FIFO returns, with no data.
void closeCaptureInput(CaptureFifo& fifo);

// Streams `bytes` into the FIFO in writes of `chunk` bytes, each made only when the pipe has
// room for all of it (a reader then never sees a chunk in part), pausing `pauseMicros` between
// chunks; stops at the end of `bytes`, or with `repeat` starts them again, until asked to stop.
// `bytes` is a whole number of chunks.
struct CaptureStream {
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<size_t> written{0};
};
void startCaptureStream(CaptureStream& stream, CaptureFifo& fifo, const std::vector<uint8_t>& bytes,
                        size_t chunk, int pauseMicros, bool repeat = false);
void stopCaptureStream(CaptureStream& stream);

// Calls `stop` on a thread of its own, waits until `stopping()` says the stop has begun, then
// ends the FIFO's input so that a capture read waiting on it returns, and gives stop's result.
// Whatever the capture reads after that is read after the stop began.
int32_t stopReleasingInput(const std::function<int32_t()>& stop,
                           const std::function<bool()>& stopping, CaptureFifo& fifo);

// Polls `done` until it holds or `seconds` pass; false on timeout.
bool waitFor(const std::function<bool()>& done, double seconds = 120);

// A watchdog for calls that must come back whatever a capture source does: runs `call` on a thread
// of its own and waits up to `seconds` for it. Returns the seconds it took, or -1 when it had not
// returned by then; `release` is then called (to unblock it: end the input, say) and the call is
// waited for to its end, so that a test fails instead of hanging.
double timedCall(const std::function<void()>& call, double seconds,
                 const std::function<void()>& release);

}  // namespace testsupport
