// SPDX-License-Identifier: MIT OR Apache-2.0
// Recording the audio input into a GSM 6.10 WAVE file: GSMSoundRecorderStart / Stop.
//
// The capture callback runs on the wave input's capture thread, the exports on the host's. They
// share the recorder's record; the stop flag, the phase and the buffer count are atomics, and
// everything else is handed over by the wave input's own synchronisation: Start fills it in
// before the device starts, Stop reads it after the device is closed, when no callback runs.
#include <atomic>
#include <cstring>
#include <mutex>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/gsm_wave.h"
#include "gsmwav/output.h"
#include "gsmwav/recorder.h"
#include "platform/file.h"

namespace gsmwav {
namespace {

// The fact chunk counts samples in 32 bits; a recording stops growing before the count would
// overflow (about 4.6 days).
constexpr int32_t kMaxBlocks = static_cast<int32_t>(UINT32_MAX / kGsmBlockSamples);
// A buffer of 4000 samples completes 12 or 13 blocks.
constexpr int32_t kMostBlocksPerBuffer = kCaptureBufferSamples / kGsmBlockSamples + 1;

struct GsmRecorderState {
  std::mutex control;  // one Start or Stop at a time
  std::atomic<int32_t> stopRequested{0};
  std::atomic<RecorderPhase> phase{RecorderPhase::idle};
  std::atomic<int64_t> buffers{0};

  std::FILE* output = nullptr;
  gsm codec = nullptr;
  int32_t blockCount = 0;   // blocks known to be in the file
  int64_t fileLength = 0;   // bytes known to be in the file
  bool writeFailed = false;
  bool full = false;
  GsmWaveHeader header = kProvisionalGsmWaveHeader;

  CaptureDevice capture{};
  alignas(4) char captureBuffer[kCaptureBufferBytes] = {};
  uint8_t copyBuffer[kCaptureBufferBytes] = {};
  // 4000 samples make 12.5 blocks: the half block left at the end of a buffer waits here for
  // the start of the next one.
  int16_t stagingBlock[kGsmBlockSamples] = {};
  int32_t stagedSamples = 0;
  uint8_t block[kGsmBlockBytes] = {};
};

GsmRecorderState recorder;

// Encodes the copied buffer onto the staged samples and appends the whole blocks. The file is
// flushed once per buffer, so that what the counts say is on disk is on disk.
bool appendBuffer(GsmRecorderState& r) {
  if (r.writeFailed || r.full) return false;
  if (r.blockCount > kMaxBlocks - kMostBlocksPerBuffer) {
    r.full = true;
    return false;
  }
  int32_t written = 0;
  bool ok = true;
  for (int i = 0; i < kCaptureBufferSamples && ok; ++i) {
    r.stagingBlock[r.stagedSamples++] =
        static_cast<int16_t>(r.copyBuffer[2 * i] | (r.copyBuffer[2 * i + 1] << 8));
    if (r.stagedSamples == kGsmBlockSamples) {
      r.stagedSamples = 0;
      encodeGsmBlock(r.codec, r.stagingBlock, r.block);
      ok = std::fwrite(r.block, 1, kGsmBlockBytes, r.output) == kGsmBlockBytes;
      ++written;
    }
  }
  if (ok) ok = std::fflush(r.output) == 0;
  if (!ok) {
    r.writeFailed = true;
    return false;
  }
  r.blockCount += written;
  r.fileLength += static_cast<int64_t>(written) * kGsmBlockBytes;
  // A recording cut from now on (a crash, kill -9, power lost) is a valid file up to these blocks:
  // the blocks were flushed before the header that counts them.
  setGsmWaveSizes(r.header, r.fileLength, r.blockCount);
  if (!platform::seekFile(r.output, 0, SEEK_SET) || !writeGsmWaveHeader(r.output, r.header) ||
      !platform::seekFile(r.output, 0, SEEK_END) || std::fflush(r.output) != 0) {
    r.writeFailed = true;
    return false;
  }
  return true;
}

void captureCallback(platform::WaveInHandle device, uint32_t message, uintptr_t, uintptr_t param1,
                     uintptr_t) {
  GsmRecorderState& r = recorder;
  if (!takeFilledBuffer(r.capture, r.stopRequested, device, message, param1, r.captureBuffer,
                        r.copyBuffer)) {
    return;
  }
  if (appendBuffer(r)) r.buffers.fetch_add(1, std::memory_order_relaxed);
}

// Fixes the header up and closes the file. A remainder of staged samples (half a block after an
// odd number of buffers) is dropped: the file holds whole blocks of captured samples only, as a
// conversion drops a trailing partial block. Returns false when the file could not be completed.
bool finishRecording(GsmRecorderState& r) {
  gsm_destroy(r.codec);
  r.codec = nullptr;
  bool ok = !r.writeFailed;
  // After a failed write the file goes back to the blocks known to be whole.
  if (r.writeFailed) platform::truncateFile(r.output, r.fileLength);
  if (!finishGsmWaveFile(r.output, r.header, r.blockCount)) ok = false;
  if (std::fclose(r.output) != 0) ok = false;
  r.output = nullptr;
  return ok;
}

}  // namespace

RecorderProgress gsmRecorderProgress() {
  return {recorder.phase.load(), recorder.buffers.load(std::memory_order_relaxed)};
}

}  // namespace gsmwav

using gsmwav::recorder;
using gsmwav::RecorderPhase;

extern "C" QUENBAR_GSM_API int32_t GSMSoundRecorderStart(const char16_t* outputPath) {
  std::lock_guard<std::mutex> guard(recorder.control);
  if (recorder.phase.load() != RecorderPhase::idle) return QUENBAR_GSM_RECORDER_BUSY;
  // The codec comes first so that a missing one leaves the output untouched.
  gsm codec = gsmwav::createWav49Codec();
  if (codec == nullptr) return QUENBAR_GSM_CODEC_UNAVAILABLE;
  std::FILE* output = platform::openFile(outputPath, u"wb");
  if (output == nullptr) {
    gsm_destroy(codec);
    return QUENBAR_GSM_OUTPUT_UNAVAILABLE;
  }
  // The header of an empty recording: the file is a valid WAVE file from the start.
  recorder.header = gsmwav::kProvisionalGsmWaveHeader;
  gsmwav::setGsmWaveSizes(recorder.header, gsmwav::kGsmHeaderBytes, 0);
  if (!gsmwav::writeGsmWaveHeader(output, recorder.header) || std::fflush(output) != 0) {
    gsmwav::discardOutput(output, outputPath);
    gsm_destroy(codec);
    return QUENBAR_GSM_WRITE_FAILED;
  }
  recorder.output = output;
  recorder.codec = codec;
  recorder.blockCount = 0;
  recorder.fileLength = gsmwav::kGsmHeaderBytes;
  recorder.writeFailed = false;
  recorder.full = false;
  recorder.stagedSamples = 0;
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

extern "C" QUENBAR_GSM_API int32_t GSMSoundRecorderStop(void) {
  return gsmwav::stopRecorder(recorder, gsmwav::finishRecording);
}
