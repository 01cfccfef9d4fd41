// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/synth/synth.h"

#include <cstring>

#include "mp3/simd.h"
#include "mp3/synth/synth_kernels.h"

namespace mp3 {

namespace {

const WindowLanes4 kWindowLanes = makeWindowLanes4();

}  // namespace

void dct32(float* samples, int slots) {
  int s = 0;
  for (; s + 4 <= slots; s += 4) dct32Group<F4, 4>(samples + s);
  dct32Remainder(samples, s, slots);
}

void storeSlotPairRows(const float* samples, int channels, float* rows) {
  float* before = rows + 14 * 64;  // lower row before the pair's own
  float* own0 = rows + 15 * 64;     // upper row of slot 2p
  float* own1 = rows + 16 * 64;     // lower row of slot 2p + 1
  const float* ch1 = channels == 2 ? samples + 576 : samples;

  // The DCT outputs of both slots into the rows, as (channel 0, channel 1) pairs: slot 2p's
  // upper values X[31..17] into its own (upper) row, its lower values X[1..15] into the second-
  // slot positions of the row before; slot 2p + 1's upper values into the second-slot positions
  // of slot 2p's row, its lower values into its own (lower) row. X[16] and X[0] of each slot go
  // to its own row. Lanes: slot 2p channel 0, channel 1, slot 2p + 1 channel 0, channel 1.
  for (int i = 0; i < 15; ++i) {
    const int up = 18 * (31 - i);
    const int lo = 18 * (1 + i);
    const F4 upper = simd::unpackLo(simd::load2(samples + up), simd::load2(ch1 + up));
    const F4 lower = simd::unpackLo(simd::load2(samples + lo), simd::load2(ch1 + lo));
    simd::store4(own0 + 4 * i, upper);
    simd::storeLo2(before + 4 * i + 2, lower);
    simd::storeHi2(own1 + 4 * i, lower);
  }
  const F4 x16 = simd::unpackLo(simd::load2(samples + 18 * 16), simd::load2(ch1 + 18 * 16));
  const F4 x0 = simd::unpackLo(simd::load2(samples), simd::load2(ch1));
  simd::storeLo2(own0 + 60, x16);
  simd::storeLo2(own0 + 62, x0);
  simd::storeHi2(own1 + 60, x16);
  simd::storeHi2(own1 + 62, x0);
}

namespace {

template <typename Sample>
void windowSlotPairTo(Sample* pcm, int channels, const float* rows) {
  // Outputs j and 32 - j of the four lanes from lags 0..15 in rows 15 + 2p - L, at the position
  // where each row keeps X[16 + j] (upper rows, even lags) or X[16 - j] (lower rows, odd lags).
  // With a_L = x_L for even and -x_L for odd lags:
  //   T_m = c[2m] a_m + c[2m + 1] a_{15-m},  U_m = +-(c[2m + 1] a_m - c[2m] a_{15-m}),
  // written with the signs folded in (each the same rounded value), summed from m = 0 up.
  // out[s][2n + c] collects output n of slot 2p + s, channel c.
  const float* own0 = rows + 15 * 64;  // upper row of slot 2p
  float out[2][64];
  for (int j = 1; j < 16; ++j) windowRow(j, own0, kWindowLanes, out);
  synthesizeSamples0And16(rows, out);
  storePcm(out, channels, pcm);
}

template <typename Sample>
void synthesizeTo(float* history, float* samples, int slots, int channels, Sample* pcm,
                  float* work) {
  const bool wide = simd::wideAvailable();
  for (int c = 0; c < channels; ++c) {
    if (wide) {
      dct32Wide(samples + 576 * c, slots);
    } else {
      dct32(samples + 576 * c, slots);
    }
  }
  std::memcpy(work, history, sizeof(float) * kSynthHistoryValues);
  // All rows first, then the windowing: the windowing reads each row with whole 16-byte loads,
  // which the processor serves fastest once the row's narrower stores have been written back.
  for (int p = 0; p < slots / 2; ++p) storeSlotPairRows(samples + 2 * p, channels, work + 128 * p);
  for (int p = 0; p < slots / 2; ++p) {
    if (wide) {
      windowSlotPairWide(pcm + 64 * channels * p, channels, work + 128 * p);
    } else {
      windowSlotPairTo(pcm + 64 * channels * p, channels, work + 128 * p);
    }
  }
  // The 15 newest rows become the history. With one channel, channel 1's half keeps what it held.
  const float* newest = work + 64 * slots;
  if (channels == 2) {
    std::memcpy(history, newest, sizeof(float) * kSynthHistoryValues);
  } else {
    for (int i = 0; i < kSynthHistoryValues; i += 2) history[i] = newest[i];
  }
}

}  // namespace

void windowSlotPair(int16_t* pcm, int channels, const float* rows) {
  windowSlotPairTo(pcm, channels, rows);
}

void windowSlotPair(float* pcm, int channels, const float* rows) {
  windowSlotPairTo(pcm, channels, rows);
}

void synthesize(float* history, float* samples, int slots, int channels, int16_t* pcm,
                float* work) {
  synthesizeTo(history, samples, slots, channels, pcm, work);
}

void synthesize(float* history, float* samples, int slots, int channels, float* pcm,
                float* work) {
  synthesizeTo(history, samples, slots, channels, pcm, work);
}

void floatSamplesTo16(const float* pcm, int16_t* out, size_t count) {
  if (simd::wideAvailable()) {
    floatSamplesTo16Wide(pcm, out, count);
    return;
  }
  // Scaling by 2^15 only moves the exponent back: these are the values the synthesis rounds.
  const F4 scale = simd::splat(32768.0f);
  size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    simd::toSample16x8(mul(simd::load4(pcm + i), scale), mul(simd::load4(pcm + i + 4), scale), out + i);
  }
  for (; i < count; ++i) out[i] = toSample16(pcm[i] * 32768.0f);
}

}  // namespace mp3
