// SPDX-License-Identifier: MIT OR Apache-2.0
#include <cstring>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/output.h"
#include "gsmwav/recorder.h"

namespace gsmwav {
namespace {

// The requested capture format, in the order platform::WaveFormat takes it: PCM, one channel,
// kCaptureRate samples a second, twice that in bytes a second (two bytes a sample), 2-byte blocks,
// 16 bits, no extra format bytes.
constexpr platform::WaveFormat kCaptureFormat = {
    platform::kWaveFormatPcm, 1, kCaptureRate, kCaptureRate * 2, 2, 16, 0};


}  // namespace

// Opens any input device with the callback, then prepares, queues and starts the single buffer
// over `buffer`; a queue or start failure goes through stopCapture, so on any result but OK
// nothing stays open.
int32_t startCapture(CaptureDevice& capture, char* buffer, platform::WaveInCallback callback) {
  capture.device = nullptr;
  if (platform::waveInOpen(&capture.device, platform::kWaveInAnyDevice, &kCaptureFormat, callback, 0,
                           platform::kWaveInCallbackFunction) != platform::kWaveInOk) {
    // A failed open may still have written the handle, so it is cleared to keep a later
    // stopCapture from using it.
    capture.device = nullptr;
    return QUENBAR_GSM_DEVICE_UNAVAILABLE;
  }
  // Cleared first so that no flags or counts from an earlier recording reach the prepare call.
  capture.header = platform::WaveBuffer{};
  capture.header.data = buffer;
  capture.header.bufferLength = kCaptureBufferBytes;
  platform::waveInPrepareHeader(capture.device, &capture.header, sizeof capture.header);
  int32_t result = QUENBAR_GSM_OK;
  if (platform::waveInAddBuffer(capture.device, &capture.header, sizeof capture.header) !=
      platform::kWaveInOk) {
    result = QUENBAR_GSM_QUEUE_FAILED;
  } else if (platform::waveInStart(capture.device) != platform::kWaveInOk) {
    result = QUENBAR_GSM_START_FAILED;
  }
  if (result != QUENBAR_GSM_OK) stopCapture(capture);
  return result;
}

void stopCapture(CaptureDevice& capture) {
  // A null device has never opened or is already closed, so repeated calls are harmless.
  if (capture.device == nullptr) return;
  // A reset rather than a stop: it hands the buffer back even when nothing was captured into it
  // yet, so that the header can be unprepared before the device goes.
  platform::waveInReset(capture.device);
  platform::waveInUnprepareHeader(capture.device, &capture.header, sizeof capture.header);
  platform::waveInClose(capture.device);
  capture.device = nullptr;
}

// Runs on the capture thread; it returns true only for a data message that arrives before a stop
// request and carries a full buffer.
bool takeFilledBuffer(CaptureDevice& capture, const std::atomic<int32_t>& stopRequested,
                      platform::WaveInHandle device, uint32_t message, uintptr_t param1,
                      const char* buffer, void* copy) {
  if (message != platform::kWaveInData) return false;
  // After a stop request, the buffer that the reset hands back is neither copied nor queued again,
  // so it can be unprepared.
  if (stopRequested.load(std::memory_order_acquire) != 0) return false;
  // Only a full buffer is audio to keep; one cut short comes back only when capture stops.
  const auto* handedBack = reinterpret_cast<const platform::WaveBuffer*>(param1);
  if (handedBack->bytesRecorded != handedBack->bufferLength) return false;
  // The copy comes before the requeue, because once the buffer is queued again the device writes
  // into `buffer`.
  std::memcpy(copy, buffer, kCaptureBufferBytes);
  capture.header.bytesRecorded = 0;
  platform::waveInAddBuffer(device, &capture.header, sizeof capture.header);
  return true;
}

// Builds the 44-byte PCM header with riffSize = dataBytes + 36; one half-second buffer (8000
// bytes) gives dataSize 8000 and riffSize 8036.
PcmWaveHeader finishedPcmWaveHeader(uint32_t dataBytes) {
  PcmWaveHeader h{};
  std::memcpy(h.riffTag, "RIFF", 4);
  h.riffSize = dataBytes + 36;
  std::memcpy(h.waveTag, "WAVE", 4);
  std::memcpy(h.formatTag4, "fmt ", 4);
  h.formatChunkSize = 16;
  h.formatTag = 1;
  h.channelCount = 1;
  h.sampleRate = 8000;
  h.byteRate = 16000;
  h.blockAlign = 2;
  h.bitsPerSample = 16;
  std::memcpy(h.dataTag, "data", 4);
  h.dataSize = dataBytes;
  return h;
}

// Each put helper returns the position just past what it wrote, so `bytes` must have room for all
// 44 bytes.
void serializePcmWaveHeader(const PcmWaveHeader& h, uint8_t* bytes) {
  uint8_t* p = putTag(bytes, h.riffTag);
  p = put32(p, h.riffSize);
  p = putTag(p, h.waveTag);
  p = putTag(p, h.formatTag4);
  p = put32(p, h.formatChunkSize);
  p = put16(p, h.formatTag);
  p = put16(p, h.channelCount);
  p = put32(p, h.sampleRate);
  p = put32(p, h.byteRate);
  p = put16(p, h.blockAlign);
  p = put16(p, h.bitsPerSample);
  p = putTag(p, h.dataTag);
  put32(p, h.dataSize);
}

}  // namespace gsmwav
