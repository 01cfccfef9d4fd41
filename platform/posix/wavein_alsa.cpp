// SPDX-License-Identifier: MIT OR Apache-2.0
// Wave input over ALSA. One capture thread per open device reads the PCM a period at a time into
// a buffer of its own and copies what it read into the buffer at the head of the queue, handing
// full buffers to the callback. The device's state is guarded by one mutex; ALSA calls after the
// open are made either by the capture thread, or by a control call while the capture thread is
// known to be outside ALSA (`inAlsa` false), so the PCM handle is never used by two threads at
// once.
//
// No call waits on the sound source. The PCM is opened and read in non-blocking mode: the capture
// thread waits for input in poll() with a timeout, beside an eventfd that the control calls use
// to wake it. Stop and Reset hand the buffers back at once (the capture thread never writes into
// them during a read) and leave the PCM to the capture thread when it is inside ALSA. Some ALSA
// plugins still block inside a read (the file plugin reading a pipe, say): Close waits half a
// second for such a read, then leaves the device to the capture thread, which closes the PCM and
// frees the device when the read ends, and calls the callback no more. An open that does not come
// back (a plugin opening a pipe nobody writes) is given up on the same way, after five seconds.
#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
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
  char* chunk = nullptr;           // what one read fills: the capture thread's alone
  struct pollfd* pollFds = nullptr;  // the PCM's descriptors, then the wake-up eventfd
  int pcmPollCount = 0;
  int wake = -1;                     // eventfd

  std::mutex mutex;
  std::condition_variable changed;
  WaveBuffer* queueHead = nullptr;  // being filled
  WaveBuffer* queueTail = nullptr;
  WaveBuffer* doneHead = nullptr;  // handed back, waiting for the callback
  WaveBuffer* doneTail = nullptr;
  bool running = false;
  bool closing = false;
  bool inAlsa = false;       // the capture thread is inside an ALSA call
  bool gone = false;         // the PCM failed beyond recovery
  bool dropPending = false;  // a stop came while the capture thread was inside ALSA
  bool threadEnded = false;
  uint64_t halts = 0;        // stops and resets so far: a read that spans one is dropped
  bool abandoned = false;  // Close gave up waiting for a read; the capture thread finishes up
  int holders = 1;         // who frees the device: the last of Close and an abandoned thread

  std::thread captureThread;
  std::thread::id captureId;
};

namespace {

// How long Close waits for a read that the device does not end, and an open for the device.
constexpr auto kReadGrace = std::chrono::milliseconds(500);
constexpr auto kOpenGrace = std::chrono::seconds(5);
// The longest the capture thread sleeps in poll() between looks at its state.
constexpr int kPollMillis = 100;
constexpr int kMostPollFds = 16;

thread_local char lastOpenError[256];

void setOpenError(const char* what, int err) {
  std::snprintf(lastOpenError, sizeof lastOpenError, "%s: %s", what, snd_strerror(err));
}

bool onCaptureThread(WaveInDevice* d) { return std::this_thread::get_id() == d->captureId; }

void wakeCaptureThread(WaveInDevice* d) {
  const uint64_t one = 1;
  ssize_t ignored = write(d->wake, &one, sizeof one);
  (void)ignored;
  d->changed.notify_all();
}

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

WaveBuffer* popDone(WaveInDevice* d) {
  WaveBuffer* b = d->doneHead;
  d->doneHead = b->next;
  if (d->doneHead == nullptr) d->doneTail = nullptr;
  b->next = nullptr;
  return b;
}

// Waits until the capture thread is outside ALSA, so that the caller may use the PCM; false when
// it is still inside after `grace` (a read the device does not end). A call made on the capture
// thread (from the callback) is outside ALSA by construction.
bool waitOutsideAlsa(WaveInDevice* d, std::unique_lock<std::mutex>& lock,
                     std::chrono::milliseconds grace = kReadGrace) {
  if (onCaptureThread(d)) return true;
  return d->changed.wait_for(lock, grace, [d] { return !d->inAlsa; });
}

// Ends capturing at once and hands buffers back: with `all`, every queued buffer, otherwise the
// one being filled when it holds data. The PCM drops what it holds now, or when the capture thread
// leaves ALSA. Called with the lock held.
void haltCapture(WaveInDevice* d, bool all) {
  d->running = false;
  ++d->halts;
  while (d->queueHead != nullptr && (all || d->queueHead->bytesRecorded > 0)) {
    pushDone(d, popQueued(d));
    if (!all) break;
  }
  if (d->inAlsa) {
    d->dropPending = true;
  } else if (!d->gone) {
    snd_pcm_drop(d->pcm);
  }
  wakeCaptureThread(d);
}

void freeDevice(WaveInDevice* d) {
  if (d->wake >= 0) close(d->wake);
  delete[] d->chunk;
  delete[] d->pollFds;
  delete d;
}

// Waits for input for at most kPollMillis, or until a control call wakes the thread. Returns
// true when the PCM may have frames to read (or an error to report).
bool waitForInput(WaveInDevice* d) {
  const int count = d->pcmPollCount;
  struct pollfd* fds = d->pollFds;
  snd_pcm_poll_descriptors(d->pcm, fds, static_cast<unsigned int>(count));
  fds[count].fd = d->wake;
  fds[count].events = POLLIN;
  fds[count].revents = 0;
  if (poll(fds, static_cast<nfds_t>(count + 1), kPollMillis) <= 0) return false;
  if (fds[count].revents != 0) {
    uint64_t value;
    ssize_t ignored = read(d->wake, &value, sizeof value);
    (void)ignored;
  }
  unsigned short events = 0;
  if (snd_pcm_poll_descriptors_revents(d->pcm, fds, static_cast<unsigned int>(count), &events) < 0) {
    return true;  // let the read tell what is wrong
  }
  return (events & (POLLIN | POLLERR | POLLHUP)) != 0;
}

void captureLoop(WaveInDevice* d) {
  std::unique_lock<std::mutex> lock(d->mutex);
  for (;;) {
    if (d->doneHead != nullptr) {
      WaveBuffer* b = popDone(d);
      lock.unlock();
      d->callback(d, kWaveInData, d->instance, reinterpret_cast<uintptr_t>(b), 0);
      lock.lock();
      continue;
    }
    if (d->closing) {
      d->threadEnded = true;
      d->changed.notify_all();
      return;
    }
    if (!d->running || d->gone || d->queueHead == nullptr) {
      d->changed.wait(lock);
      continue;
    }
    d->inAlsa = true;
    lock.unlock();
    const bool ready = waitForInput(d);
    lock.lock();
    // A control call may have come meanwhile (it woke the poll).
    if (!ready || !d->running || d->closing || d->queueHead == nullptr) {
      d->inAlsa = false;
      if (d->dropPending) {
        if (!d->gone) snd_pcm_drop(d->pcm);
        d->dropPending = false;
      }
      d->changed.notify_all();
      continue;
    }
    const WaveBuffer* head = d->queueHead;
    const snd_pcm_uframes_t room = (head->bufferLength - head->bytesRecorded) / d->frameBytes;
    const snd_pcm_uframes_t frames = std::min(room, d->chunkFrames);
    const uint64_t halts = d->halts;
    lock.unlock();
    snd_pcm_sframes_t got = snd_pcm_readi(d->pcm, d->chunk, frames);
    if (got == -EAGAIN) got = 0;
    if (got < 0) {
      // An overrun (the queue ran dry for longer than the ring lasts), a suspend or a signal:
      // recover and read on; what was lost is lost. Anything else means the device is gone.
      int err = snd_pcm_recover(d->pcm, static_cast<int>(got), 1);
      if (err == 0 && snd_pcm_state(d->pcm) == SND_PCM_STATE_PREPARED) err = snd_pcm_start(d->pcm);
      got = err < 0 ? err : 0;
    }
    lock.lock();
    d->inAlsa = false;
    if (d->abandoned) {
      // Close has gone without this thread: nobody else uses the PCM, nor the device after this.
      lock.unlock();
      snd_pcm_close(d->pcm);
      lock.lock();
      const bool last = --d->holders == 0;
      lock.unlock();
      if (last) freeDevice(d);
      return;
    }
    if (got < 0) {
      d->gone = true;
    } else if (got > 0 && d->running && d->halts == halts && d->queueHead != nullptr) {
      // A read that ends after a stop began is dropped: capture ends at the last read that was
      // whole before the stop.
      WaveBuffer* b = d->queueHead;
      const uint32_t bytes = static_cast<uint32_t>(got) * d->frameBytes;
      std::memcpy(b->data + b->bytesRecorded, d->chunk, bytes);
      b->bytesRecorded += bytes;
      if (b->bytesRecorded == b->bufferLength) pushDone(d, popQueued(d));
    }
    if (d->dropPending) {
      if (!d->gone) snd_pcm_drop(d->pcm);
      d->dropPending = false;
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
  // Start threshold 1: a stream prepared again (after an overrun) starts with the next read.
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

// An open of ALSA's default capture PCM on a thread of its own, so that the caller can give up on
// it: non-blocking mode keeps a busy device from making the open wait, but a plugin may still
// block in its own open. An open given up on closes the PCM itself if it ever succeeds.
struct PendingOpen {
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  bool abandoned = false;
  snd_pcm_t* pcm = nullptr;
  int err = 0;
};

int openDefaultCapture(snd_pcm_t** pcm) {
  std::shared_ptr<PendingOpen> pending(new (std::nothrow) PendingOpen);
  if (pending == nullptr) return -ENOMEM;
  try {
    std::thread([pending] {
      snd_pcm_t* opened = nullptr;
      const int err = snd_pcm_open(&opened, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
      std::unique_lock<std::mutex> lock(pending->mutex);
      if (pending->abandoned) {
        lock.unlock();
        if (err == 0) snd_pcm_close(opened);
        return;
      }
      pending->pcm = opened;
      pending->err = err;
      pending->finished = true;
      pending->done.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    return -EAGAIN;
  }
  std::unique_lock<std::mutex> lock(pending->mutex);
  if (!pending->done.wait_for(lock, kOpenGrace, [&] { return pending->finished; })) {
    pending->abandoned = true;
    return -ETIMEDOUT;
  }
  *pcm = pending->pcm;
  return pending->err;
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
  int err = openDefaultCapture(&pcm);
  if (err == -ETIMEDOUT) {
    std::snprintf(lastOpenError, sizeof lastOpenError,
                  "ALSA's default capture device did not answer within %d seconds",
                  static_cast<int>(kOpenGrace.count()));
    return kWaveInBadDeviceId;
  }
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
  const int pcmPollCount = snd_pcm_poll_descriptors_count(pcm);
  if (pcmPollCount <= 0 || pcmPollCount > kMostPollFds) {
    snd_pcm_close(pcm);
    std::snprintf(lastOpenError, sizeof lastOpenError, "the device cannot be waited on");
    return kWaveInError;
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
  d->pcmPollCount = pcmPollCount;
  d->chunk = new (std::nothrow) char[period * format->blockAlign];
  d->pollFds = new (std::nothrow) struct pollfd[pcmPollCount + 1];
  d->wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (d->chunk == nullptr || d->pollFds == nullptr || d->wake < 0) {
    snd_pcm_close(pcm);
    freeDevice(d);
    return kWaveInNoMemory;
  }
  try {
    // The id is set under the lock before the thread can look at anything.
    std::lock_guard<std::mutex> guard(d->mutex);
    d->captureThread = std::thread(captureLoop, d);
    d->captureId = d->captureThread.get_id();
  } catch (const std::system_error&) {
    snd_pcm_close(pcm);
    freeDevice(d);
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
  // A stopped device is asked whether it is still there (a USB microphone may have been
  // unplugged); a running one tells by failing its reads. One held in a read cannot be asked.
  if (!device->running && waitOutsideAlsa(device, lock) && !device->gone &&
      snd_pcm_state(device->pcm) == SND_PCM_STATE_DISCONNECTED) {
    device->gone = true;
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
  // After a stop, a read may still be under way; a device that does not end it fails the start.
  if (!waitOutsideAlsa(device, lock)) return kWaveInError;
  if (device->gone) return kWaveInDeviceGone;
  if (device->dropPending) {
    snd_pcm_drop(device->pcm);
    device->dropPending = false;
  }
  snd_pcm_state_t state = snd_pcm_state(device->pcm);
  if (state == SND_PCM_STATE_DISCONNECTED) {
    device->gone = true;
    return kWaveInDeviceGone;
  }
  if (state != SND_PCM_STATE_PREPARED && snd_pcm_prepare(device->pcm) < 0) return kWaveInError;
  if (snd_pcm_start(device->pcm) < 0) return kWaveInError;
  device->running = true;
  wakeCaptureThread(device);
  return kWaveInOk;
}

uint32_t waveInStop(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  if (device->running) haltCapture(device, false);
  return kWaveInOk;
}

uint32_t waveInReset(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  haltCapture(device, true);
  return kWaveInOk;
}

uint32_t waveInClose(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (onCaptureThread(device)) return kWaveInError;
  std::unique_lock<std::mutex> lock(device->mutex);
  if (device->closing) return kWaveInInvalidHandle;
  haltCapture(device, true);
  device->closing = true;
  // The capture thread hands back what is left and ends. A callback in progress is waited for;
  // a read that the device does not end, only for a while.
  const auto deadline = std::chrono::steady_clock::now() + kReadGrace;
  while (!device->threadEnded &&
         !(device->inAlsa && std::chrono::steady_clock::now() >= deadline)) {
    device->changed.wait_until(lock, std::max(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(10)));
  }
  const WaveInCallback callback = device->callback;
  const uintptr_t instance = device->instance;
  if (device->threadEnded) {
    lock.unlock();
    device->captureThread.join();
    snd_pcm_close(device->pcm);
    callback(device, kWaveInClosed, instance, 0, 0);
    freeDevice(device);
    return kWaveInOk;
  }
  // The capture thread is held in a read: it is left to close the PCM when the read ends, and
  // calls nothing. The buffers it did not hand back are handed back here, on this thread.
  device->captureThread.detach();
  device->abandoned = true;
  device->holders = 2;
  WaveBuffer* handedBack = device->doneHead;
  device->doneHead = device->doneTail = nullptr;
  lock.unlock();
  while (handedBack != nullptr) {
    WaveBuffer* b = handedBack;
    handedBack = b->next;
    b->next = nullptr;
    callback(device, kWaveInData, instance, reinterpret_cast<uintptr_t>(b), 0);
  }
  callback(device, kWaveInClosed, instance, 0, 0);
  lock.lock();
  const bool last = --device->holders == 0;
  lock.unlock();
  if (last) freeDevice(device);
  return kWaveInOk;
}

const char* waveInLastOpenError() { return lastOpenError; }

namespace {
void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}
}  // namespace

void waveInQuietSystemMessages() { snd_lib_error_set_handler(ignoreAlsaMessage); }

}  // namespace platform
