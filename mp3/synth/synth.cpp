// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/synth/synth.h"

#include "mp3/simd.h"
#include "mp3/synth/synth_kernels.h"

namespace mp3 {

namespace {

const WindowLanes kWindowLanes = makeWindowLanes();

// The four-lane synthesis of a block into planar PCM (channel c's 32 x slots samples at
// planar + 576c, slot by slot), updating the rows.
void synthesizeFour(float* rows, const float* samples, int slots, int channels, float* planar) {
  const int paired = slots % 4;  // 2: the last two slots of each channel together
  for (int c = 0; c < channels; ++c) {
    for (int s = 0; s + 4 <= slots; s += 4) {
      dct32Four(samples + 576 * c + s, rows + 32 * kRow * c + kPast + s);
    }
  }
  const int s = slots - paired;
  if (paired != 0 && channels == 2) {
    dct32TwoPairs(samples + s, samples + 576 + s, rows + kPast + s, rows + 32 * kRow + kPast + s);
  } else if (paired != 0) {
    dct32Two(samples + s, rows + kPast + s);
  }
  for (int c = 0; c < channels; ++c) {
    for (int t = 0; t + 4 <= slots; t += 4) {
      windowFour(rows + 32 * kRow * c, t, 4, kWindowLanes, planar + 576 * c);
    }
  }
  if (paired != 0 && channels == 2) {
    windowTwoPairs(rows, rows + 32 * kRow, s, kWindowLanes, planar);
  } else if (paired != 0) {
    windowFour(rows, s, 2, kWindowLanes, planar);
  }
  for (int c = 0; c < channels; ++c) keepHistory(rows + 32 * kRow * c, slots);
}

void synthesizePlanar(float* rows, const float* samples, int slots, int channels, float* planar,
                      float* work) {
  if (simd::wideAvailable()) {
    synthesizeWide(rows, samples, slots, channels, planar, work);
  } else {
    synthesizeFour(rows, samples, slots, channels, planar);
  }
}

}  // namespace

void dct32(float* samples, int slots) {
  int s = 0;
  for (; s + 4 <= slots; s += 4) {
    float* x = samples + s;
    dct32Lanes<F4>([x](int i) { return simd::load4(x + 18 * i); },
                   [x](int k, F4 v) { simd::store4(x + 18 * k, v); });
  }
  if (s < slots) {
    // The rest in the lanes of a copy (fewer than four slots).
    float lanes[32 * 4] = {};
    for (int i = 0; i < 32; ++i) {
      for (int l = 0; l < slots - s; ++l) lanes[4 * i + l] = samples[18 * i + s + l];
    }
    dct32Lanes<F4>([&lanes](int i) { return simd::load4(lanes + 4 * i); },
                   [&lanes](int k, F4 x) { simd::store4(lanes + 4 * k, x); });
    for (int k = 0; k < 32; ++k) {
      for (int l = 0; l < slots - s; ++l) samples[18 * k + s + l] = lanes[4 * k + l];
    }
  }
}

void synthesize(float* rows, const float* samples, int slots, int channels, int16_t* pcm,
                float* work) {
  float* planar = work;
  synthesizePlanar(rows, samples, slots, channels, planar, work + 1152);
  const int count = 32 * slots;
  if (simd::wideAvailable()) {
    planarTo16Wide(planar, slots, channels, pcm);
    return;
  }
  if (channels == 1) {
    for (int i = 0; i < count; i += 8) simd::toSample16x8(simd::load4(planar + i), simd::load4(planar + i + 4), pcm + i);
    return;
  }
  for (int i = 0; i < count; i += 4) {
    const F4 a = simd::load4(planar + i);
    const F4 b = simd::load4(planar + 576 + i);
    simd::toSample16x8(simd::unpackLo(a, b), simd::unpackHi(a, b), pcm + 2 * i);
  }
}

void synthesize(float* rows, const float* samples, int slots, int channels, float* pcm,
                float* work) {
  float* planar = work;
  synthesizePlanar(rows, samples, slots, channels, planar, work + 1152);
  // Each value times 2^-15, which is exact (it only changes the exponent), so these are the
  // very values the 16-bit output rounds, on every path.
  const F4 scale = simd::splat(kFloatSampleScale);
  const int count = 32 * slots;
  if (channels == 1) {
    for (int i = 0; i < count; i += 4) simd::store4(pcm + i, mul(simd::load4(planar + i), scale));
    return;
  }
  for (int i = 0; i < count; i += 4) {
    const F4 a = simd::load4(planar + i);
    const F4 b = simd::load4(planar + 576 + i);
    simd::store4(pcm + 2 * i, mul(simd::unpackLo(a, b), scale));
    simd::store4(pcm + 2 * i + 4, mul(simd::unpackHi(a, b), scale));
  }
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
