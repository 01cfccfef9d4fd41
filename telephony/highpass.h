// SPDX-License-Identifier: MIT OR Apache-2.0
// A steep high-pass for prompts: an eighth-order Butterworth filter (48 dB an octave below the
// corner, flat above it), made by the bilinear transform with the corner prewarped, as four
// second-order sections run in double precision over interleaved channels.
//
// At a corner of 100 Hz it takes 35 dB off at 60 Hz and more below, and less than 0.001 dB at
// 200 Hz and above.
#pragma once

#include <array>
#include <vector>

namespace telephony {

constexpr int kHighpassOrder = 8;

struct Biquad {
  double b0, b1, b2, a1, a2;  // a0 = 1
};

struct Highpass {
  std::array<Biquad, kHighpassOrder / 2> sections{};
  int channels = 0;
  // Per channel and section, the two previous inputs and outputs (direct form I).
  std::vector<double> state;
};

// Designs the filter for `cornerHz` at `rate` Hz over `channels` interleaved channels. False when
// the corner is not between 0 and half the rate.
bool designHighpass(Highpass& filter, double cornerHz, int rate, int channels);

// Filters `frames` interleaved frames in place.
void runHighpass(Highpass& filter, float* samples, long frames);

// The filter's gain at `frequencyHz` as a factor (1 passes, 0 stops), from its coefficients.
double highpassGain(const Highpass& filter, double frequencyHz, int rate);

}  // namespace telephony
