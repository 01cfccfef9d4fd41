// SPDX-License-Identifier: MIT OR Apache-2.0
// The two recorders of the audio input: to GSM 6.10 WAVE (gsm_recorder.cpp) and to 16-bit PCM
// WAVE (pcm_recorder.cpp). Both capture 8000 Hz 16-bit mono through the platform's wave input
// with one buffer of half a second that the callback queues again each time it comes back full.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>

#include "gsmwav/QuenbarGsmWav.h"

#include "platform/wavein.h"

namespace gsmwav {

constexpr uint32_t kCaptureRate = 8000;
constexpr int kCaptureBufferSamples = 4000;  // half a second
constexpr int kCaptureBufferBytes = kCaptureBufferSamples * 2;

// Where a recorder is. Readable at any time from any thread (the host's progress display, or a
// test waiting for a stop to begin); Start and Stop move it.
enum class RecorderPhase : int32_t { idle = 0, recording = 1, stopping = 2 };

struct RecorderProgress {
  RecorderPhase phase;
  int64_t buffers;  // filled buffers taken into the current (or last) recording
};

RecorderProgress gsmRecorderProgress();
RecorderProgress pcmRecorderProgress();

// The capture side shared by both recorders: the device handle and its one buffer header.
struct CaptureDevice {
  platform::WaveInHandle device;
  platform::WaveBuffer header;
};

// Opens the default input for 8000 Hz 16-bit mono with `callback`, queues `buffer`
// (kCaptureBufferBytes) and starts. Returns 999, or 1, 2 or 3 for a device that cannot be opened
// with the format, a buffer that cannot be queued, or input that cannot be started; on a failure
// the device is closed again.
int32_t startCapture(CaptureDevice& capture, char* buffer, platform::WaveInCallback callback);

// Stops and closes the input. When it returns no callback runs and none will.
void stopCapture(CaptureDevice& capture);

// The common start of both capture callbacks: a full buffer that arrived while recording is
// copied into `copy` and queued again at once, so that the device refills it while the copy is
// stored. Returns false for every other message or buffer.
bool takeFilledBuffer(CaptureDevice& capture, const std::atomic<int32_t>& stopRequested,
                      platform::WaveInHandle device, uint32_t message, uintptr_t param1,
                      const char* buffer, void* copy);

// Stop of either recorder (the state has `control`, `phase`, `stopRequested`, `buffers` and
// `capture`; `finish` completes and closes its file, false when it could not). Returns the whole
// seconds recorded, or QUENBAR_GSM_NOT_RECORDING / QUENBAR_GSM_WRITE_FAILED.
template <typename State, typename Finish>
int32_t stopRecorder(State& r, Finish finish) {
  std::lock_guard<std::mutex> guard(r.control);
  if (r.phase.load() != RecorderPhase::recording) return QUENBAR_GSM_NOT_RECORDING;
  r.stopRequested.store(1, std::memory_order_release);
  r.phase.store(RecorderPhase::stopping);
  // Waits for a callback in progress: after this the file is the exports' alone.
  stopCapture(r.capture);
  bool complete = finish(r);
  int64_t buffers = r.buffers.load();
  r.phase.store(RecorderPhase::idle);
  if (!complete) return QUENBAR_GSM_WRITE_FAILED;
  return static_cast<int32_t>(buffers / 2);  // two buffers to the second
}

// The recorder's 44-byte PCM WAVE header image, zero until the first recording is finished.
struct PcmWaveHeader {
  char riffTag[4];
  uint32_t riffSize;
  char waveTag[4];
  char formatTag4[4];
  uint32_t formatChunkSize;
  uint16_t formatTag;
  uint16_t channelCount;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  char dataTag[4];
  uint32_t dataSize;
};

constexpr int kPcmHeaderBytes = 44;

// The header of a finished recording of `dataBytes` bytes of samples.
PcmWaveHeader finishedPcmWaveHeader(uint32_t dataBytes);
void serializePcmWaveHeader(const PcmWaveHeader& header, uint8_t* bytes);

}  // namespace gsmwav
