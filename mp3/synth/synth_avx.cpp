// SPDX-License-Identifier: MIT OR Apache-2.0
// The synthesis on eight lanes, for processors with AVX: the build compiles this file (and only
// this one) for AVX on x86, and the decoder calls it only where simd::wideAvailable(). The
// arithmetic is that of synth.cpp (synth_kernels.h), with eight slots in the lanes of one
// vector. Nothing here runs before the check: the tables are made on first use.
#include "mp3/synth/synth_kernels.h"

namespace mp3 {

namespace {

// Two groups of eight slots, each into the planar output (32 samples a slot) from its own
// first slot on.
void windowTwoEights(EightSlots first, EightSlots second, const WindowLanes& w, float* planar0,
                     float* planar1) {
  alignas(32) float out[2][32][8];
  const EightSlots at[2] = {first, second};
  float(*const outs[2])[8] = {out[0], out[1]};
  windowLanes<F8, 8, 2>(at, w, outs);
  float* const dest0[8] = {planar0,       planar0 + 32,  planar0 + 64,  planar0 + 96,
                           planar0 + 128, planar0 + 160, planar0 + 192, planar0 + 224};
  float* const dest1[8] = {planar1,       planar1 + 32,  planar1 + 64,  planar1 + 96,
                           planar1 + 128, planar1 + 160, planar1 + 192, planar1 + 224};
  scatterEight(out[0], dest0);
  scatterEight(out[1], dest1);
}

// One group of eight slots.
void windowEight(EightSlots at1, const WindowLanes& w, float* planar) {
  alignas(32) float out[32][8];
  const EightSlots at[1] = {at1};
  float(*const outs[1])[8] = {out};
  windowLanes<F8, 8, 1>(at, w, outs);
  float* const dest[8] = {planar,       planar + 32,  planar + 64,  planar + 96,
                          planar + 128, planar + 160, planar + 192, planar + 224};
  scatterEight(out, dest);
}

// Slots t..t + 3 of both channels (planar: channel 1 576 values after channel 0).
void windowFourPairs(const float* rows0, const float* rows1, int t, const WindowLanes& w,
                     float* planar) {
  alignas(32) float out[32][8];
  const FourSlotPairs at[1] = {{rows0, rows1, t}};
  float(*const outs[1])[8] = {out};
  windowLanes<F8, 8, 1>(at, w, outs);
  float* const dest[8] = {planar + 32 * t,       planar + 32 * (t + 1),       planar + 32 * (t + 2),
                          planar + 32 * (t + 3), planar + 576 + 32 * t,       planar + 576 + 32 * (t + 1),
                          planar + 576 + 32 * (t + 2), planar + 576 + 32 * (t + 3)};
  scatterEight(out, dest);
}

}  // namespace

void synthesizeWide(float* rows, const float* samples, int slots, int channels, float* planar,
                    float* work) {
  static const WindowLanes w = makeWindowLanes();
  (void)work;
  const int paired = slots % 4;  // 2: the last two slots of each channel together
  const int s = slots - paired;
  // Eight slots of a channel at a time; four slots left (12-slot blocks) of both channels
  // together.
  const int eights = s & ~7;
  for (int c = 0; c < channels; ++c) {
    float* out = rows + 32 * kRow * c + kPast;
    const float* in = samples + 576 * c;
    for (int t = 0; t < eights; t += 8) dct32Eight(in + t, out + t);
    if (eights < s && channels == 1) dct32Four(in + eights, out + eights);
  }
  if (eights < s && channels == 2) {
    dct32FourPairs(samples + eights, samples + 576 + eights, rows + kPast + eights,
                   rows + 32 * kRow + kPast + eights);
  }
  if (paired != 0 && channels == 2) {
    dct32TwoPairs(samples + s, samples + 576 + s, rows + kPast + s, rows + 32 * kRow + kPast + s);
  } else if (paired != 0) {
    dct32Two(samples + s, rows + kPast + s);
  }
  // The groups of eight two at a time (the two of a channel, or the first of each channel).
  const float* rows1 = rows + 32 * kRow;
  if (eights == 16) {
    for (int c = 0; c < channels; ++c) {
      const float* r = rows + 32 * kRow * c;
      windowTwoEights({r, 0}, {r, 8}, w, planar + 576 * c, planar + 576 * c + 256);
    }
  } else if (eights == 8 && channels == 2) {
    windowTwoEights({rows, 0}, {rows1, 0}, w, planar, planar + 576);
  } else if (eights == 8) {
    windowEight({rows, 0}, w, planar);
  }
  if (eights < s && channels == 2) {
    windowFourPairs(rows, rows1, eights, w, planar);
  } else if (eights < s) {
    windowFour(rows, eights, 4, w, planar);
  }
  if (paired != 0 && channels == 2) {
    windowTwoPairs(rows, rows1, s, w, planar);
  } else if (paired != 0) {
    windowFour(rows, s, 2, w, planar);
  }
  for (int c = 0; c < channels; ++c) keepHistory(rows + 32 * kRow * c, slots);
}

namespace {

#if defined(__AVX__)
// simd::toSample16Lanes on eight lanes with AVX's float operations only (it has no 256-bit
// integer arithmetic): the truncation and the step down below 0 on integral floats (exact: at
// most 65537 in magnitude), then the conversion, which is exact on them.
inline __m256i toSample16Lanes8(__m256 x) {
  const __m256 clamped = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-65536.0f)), _mm256_set1_ps(65536.0f));
  const __m256 y = _mm256_add_ps(clamped, _mm256_set1_ps(0.5f));
  __m256 v = _mm256_round_ps(y, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  v = _mm256_add_ps(v, _mm256_and_ps(_mm256_cmp_ps(y, _mm256_setzero_ps(), _CMP_LT_OQ), _mm256_set1_ps(-1.0f)));
  v = _mm256_and_ps(v, _mm256_cmp_ps(x, x, _CMP_ORD_Q));  // NaN gives 0
  return _mm256_cvttps_epi32(v);
}

inline void toSample16x8(__m256 x, int16_t* out) {
  const __m256i v = toSample16Lanes8(x);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extractf128_si256(v, 1)));
}
#endif

}  // namespace

void floatSamplesTo16Wide(const float* pcm, int16_t* out, size_t count) {
  size_t i = 0;
#if defined(__AVX__)
  const __m256 scale = _mm256_set1_ps(32768.0f);
  for (; i + 16 <= count; i += 16) {
    toSample16x8(_mm256_mul_ps(_mm256_loadu_ps(pcm + i), scale), out + i);
    toSample16x8(_mm256_mul_ps(_mm256_loadu_ps(pcm + i + 8), scale), out + i + 8);
  }
  for (; i + 8 <= count; i += 8) toSample16x8(_mm256_mul_ps(_mm256_loadu_ps(pcm + i), scale), out + i);
#endif
  for (; i < count; ++i) out[i] = toSample16(pcm[i] * 32768.0f);
}

void planarTo16Wide(const float* planar, int slots, int channels, int16_t* pcm) {
  const int count = 32 * slots;
  int i = 0;
#if defined(__AVX__)
  if (channels == 1) {
    for (; i < count; i += 8) toSample16x8(_mm256_loadu_ps(planar + i), pcm + i);
    return;
  }
  for (; i < count; i += 8) {
    const __m256 a = _mm256_loadu_ps(planar + i);
    const __m256 b = _mm256_loadu_ps(planar + 576 + i);
    const __m256 lo = _mm256_unpacklo_ps(a, b);  // a0 b0 a1 b1 | a4 b4 a5 b5
    const __m256 hi = _mm256_unpackhi_ps(a, b);  // a2 b2 a3 b3 | a6 b6 a7 b7
    toSample16x8(_mm256_permute2f128_ps(lo, hi, 0x20), pcm + 2 * i);
    toSample16x8(_mm256_permute2f128_ps(lo, hi, 0x31), pcm + 2 * i + 8);
  }
#endif
  for (; i < count; ++i) {
    for (int c = 0; c < channels; ++c) pcm[channels * i + c] = toSample16(planar[576 * c + i]);
  }
}

}  // namespace mp3
