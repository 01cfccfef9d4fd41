// SPDX-License-Identifier: MIT OR Apache-2.0
#include "telephony/g711.h"

namespace telephony {
namespace {

// u-law, on 14-bit magnitudes (Table 2/G.711, positive half): segment 0 has the output level 0
// for [0, 1) and then intervals of 2 up to 31; segment s (1..7) starts at 2^(s+5) - 33 with
// intervals of 2^(s+1). Adding 33 puts every segment's start on a power of two: segment s then
// covers [2^(s+5), 2^(s+6)), and the step within it is the bits below its top bit but four.
constexpr int kUlawBias = 33;
constexpr int kUlawLargest = 8158;  // the top of the last interval, less one

// A-law, on 12-bit magnitudes (Table 1/G.711, positive half): segments 0 and 1 have intervals
// of 2 over [0, 32) and [32, 64); segment s (2..7) covers [2^(s+4), 2^(s+5)) in intervals of
// 2^s.

}  // namespace

uint8_t ulawFromLinear(int16_t sample) {
  int value = (sample + 2) >> 2;  // 14 bits, rounded
  if (value > 8191) value = 8191;
  int sign = 0;
  int magnitude = value;
  if (value < 0) {
    sign = 0x80;
    magnitude = -value;
  }
  if (magnitude > kUlawLargest) magnitude = kUlawLargest;
  const int biased = magnitude + kUlawBias;
  int segment = 0;
  while ((biased >> (segment + 6)) != 0) ++segment;
  const int step = (biased >> (segment + 1)) & 0x0F;
  return static_cast<uint8_t>(~(sign | segment << 4 | step));
}

uint8_t alawFromLinear(int16_t sample) {
  int value = (sample + 4) >> 3;  // 13 bits, rounded
  if (value > 4095) value = 4095;
  int sign = 0x80;  // set for positive values in A-law
  int magnitude = value;
  if (value < 0) {
    sign = 0;
    magnitude = -1 - value;
  }
  int segment = 0;
  int step;
  if (magnitude < 32) {
    step = magnitude >> 1;
  } else {
    segment = 1;
    while ((magnitude >> (segment + 5)) != 0) ++segment;
    step = (magnitude >> segment) & 0x0F;
  }
  return static_cast<uint8_t>((sign | segment << 4 | step) ^ 0x55);
}

int16_t linearFromUlaw(uint8_t code) {
  const int c = ~code & 0xFF;
  const int segment = (c >> 4) & 7;
  const int step = c & 0x0F;
  // The middle of the interval: (2 step + 33) 2^segment - 33 in 14 bits (0 for the first).
  const int magnitude = ((2 * step + kUlawBias) << segment) - kUlawBias;
  const int value = magnitude * 4;
  return static_cast<int16_t>((c & 0x80) ? -value : value);
}

int16_t linearFromAlaw(uint8_t code) {
  const int c = code ^ 0x55;
  const int segment = (c >> 4) & 7;
  const int step = c & 0x0F;
  // The middle of the interval in 12-bit units of a half step: 2 step + 1 in segment 0, and
  // (2 step + 33) 2^(segment-1) above it.
  const int magnitude = segment == 0 ? 2 * step + 1 : (2 * step + 33) << (segment - 1);
  const int value = magnitude * 8;
  return static_cast<int16_t>((c & 0x80) ? value : -value);
}

void encodeUlaw(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = ulawFromLinear(samples[i]);
}

void encodeAlaw(const int16_t* samples, size_t count, uint8_t* codes) {
  for (size_t i = 0; i < count; ++i) codes[i] = alawFromLinear(samples[i]);
}

void decodeUlaw(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = linearFromUlaw(codes[i]);
}

void decodeAlaw(const uint8_t* codes, size_t count, int16_t* samples) {
  for (size_t i = 0; i < count; ++i) samples[i] = linearFromAlaw(codes[i]);
}

}  // namespace telephony
