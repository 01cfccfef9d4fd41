// SPDX-License-Identifier: MIT OR Apache-2.0
// Wave input over the system's own waveform-audio service (winmm). The buffer header and the
// capture format are the system's records, field for field, so buffers pass through unchanged;
// what this file adds is the interface's promises that winmm leaves to the caller: the callback
// is a plain C function (winmm calls a stdcall one, which forwards), a close that finds buffers
// queued hands them back first, and after a close no callback runs.
#include <windows.h>
#include <mmsystem.h>

#include <cstddef>
#include <cstdio>
#include <new>

#include "platform/wavein.h"

namespace platform {

struct WaveInDevice {
  HWAVEIN handle;
  WaveInCallback callback;
  uintptr_t instance;
  CRITICAL_SECTION inCallback;  // held while a data callback runs
  HANDLE closed;                // set once the close message has been delivered
};

namespace {

static_assert(sizeof(WaveBuffer) == sizeof(WAVEHDR), "the buffer header is the system's");
static_assert(offsetof(WaveBuffer, data) == offsetof(WAVEHDR, lpData), "");
static_assert(offsetof(WaveBuffer, bufferLength) == offsetof(WAVEHDR, dwBufferLength), "");
static_assert(offsetof(WaveBuffer, bytesRecorded) == offsetof(WAVEHDR, dwBytesRecorded), "");
static_assert(offsetof(WaveBuffer, user) == offsetof(WAVEHDR, dwUser), "");
static_assert(offsetof(WaveBuffer, flags) == offsetof(WAVEHDR, dwFlags), "");
static_assert(offsetof(WaveBuffer, loops) == offsetof(WAVEHDR, dwLoops), "");
static_assert(offsetof(WaveBuffer, next) == offsetof(WAVEHDR, lpNext), "");
static_assert(offsetof(WaveBuffer, reserved) == offsetof(WAVEHDR, reserved), "");
static_assert(sizeof(void*) != 4 || sizeof(WAVEHDR) == 32, "32-bit Windows: a 32-byte header");
static_assert(kWaveBufferDone == WHDR_DONE && kWaveBufferPrepared == WHDR_PREPARED &&
                  kWaveBufferQueued == WHDR_INQUEUE, "");
static_assert(kWaveInOpened == WIM_OPEN && kWaveInClosed == WIM_CLOSE && kWaveInData == WIM_DATA,
              "");
static_assert(kWaveInCallbackFunction == CALLBACK_FUNCTION, "");
static_assert(kWaveInBadDeviceId == MMSYSERR_BADDEVICEID && kWaveInInvalidHandle == MMSYSERR_INVALHANDLE &&
                  kWaveInNoMemory == MMSYSERR_NOMEM && kWaveInInvalidFlag == MMSYSERR_INVALFLAG &&
                  kWaveInInvalidParameter == MMSYSERR_INVALPARAM &&
                  kWaveInBadFormat == WAVERR_BADFORMAT && kWaveInStillQueued == WAVERR_STILLPLAYING &&
                  kWaveInUnprepared == WAVERR_UNPREPARED,
              "the results are the system's");

thread_local WaveInDevice* callbackOf = nullptr;  // the device whose callback this thread runs
thread_local char lastOpenError[256];

WAVEHDR* systemHeader(WaveBuffer* buffer) { return reinterpret_cast<WAVEHDR*>(buffer); }

// winmm takes any header at least as large as its own; a header of another layout is refused
// here, as on every system.
bool isHeaderSize(uint32_t headerSize) { return headerSize == sizeof(WAVEHDR); }

// The system's results where the interface has them; what it has no name for is a device error.
uint32_t result(MMRESULT r) {
  switch (r) {
    case MMSYSERR_NOERROR:
    case MMSYSERR_BADDEVICEID:
    case MMSYSERR_INVALHANDLE:
    case MMSYSERR_NOMEM:
    case MMSYSERR_INVALFLAG:
    case MMSYSERR_INVALPARAM:
    case WAVERR_BADFORMAT:
    case WAVERR_STILLPLAYING:
    case WAVERR_UNPREPARED:
      return r;
    case MMSYSERR_NODRIVER:
    case MMSYSERR_ALLOCATED:
    case MMSYSERR_NOTENABLED:
      return kWaveInBadDeviceId;
    default:
      return kWaveInError;
  }
}

void CALLBACK forward(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2) {
  auto* d = reinterpret_cast<WaveInDevice*>(instance);
  if (message == WIM_DATA) EnterCriticalSection(&d->inCallback);
  callbackOf = d;
  d->callback(d, message, d->instance, param1, param2);
  callbackOf = nullptr;
  if (message == WIM_DATA) LeaveCriticalSection(&d->inCallback);
  // The closer frees the device once this is set: nothing of it is touched afterwards.
  if (message == WIM_CLOSE) SetEvent(d->closed);
}

void release(WaveInDevice* d) {
  CloseHandle(d->closed);
  DeleteCriticalSection(&d->inCallback);
  delete d;
}

}  // namespace

uint32_t waveInOpen(WaveInHandle* device, int32_t deviceId, const WaveFormat* format,
                    WaveInCallback callback, uintptr_t instance, uint32_t flags) {
  lastOpenError[0] = '\0';
  if (device == nullptr || format == nullptr || callback == nullptr) return kWaveInInvalidParameter;
  *device = nullptr;
  if (flags != kWaveInCallbackFunction) return kWaveInInvalidFlag;
  if (deviceId < kWaveInAnyDevice) return kWaveInBadDeviceId;

  WaveInDevice* d = new (std::nothrow) WaveInDevice;
  if (d == nullptr) return kWaveInNoMemory;
  d->handle = nullptr;
  d->callback = callback;
  d->instance = instance;
  d->closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (d->closed == nullptr) {
    delete d;
    return kWaveInNoMemory;
  }
  InitializeCriticalSection(&d->inCallback);

  WAVEFORMATEX wfx;
  wfx.wFormatTag = format->formatTag;
  wfx.nChannels = format->channelCount;
  wfx.nSamplesPerSec = format->sampleRate;
  wfx.nAvgBytesPerSec = format->byteRate;
  wfx.nBlockAlign = format->blockAlign;
  wfx.wBitsPerSample = format->bitsPerSample;
  wfx.cbSize = format->extraFormatSize;
  // Identifier -1 is the system's wave mapper, which picks a device able to record the format.
  const UINT id = deviceId == kWaveInAnyDevice ? WAVE_MAPPER : static_cast<UINT>(deviceId);
  MMRESULT r = ::waveInOpen(&d->handle, id, &wfx, reinterpret_cast<DWORD_PTR>(forward),
                            reinterpret_cast<DWORD_PTR>(d), CALLBACK_FUNCTION);
  if (r != MMSYSERR_NOERROR) {
    char text[MAXERRORLENGTH] = "";
    waveInGetErrorTextA(r, text, sizeof text);
    std::snprintf(lastOpenError, sizeof lastOpenError, "cannot open the wave input (%u): %s",
                  static_cast<unsigned>(r), text);
    release(d);
    return result(r);
  }
  *device = d;
  return kWaveInOk;
}

uint32_t waveInPrepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (buffer == nullptr || !isHeaderSize(headerSize)) return kWaveInInvalidParameter;
  return result(::waveInPrepareHeader(device->handle, systemHeader(buffer), headerSize));
}

uint32_t waveInUnprepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (buffer == nullptr || !isHeaderSize(headerSize)) return kWaveInInvalidParameter;
  return result(::waveInUnprepareHeader(device->handle, systemHeader(buffer), headerSize));
}

uint32_t waveInAddBuffer(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (buffer == nullptr || !isHeaderSize(headerSize)) return kWaveInInvalidParameter;
  return result(::waveInAddBuffer(device->handle, systemHeader(buffer), headerSize));
}

uint32_t waveInStart(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  return result(::waveInStart(device->handle));
}

uint32_t waveInStop(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  return result(::waveInStop(device->handle));
}

uint32_t waveInReset(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  return result(::waveInReset(device->handle));
}

uint32_t waveInClose(WaveInHandle device) {
  if (device == nullptr) return kWaveInInvalidHandle;
  if (callbackOf == device) return kWaveInError;  // it would wait for itself
  // The system refuses to close a device that still holds buffers: they are handed back first.
  ::waveInReset(device->handle);
  MMRESULT r = ::waveInClose(device->handle);
  if (r != MMSYSERR_NOERROR) return result(r);
  // The close message may come from the system's own thread; a data callback still running
  // (one the system began before the close) ends before the device is freed.
  WaitForSingleObject(device->closed, INFINITE);
  EnterCriticalSection(&device->inCallback);
  LeaveCriticalSection(&device->inCallback);
  release(device);
  return kWaveInOk;
}

const char* waveInLastOpenError() { return lastOpenError; }

// The system's wave input prints nothing of its own.
void waveInQuietSystemMessages() {}

}  // namespace platform
