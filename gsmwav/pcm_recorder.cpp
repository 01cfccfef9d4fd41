// SPDX-License-Identifier: MIT OR Apache-2.0
// Recording the audio input into a 16-bit PCM WAVE file: GSMWAVSoundRecorderStart / Stop.
//
// Shared state as in the GSM recorder: atomics for the stop flag, the phase and the buffer
// count; the rest is handed over by the wave input's synchronisation (filled in before the
// device starts, read after it is closed).
#include <atomic>
#include <cstring>
#include <mutex>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/output.h"
#include "gsmwav/recorder.h"
#include "platform/file.h"

namespace gsmwav {
namespace {

// The RIFF size (data + 36) is 32 bits: a recording stops growing at the last whole buffer that
// fits (about 74 hours).
constexpr uint64_t kMaxDataBytes =
    (UINT32_MAX - 36) / kCaptureBufferBytes * static_cast<uint64_t>(kCaptureBufferBytes);

struct PcmRecorderState {
  std::mutex control;  // one Start or Stop at a time
  std::atomic<int32_t> stopRequested{0};
  std::atomic<RecorderPhase> phase{RecorderPhase::idle};
  std::atomic<int64_t> buffers{0};

  std::FILE* output = nullptr;
  // Bytes of samples known to be in the file. The sizes in the header come from this count, so
  // they are exact for any length.
  uint64_t dataBytes = 0;
  bool writeFailed = false;

  CaptureDevice capture{};
  alignas(4) char captureBuffer[kCaptureBufferBytes] = {};
  char copyBuffer[kCaptureBufferBytes] = {};
};

PcmRecorderState recorder;

bool writeHeader(std::FILE* output, const PcmWaveHeader& header) {
  uint8_t bytes[kPcmHeaderBytes];
  serializePcmWaveHeader(header, bytes);
  return std::fwrite(bytes, 1, sizeof bytes, output) == sizeof bytes;
}

// Rewrites the header for the samples known to be in the file and goes back to its end. The
// samples are flushed before, the header after: whenever the recording is cut, the header never
// claims more than the file holds.
bool updateHeader(PcmRecorderState& r) {
  if (!platform::seekFile(r.output, 0, SEEK_SET) ||
      !writeHeader(r.output, finishedPcmWaveHeader(static_cast<uint32_t>(r.dataBytes)))) {
    return false;
  }
  return platform::seekFile(r.output, 0, SEEK_END) && std::fflush(r.output) == 0;
}

bool appendBuffer(PcmRecorderState& r) {
  if (r.writeFailed || r.dataBytes + kCaptureBufferBytes > kMaxDataBytes) return false;
  if (std::fwrite(r.copyBuffer, 1, kCaptureBufferBytes, r.output) != kCaptureBufferBytes ||
      std::fflush(r.output) != 0) {
    r.writeFailed = true;
    return false;
  }
  r.dataBytes += kCaptureBufferBytes;
  // A recording cut from now on (a crash, kill -9, power lost) is a valid file up to this buffer.
  if (!updateHeader(r)) {
    r.writeFailed = true;
    return false;
  }
  return true;
}

void captureCallback(platform::WaveInHandle device, uint32_t message, uintptr_t, uintptr_t param1,
                     uintptr_t) {
  PcmRecorderState& r = recorder;
  if (!takeFilledBuffer(r.capture, r.stopRequested, device, message, param1, r.captureBuffer,
                        r.copyBuffer)) {
    return;
  }
  if (appendBuffer(r)) r.buffers.fetch_add(1, std::memory_order_relaxed);
}

// Writes the final header and closes the file. Returns false when the file could not be
// completed.
bool finishRecording(PcmRecorderState& r) {
  bool ok = !r.writeFailed;
  if (r.writeFailed) platform::truncateFile(r.output, kPcmHeaderBytes + static_cast<int64_t>(r.dataBytes));
  if (std::fseek(r.output, 0, SEEK_SET) != 0 ||
      !writeHeader(r.output, finishedPcmWaveHeader(static_cast<uint32_t>(r.dataBytes)))) {
    ok = false;
  }
  if (std::fclose(r.output) != 0) ok = false;
  r.output = nullptr;
  return ok;
}

}  // namespace

RecorderProgress pcmRecorderProgress() {
  return {recorder.phase.load(), recorder.buffers.load(std::memory_order_relaxed)};
}

}  // namespace gsmwav

using gsmwav::recorder;
using gsmwav::RecorderPhase;

extern "C" QUENBAR_GSM_API int32_t GSMWAVSoundRecorderStart(const char16_t* outputPath) {
  std::lock_guard<std::mutex> guard(recorder.control);
  if (recorder.phase.load() != RecorderPhase::idle) return QUENBAR_GSM_RECORDER_BUSY;
  std::FILE* output = platform::openFile(outputPath, u"wb");
  if (output == nullptr) return QUENBAR_GSM_OUTPUT_UNAVAILABLE;
  // The header of an empty recording: the file is a valid WAVE file from the start.
  if (!gsmwav::writeHeader(output, gsmwav::finishedPcmWaveHeader(0)) || std::fflush(output) != 0) {
    gsmwav::discardOutput(output, outputPath);
    return QUENBAR_GSM_WRITE_FAILED;
  }
  recorder.output = output;
  recorder.dataBytes = 0;
  recorder.writeFailed = false;
  recorder.buffers.store(0);
  recorder.stopRequested.store(0, std::memory_order_release);

  int32_t result = gsmwav::startCapture(recorder.capture, recorder.captureBuffer,
                                        gsmwav::captureCallback);
  if (result != QUENBAR_GSM_OK) {
    // Nothing stays open: the file is completed as an empty recording.
    recorder.stopRequested.store(1, std::memory_order_release);
    gsmwav::finishRecording(recorder);
    return result;
  }
  recorder.phase.store(RecorderPhase::recording);
  return QUENBAR_GSM_OK;
}

extern "C" QUENBAR_GSM_API int32_t GSMWAVSoundRecorderStop(void) {
  return gsmwav::stopRecorder(recorder, gsmwav::finishRecording);
}
