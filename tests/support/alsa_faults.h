// SPDX-License-Identifier: MIT OR Apache-2.0
// Faults of a capture device that no configuration of ALSA produces on demand: a device that
// disappears (a USB microphone unplugged) and one that will not start. The test program that
// includes this header, in exactly one of its files, interposes snd_pcm_state and snd_pcm_start:
// the calls go to ALSA as usual until a fault is armed, and an armed fault answers the next call
// in ALSA's own terms, once.
#pragma once

#include <alsa/asoundlib.h>
#include <dlfcn.h>

#include <atomic>
#include <cerrno>

namespace testsupport {

inline std::atomic<bool> alsaDeviceGoneArmed{false};
inline std::atomic<bool> alsaStartFailureArmed{false};

// The next snd_pcm_state answers SND_PCM_STATE_DISCONNECTED.
inline void armAlsaDeviceGone() { alsaDeviceGoneArmed = true; }
// The next snd_pcm_start fails with -ENODEV.
inline void armAlsaStartFailure() { alsaStartFailureArmed = true; }

template <typename F>
F realAlsa(const char* name) {
  static_assert(sizeof(F) == sizeof(void*));
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace testsupport

extern "C" snd_pcm_state_t snd_pcm_state(snd_pcm_t* pcm) {
  if (testsupport::alsaDeviceGoneArmed.exchange(false)) return SND_PCM_STATE_DISCONNECTED;
  static auto real = testsupport::realAlsa<snd_pcm_state_t (*)(snd_pcm_t*)>("snd_pcm_state");
  return real(pcm);
}

extern "C" int snd_pcm_start(snd_pcm_t* pcm) {
  if (testsupport::alsaStartFailureArmed.exchange(false)) return -ENODEV;
  static auto real = testsupport::realAlsa<int (*)(snd_pcm_t*)>("snd_pcm_start");
  return real(pcm);
}
