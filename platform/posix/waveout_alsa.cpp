// SPDX-License-Identifier: MIT OR Apache-2.0
// Playback through ALSA's "default" PCM, blocking writes of interleaved 16-bit samples.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "platform/waveout.h"

namespace platform {

struct WaveOutDevice {
  snd_pcm_t* pcm;
  int channels;
};

namespace {

void ignoreAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// Half a second of buffer: enough to ride out a busy machine, short enough that a drop is heard
// at once.
constexpr unsigned kLatencyMicros = 500000;

}  // namespace

WaveOutDevice* waveOutOpen(int rate, int channels, std::string& error) {
  snd_pcm_t* pcm = nullptr;
  int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_PLAYBACK, 0);
  if (err < 0) {
    error = snd_strerror(err);
    return nullptr;
  }
  err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_S16_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                           static_cast<unsigned>(channels), static_cast<unsigned>(rate),
                           1 /* let ALSA resample */, kLatencyMicros);
  if (err < 0) {
    error = std::string("the device takes no 16-bit ") + std::to_string(rate) + " Hz audio: " +
            snd_strerror(err);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return new WaveOutDevice{pcm, channels};
}

long waveOutWrite(WaveOutDevice* d, const int16_t* pcm, long frames, std::string& error) {
  long done = 0;
  while (done < frames) {
    const snd_pcm_sframes_t n =
        snd_pcm_writei(d->pcm, pcm + static_cast<size_t>(done) * d->channels,
                       static_cast<snd_pcm_uframes_t>(frames - done));
    if (n >= 0) {
      done += n;
      continue;
    }
    if (n == -EINTR) return done;  // a signal: the caller looks at why
    // An underrun (the machine was busy) or a suspend: recover and go on, as players do.
    const int err = snd_pcm_recover(d->pcm, static_cast<int>(n), 1);
    if (err < 0) {
      error = snd_strerror(err);
      return -1;
    }
  }
  return done;
}

void waveOutClose(WaveOutDevice* d, bool drain) {
  if (d == nullptr) return;
  if (drain) {
    snd_pcm_drain(d->pcm);
  } else {
    snd_pcm_drop(d->pcm);
  }
  snd_pcm_close(d->pcm);
  delete d;
}

long waveOutDelay(WaveOutDevice* d) {
  snd_pcm_sframes_t delay = 0;
  if (d == nullptr || snd_pcm_delay(d->pcm, &delay) < 0 || delay < 0) return 0;
  return static_cast<long>(delay);
}

void waveOutQuietSystemMessages() { snd_lib_error_set_handler(ignoreAlsaMessage); }

}  // namespace platform
