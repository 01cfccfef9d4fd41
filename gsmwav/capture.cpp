#include <cstring>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/recorder.h"

namespace gsmwav {
namespace {

constexpr platform::WaveFormat kCaptureFormat = {
    platform::kWaveFormatPcm, 1, kCaptureRate, kCaptureRate * 2, 2, 16, 0};

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
  return p + 4;
}

uint8_t* putTag(uint8_t* p, const char* tag) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

}  // namespace

int32_t startCapture(CaptureDevice& capture, char* buffer, platform::WaveInCallback callback) {
  capture.device = nullptr;
  if (platform::waveInOpen(&capture.device, platform::kWaveInAnyDevice, &kCaptureFormat, callback, 0,
                           platform::kWaveInCallbackFunction) != platform::kWaveInOk) {
    capture.device = nullptr;
    return QUENBAR_GSM_DEVICE_UNAVAILABLE;
  }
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
  if (capture.device == nullptr) return;
  // A reset rather than a stop: it hands the buffer back even when nothing was captured into it
  // yet, so that the header can be unprepared before the device goes.
  platform::waveInReset(capture.device);
  platform::waveInUnprepareHeader(capture.device, &capture.header, sizeof capture.header);
  platform::waveInClose(capture.device);
  capture.device = nullptr;
}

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
