// SPDX-License-Identifier: MIT OR Apache-2.0
// From an audio input to 16-bit PCM (or floats) at the rate and channel count asked for: the one
// path by which `quenbar decode --rate/--mono` and `quenbar gsm` get their samples.
//
// Mono is the mean of the channels. The rate is changed with libsoxr at the quality of sox's
// default `rate` effect (SOXR_HQ: 20-bit precision, linear phase) and without dither; the
// samples are rounded to 16 bits and clipped. An input already at the rate asked for is not
// resampled, so 16-bit input at that rate comes out unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/audio_input.h"

typedef struct soxr* soxr_t;

namespace cli {

struct PcmConversion {
  AudioInput* input = nullptr;
  int outputRate = 0;
  int outputChannels = 0;
  soxr_t resampler = nullptr;  // null when the rate stays
  std::vector<float> read;     // interleaved input frames
  std::vector<float> mixed;    // after the downmix
  size_t mixedPos = 0;         // frames of `mixed` the resampler has taken
  size_t mixedCount = 0;       // frames in `mixed`
  std::vector<float> output;   // resampled, not yet handed out
  size_t outputPos = 0;        // frames of `output` already handed out
  size_t outputCount = 0;      // frames in `output`
  bool inputEnded = false;
  bool drained = false;        // the resampler gave its last samples
  uint64_t clipped = 0;        // samples clipped to the 16-bit range
  int inputRate = 0;
  std::string error;
};

// Sets up the conversion of `input` (open; it stays owned by the caller) to `rate` Hz (0: the
// input's rate) and one channel when `mono`, else the input's channels. False with a message when
// the resampler cannot be had.
bool startConversion(PcmConversion& conversion, AudioInput& input, int rate, bool mono,
                     std::string& error);

// Fills `pcm` with up to `frames` frames of 16-bit samples, interleaved. Returns the frames
// given, 0 at the end, -1 on an error (the message in conversion.error).
long readConverted(PcmConversion& conversion, int16_t* pcm, long frames);

// The same frames before their rounding to 16 bits: floats, 1.0 full scale, not clipped. A
// conversion is read through one of the two calls, not both.
long readConvertedFloat(PcmConversion& conversion, float* samples, long frames);

// A float sample (1.0 full scale) rounded to 16 bits as readConverted rounds it: to the nearest,
// clipped to the 16-bit range; `clipped` counts the samples that were past it by more than half a
// step.
int16_t pcm16FromFloat(float value, uint64_t& clipped);

// Prepares to give output frame `frame` (per channel, 0 the first) without converting all the
// frames before it, where the input can seek: the input is moved to the first input frame that
// the resampler needs for it, less the resampler's history, at a frame where the input's and the
// output's sample grids meet (a multiple of rate_in / gcd(rate_in, rate_out)), and the resampler
// starts afresh there. Returns the index of the output frame that the next read gives (at most
// `frame`: the caller drops the frames up to it); 0 when the input cannot seek or the frame is
// near the start (nothing moved). -1 on an error (the message in conversion.error).
int64_t seekConversion(PcmConversion& conversion, int64_t frame);

// Releases the resampler.
void endConversion(PcmConversion& conversion);

}  // namespace cli
