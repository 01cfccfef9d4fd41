// Wave input over ALSA. One capture thread per open device reads the PCM a period at a time into
// the buffer at the head of the queue and hands full buffers to the callback. The device's state
// is guarded by one mutex; ALSA calls after the open are made either by the capture thread, or by
// a control call while the capture thread is known to be outside ALSA (`inAlsa` false), so the
// PCM handle is never used by two threads at once. A stop or reset that finds a read in progress
// does not wait for it: the capture thread finishes the halt when its read ends.
#include <alsa/asoundlib.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/wavein.h"

namespace platform {

struct WaveInDevice {
  snd_pcm_t* pcm = nullptr;
  WaveInCallback callback = nullptr;
  uintptr_t instance = 0;
  uint32_t frameBytes = 0;
  snd_pcm_uframes_t chunkFrames = 0;

  std::mutex mutex;
  std::condition_variable changed;
  WaveBuffer* queueHead = nullptr;  // being filled
  WaveBuffer* queueTail = nullptr;
  WaveBuffer* doneHead = nullptr;  // handed back, waiting for the callback
  WaveBuffer* doneTail = nullptr;
  bool running = false;
  bool closing = false;
  bool inAlsa = false;  // the capture thread is inside snd_pcm_readi
  bool gone = false;    // the PCM failed beyond recovery
  int pendingHalt = 0;  // kHalt* left for the capture thread by a stop or reset during a read

  std::thread captureThread;
  std::thread::id captureId;
};

namespace {

constexpr int kHaltNone = 0;
constexpr int kHaltStop = 1;   // hand back the partly filled buffer
constexpr int kHaltReset = 2;  // hand back every buffer

thread_local char lastOpenError[256];

void setOpenError(const char* what, int err) {
  std::snprintf(lastOpenError, sizeof lastOpenError, "%s: %s", what, snd_strerror(err));
}

bool onCaptureThread(WaveInDevice* d) { return std::this_thread::get_id() == d->captureId; }

void pushDone(WaveInDevice* d, WaveBuffer* b) {
  b->flags = (b->flags & ~kWaveBufferQueued) | kWaveBufferDone;
  b->next = nullptr;
  if (d->doneTail != nullptr) {
    d->doneTail->next = b;
  } else {
    d->doneHead = b;
  }
  d->doneTail = b;
}

WaveBuffer* popQueued(WaveInDevice* d) {
  WaveBuffer* b = d->queueHead;
  d->queueHead = b->next;
  if (d->queueHead == nullptr) d->queueTail = nullptr;
  return b;
}

// Waits until the capture thread is outside ALSA, so that the caller may use the PCM. A call made
// on the capture thread (from the callback) is outside ALSA by construction.
void waitOutsideAlsa(WaveInDevice* d, std::unique_lock<std::mutex>& lock) {
  if (onCaptureThread(d)) return;
  d->changed.wait(lock, [d] { return !d->inAlsa; });
}

// The PCM drops what it holds, and the buffers being filled are handed back: with kHaltStop the
// head one when it holds data, with kHaltReset all. Called with the capture thread outside ALSA.
void finishHalt(WaveInDevice* d, int halt) {
  if (!d->gone) snd_pcm_drop(d->pcm);
  while (d->queueHead != nullptr && (halt == kHaltReset || d->queueHead->bytesRecorded > 0)) {
    pushDone(d, popQueued(d));
    if (halt != kHaltReset) break;
  }
  d->changed.notify_all();
}

// Ends capturing at once; a read in progress is left to finish the halt when it ends.
void haltCapture(WaveInDevice* d, int halt) {
  d->running = false;
  if (d->inAlsa) {
    d->pendingHalt = std::max(d->pendingHalt, halt);
  } else {
    finishHalt(d, halt);
  }
}

void captureLoop(WaveInDevice* d) {
  std::unique_lock<std::mutex> lock(d->mutex);
  for (;;) {
    if (d->doneHead != nullptr) {
      WaveBuffer* b = d->doneHead;
      d->doneHead = b->next;
      if (d->doneHead == nullptr) d->doneTail = nullptr;
      b->next = nullptr;
      lock.unlock();
      d->callback(d, kWaveInData, d->instance, reinterpret_cast<uintptr_t>(b), 0);
      lock.lock();
      continue;
    }
    if (d->closing) return;
    if (!d->running || d->gone || d->queueHead == nullptr) {
      d->changed.wait(lock);
      continue;
    }
    // Control calls leave the head buffer alone while inAlsa is set.
    WaveBuffer* b = d->queueHead;
    snd_pcm_uframes_t room = (b->bufferLength - b->bytesRecorded) / d->frameBytes;
    snd_pcm_uframes_t frames = std::min(room, d->chunkFrames);
    char* into = b->data + b->bytesRecorded;
    d->inAlsa = true;
    lock.unlock();
    snd_pcm_sframes_t got = snd_pcm_readi(d->pcm, into, frames);
    if (got < 0) {
      // An overrun (the queue ran dry for longer than the ring lasts), a suspend or a signal:
      // recover and read on; what was lost is lost. Anything else means the device is gone.
      int err = snd_pcm_recover(d->pcm, static_cast<int>(got), 1);
      got = err < 0 ? err : 0;
    }
    lock.lock();
    d->inAlsa = false;
    if (got < 0) {
      d->gone = true;
    } else if (d->running) {
      // A read that ends after a stop began is dropped: capture ends at the last read that was
      // whole before the stop.
      b->bytesRecorded += static_cast<uint32_t>(got) * d->frameBytes;
      if (b->bytesRecorded == b->bufferLength) pushDone(d, popQueued(d));
    }
    if (d->pendingHalt != kHaltNone) {
      finishHalt(d, d->pendingHalt);
      d->pendingHalt = kHaltNone;
    }
    d->changed.notify_all();
  }
}

bool validHeader(const WaveBuffer* buffer, uint32_t headerSize) {
  return buffer != nullptr && headerSize == sizeof(WaveBuffer);
}

uint32_t configure(snd_pcm_t* pcm, const WaveFormat& format, snd_pcm_uframes_t* period) {
  snd_pcm_hw_params_t* hw;
  snd_pcm_hw_params_alloca(&hw);
  int err = snd_pcm_hw_params_any(pcm, hw);
  if (err < 0) {
    setOpenError("cannot read the device's capabilities", err);
    return kWaveInError;
  }
  snd_pcm_format_t sampleFormat = format.bitsPerSample == 16 ? SND_PCM_FORMAT_S16_LE : SND_PCM_FORMAT_U8;
  if ((err = snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED)) < 0 ||
      (err = snd_pcm_hw_params_set_format(pcm, hw, sampleFormat)) < 0 ||
      (err = snd_pcm_hw_params_set_channels(pcm, hw, format.channelCount)) < 0 ||
      (err = snd_pcm_hw_params_set_rate(pcm, hw, format.sampleRate, 0)) < 0) {
    char what[128];
    std::snprintf(what, sizeof what, "the device refuses %u-bit PCM, %u channel(s), %u Hz",
                  format.bitsPerSample, format.channelCount, format.sampleRate);
    setOpenError(what, err);
    return kWaveInBadFormat;
  }
  // Periods of about 50 ms keep a stop prompt; a ring of about a second rides out a slow callback.
  unsigned int periodTime = 50000;
  unsigned int bufferTime = 1000000;
  snd_pcm_hw_params_set_period_time_near(pcm, hw, &periodTime, nullptr);
  snd_pcm_hw_params_set_buffer_time_near(pcm, hw, &bufferTime, nullptr);
  if ((err = snd_pcm_hw_params(pcm, hw)) < 0) {
    setOpenError("cannot set up the device", err);
    return kWaveInBadFormat;
  }
  snd_pcm_uframes_t periodFrames = 0;
  if (snd_pcm_hw_params_get_period_size(hw, &periodFrames, nullptr) < 0 || periodFrames == 0) {
    periodFrames = std::max(1u, format.sampleRate / 20);
  }
  *period = periodFrames;

  snd_pcm_sw_params_t* sw;
  snd_pcm_sw_params_alloca(&sw);
  // Start threshold 1: after an overrun is recovered, the next read starts capture again.
  if ((err = snd_pcm_sw_params_current(pcm, sw)) < 0 ||
      (err = snd_pcm_sw_params_set_start_threshold(pcm, sw, 1)) < 0 ||
      (err = snd_pcm_sw_params(pcm, sw)) < 0) {
    setOpenError("cannot set up the device", err);
    return kWaveInError;
  }
  return kWaveInOk;
}

bool formatSupported(const WaveFormat& f) {
  if (f.formatTag != kWaveFormatPcm || f.extraFormatSize != 0) return false;
  if (f.bitsPerSample != 8 && f.bitsPerSample != 16) return false;
  if (f.channelCount == 0 || f.sampleRate == 0) return false;
  uint32_t align = f.channelCount * (f.bitsPerSample / 8u);
  return f.blockAlign == align && f.byteRate == f.sampleRate * align;
}

}  // namespace

uint32_t waveInOpen(WaveInHandle* device, int32_t deviceId, const WaveFormat* format,
                    WaveInCallback callback, uintptr_t instance, uint32_t flags) {
  lastOpenError[0] = '\0';
  if (device == nullptr || format == nullptr || callback == nullptr) return kWaveInInvalidParameter;
  *device = nullptr;
  if (flags != kWaveInCallbackFunction) return kWaveInInvalidFlag;
  if (deviceId != kWaveInAnyDevice && deviceId != 0) return kWaveInBadDeviceId;
  if (!formatSupported(*format)) {
    std::snprintf(lastOpenError, sizeof lastOpenError, "only 8- and 16-bit PCM can be captured");
    return kWaveInBadFormat;
  }

  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, 0);
  if (err < 0) {
    setOpenError("cannot open ALSA's default capture device", err);
    return kWaveInBadDeviceId;
  }
  snd_pcm_uframes_t period = 0;
  uint32_t result = configure(pcm, *format, &period);
  if (result != kWaveInOk) {
    snd_pcm_close(pcm);
    return result;
  }

  WaveInDevice* d = new (std::nothrow) WaveInDevice;
  if (d == nullptr) {
    snd_pcm_close(pcm);
    return kWaveInNoMemory;
  }
  d->pcm = pcm;
  d->callback = callback;
  d->instance = instance;
  d->frameBytes = format->blockAlign;
  d->chunkFrames = period;
  try {
    // The id is set under the lock before the thread can look at anything.
    std::lock_guard<std::mutex> guard(d->mutex);
    d->captureThread = std::thread(captureLoop, d);
    d->captureId = d->captureThread.get_id();
  } catch (const std::system_error&) {
    snd_pcm_close(pcm);
    delete d;
    std::snprintf(lastOpenError, sizeof lastOpenError, "cannot start the capture thread");
    return kWaveInNoMemory;
  }
  *device = d;
  callback(d, kWaveInOpened, instance, 0, 0);
  return kWaveInOk;
}

uint32_t waveInPrepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (!validHeader(buffer, headerSize) || buffer->data == nullptr) return kWaveInInvalidParameter;
  std::lock_guard<std::mutex> guard(device->mutex);
  if (buffer->flags & kWaveBufferQueued) return kWaveInStillQueued;
  buffer->flags |= kWaveBufferPrepared;
  return kWaveInOk;
}

uint32_t waveInUnprepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (!validHeader(buffer, headerSize)) return kWaveInInvalidParameter;
  std::lock_guard<std::mutex> guard(device->mutex);
  if (buffer->flags & kWaveBufferQueued) return kWaveInStillQueued;
  buffer->flags &= ~kWaveBufferPrepared;
  return kWaveInOk;
}

uint32_t waveInAddBuffer(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (!validHeader(buffer, headerSize) || buffer->data == nullptr || buffer->bufferLength == 0 ||
      buffer->bufferLength % device->frameBytes != 0) {
    return kWaveInInvalidParameter;
  }
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  if (!(buffer->flags & kWaveBufferPrepared)) return kWaveInUnprepared;
  if (buffer->flags & kWaveBufferQueued) return kWaveInStillQueued;
  if (!device->running) {
    // A stopped device is asked whether it is still there (a USB microphone may have been
    // unplugged); a running one tells by failing its reads.
    waitOutsideAlsa(device, lock);
    if (!device->gone && snd_pcm_state(device->pcm) == SND_PCM_STATE_DISCONNECTED) device->gone = true;
  }
  if (device->gone) return kWaveInDeviceGone;
  buffer->bytesRecorded = 0;
  buffer->flags = (buffer->flags & ~kWaveBufferDone) | kWaveBufferQueued;
  buffer->next = nullptr;
  if (device->queueTail != nullptr) {
    device->queueTail->next = buffer;
  } else {
    device->queueHead = buffer;
  }
  device->queueTail = buffer;
  device->changed.notify_all();
  return kWaveInOk;
}

uint32_t waveInStart(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  if (device->running) return kWaveInOk;
  waitOutsideAlsa(device, lock);
  if (device->gone) return kWaveInDeviceGone;
  snd_pcm_state_t state = snd_pcm_state(device->pcm);
  if (state == SND_PCM_STATE_DISCONNECTED) {
    device->gone = true;
    return kWaveInDeviceGone;
  }
  if (state != SND_PCM_STATE_PREPARED && snd_pcm_prepare(device->pcm) < 0) return kWaveInError;
  if (snd_pcm_start(device->pcm) < 0) return kWaveInError;
  device->running = true;
  device->changed.notify_all();
  return kWaveInOk;
}

uint32_t waveInStop(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  if (device->running) haltCapture(device, kHaltStop);
  return kWaveInOk;
}

uint32_t waveInReset(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  haltCapture(device, kHaltReset);
  return kWaveInOk;
}

uint32_t waveInClose(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (onCaptureThread(device)) return kWaveInError;
  {
    std::unique_lock<std::mutex> lock(device->mutex);
    if (device->closing) return kWaveInInvalidHandle;
    haltCapture(device, kHaltReset);
    device->closing = true;
    device->changed.notify_all();
  }
  // The capture thread hands back what is left and ends; after the join no callback runs.
  device->captureThread.join();
  snd_pcm_close(device->pcm);
  device->callback(device, kWaveInClosed, device->instance, 0, 0);
  delete device;
  return kWaveInOk;
}

const char* waveInLastOpenError() { return lastOpenError; }

namespace {
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void waveInQuietSystemMessages() { snd_lib_error_set_handler(ignoreAlsaMessage); }

}  // namespace platform
