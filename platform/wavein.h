// SPDX-License-Identifier: MIT OR Apache-2.0
// Waveform-audio input: a capture device that fills the buffers it is given, in the order they
// were queued, and hands each one back, full, to a callback function.
//
// The calls mirror the handheld platform's wave-in service: open a device for a format with a
// callback, prepare, queue and unprepare buffer headers, start, stop, reset and close. Every call
// returns 0 on success or one of the kWaveIn* codes. On Linux the device is an ALSA capture PCM
// read by a capture thread of the device's own; the callback runs on that thread for the data
// message, and on the calling thread for the open and close messages (and for the buffers that
// Close hands back from a device whose read stalled). On Windows the calls are winmm's own, and
// the callback runs where winmm calls it.
#pragma once

#include <cstdint>

namespace platform {

struct WaveInDevice;
using WaveInHandle = WaveInDevice*;

// Device identifier that lets the platform choose: ALSA's "default" capture PCM, so that the
// user's ALSA configuration decides which microphone records (on Windows, the wave mapper).
constexpr int32_t kWaveInAnyDevice = -1;

// waveInOpen flag: `callback` is a function.
constexpr uint32_t kWaveInCallbackFunction = 0x30000;

// Messages to the callback. For kWaveInData, param1 is the WaveBuffer* handed back.
constexpr uint32_t kWaveInOpened = 0x3BE;
constexpr uint32_t kWaveInClosed = 0x3BF;
constexpr uint32_t kWaveInData = 0x3C0;

constexpr uint16_t kWaveFormatPcm = 1;

// The capture format, fields in the platform's order.
struct WaveFormat {
  uint16_t formatTag;
  uint16_t channelCount;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t extraFormatSize;
};

// WaveBuffer::flags
constexpr uint32_t kWaveBufferDone = 0x01;      // handed back, filled or cut short
constexpr uint32_t kWaveBufferPrepared = 0x02;  // prepared for the device
constexpr uint32_t kWaveBufferQueued = 0x10;    // owned by the device until handed back

// A buffer header. The caller owns it and the memory it points to; between waveInAddBuffer and
// the callback that hands it back, only the device touches it. Its size is passed with every call
// that takes it, so that a header of another layout is refused.
struct WaveBuffer {
  char* data;
  uint32_t bufferLength;   // bytes; a whole number of frames
  uint32_t bytesRecorded;  // bytes filled when handed back
  uintptr_t user;
  uint32_t flags;
  uint32_t loops;
  WaveBuffer* next;    // owned by the device
  uintptr_t reserved;  // owned by the device
};

using WaveInCallback = void (*)(WaveInHandle device, uint32_t message, uintptr_t instance,
                                uintptr_t param1, uintptr_t param2);

// Results.
constexpr uint32_t kWaveInOk = 0;
constexpr uint32_t kWaveInError = 1;             // the device failed, or the call is not allowed
                                                 // from the callback
constexpr uint32_t kWaveInBadDeviceId = 2;       // no such device, or it cannot be opened
constexpr uint32_t kWaveInInvalidHandle = 5;     // null handle
constexpr uint32_t kWaveInNoMemory = 7;
constexpr uint32_t kWaveInInvalidFlag = 10;      // flags other than kWaveInCallbackFunction
constexpr uint32_t kWaveInInvalidParameter = 11;  // null pointer, wrong header size, bad length
constexpr uint32_t kWaveInBadFormat = 32;        // the device refuses the format
constexpr uint32_t kWaveInStillQueued = 33;      // the buffer is still queued
constexpr uint32_t kWaveInUnprepared = 34;       // the buffer was not prepared
constexpr uint32_t kWaveInDeviceGone = 35;       // the device disappeared (unplugged)

// Opens the capture device for `format` (16-bit or 8-bit PCM, any rate and channel count the
// device takes exactly). The device is open but not started; `callback` gets kWaveInOpened
// before this returns. A device that is busy, or does not answer within five seconds, is
// kWaveInBadDeviceId (waveInLastOpenError says which): the open never waits on the device.
uint32_t waveInOpen(WaveInHandle* device, int32_t deviceId, const WaveFormat* format,
                    WaveInCallback callback, uintptr_t instance, uint32_t flags);

uint32_t waveInPrepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize);
// Fails with kWaveInStillQueued while the device holds the buffer.
uint32_t waveInUnprepareHeader(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize);

// Appends a prepared buffer to the device's queue; bytesRecorded starts again at 0. Allowed from
// the callback (that is how a single buffer is kept in use).
uint32_t waveInAddBuffer(WaveInHandle device, WaveBuffer* buffer, uint32_t headerSize);

// Starts capturing into the queued buffers. Input that arrives while no buffer is queued is kept
// by the device only as long as its own ring buffer lasts. Fails (kWaveInError) when a read
// begun before a stop is still held by the device after half a second.
uint32_t waveInStart(WaveInHandle device);

// Stops capturing, at once. A buffer that was partly filled is handed back (kWaveBufferDone,
// bytesRecorded telling how much); empty buffers stay queued for the next start. A read that is
// in progress (a period at most, unless the device stalls) is not waited for: its samples are
// not kept. The callback gets the buffer handed back as soon as the capture thread is free.
uint32_t waveInStop(WaveInHandle device);

// Stops capturing, as waveInStop, and hands back every queued buffer.
uint32_t waveInReset(WaveInHandle device);

// Stops, hands back every queued buffer, waits until no callback runs, releases the device and
// sends kWaveInClosed. Always releases the device, queued buffers or not; only a call from the
// callback itself is refused (kWaveInError), since it would wait for itself. Comes back within
// about half a second whatever the device does: a read the device does not end (a stalled
// source) is left behind, the buffers are handed back on the calling thread, and no callback
// comes after this returns.
uint32_t waveInClose(WaveInHandle device);

// Why the last waveInOpen on this thread failed, in the device's words, or "" after a success.
const char* waveInLastOpenError();

// Keeps the sound system's own diagnostics (ALSA's lines on standard error) quiet, process-wide:
// for a host that reports failures itself, with waveInLastOpenError.
void waveInQuietSystemMessages();

}  // namespace platform
