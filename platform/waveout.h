// SPDX-License-Identifier: MIT OR Apache-2.0
// Waveform-audio output: 16-bit samples played on the system's default playback device (ALSA's
// "default" PCM on Linux, so that the user's own ALSA configuration chooses the output).
// Linux only for now; the Windows builds leave playback out.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

struct WaveOutDevice;

// Opens the default playback device for interleaved 16-bit samples at `rate` Hz with `channels`
// channels (ALSA converts what the device cannot take). Null with the system's reason in
// `error` when there is no such device or it refuses the format.
WaveOutDevice* waveOutOpen(int rate, int channels, std::string& error);

// Plays `frames` frames: returns once they are all queued, waiting while the device's buffer
// is full. Returns the frames queued, which is fewer than `frames` only when a signal came (the
// caller's interrupt), or -1 with a message when the device failed (unplugged, say).
long waveOutWrite(WaveOutDevice* device, const int16_t* pcm, long frames, std::string& error);

// Closes the device. With `drain`, first lets everything queued play out (the end of the last
// file); without, stops at once and drops what is queued (Ctrl-C).
void waveOutClose(WaveOutDevice* device, bool drain);

// Frames queued but not yet played (to show the position that is heard); 0 when unknown.
long waveOutDelay(WaveOutDevice* device);

// Keeps ALSA's own messages off standard error (the callers say what went wrong).
void waveOutQuietSystemMessages();

}  // namespace platform
