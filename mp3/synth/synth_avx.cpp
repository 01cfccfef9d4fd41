// SPDX-License-Identifier: MIT OR Apache-2.0
// The synthesis on eight lanes, for processors with AVX: the build compiles this file (and only
// this one) for AVX on x86, and the decoder calls it only where simd::wideAvailable(). The
// arithmetic is that of synth.cpp (synth_kernels.h), with two window rows or eight slots in the
// lanes of one vector. Nothing here runs before the check: the tables are made on first use.
#include "mp3/synth/synth_kernels.h"

namespace mp3 {

void dct32Wide(float* samples, int slots) {
  int s = 0;
  for (; s + 8 <= slots; s += 8) dct32Group<F8, 8>(samples + s);
  for (; s + 4 <= slots; s += 4) dct32Group<F4, 4>(samples + s);
  dct32Remainder(samples, s, slots);
}

namespace {

template <typename Sample>
void windowSlotPairWideTo(Sample* pcm, int channels, const float* rows) {
  static const WindowLanes8 pairs = makeWindowLanes8();
  static const WindowLanes4 single = makeWindowLanes4();
  const float* own0 = rows + 15 * 64;  // upper row of slot 2p
  float out[2][64];
  for (int q = 0; q < 7; ++q) windowRowPair(q, own0, pairs, out);
  windowRow(15, own0, single, out);
  synthesizeSamples0And16(rows, out);
  storePcm(out, channels, pcm);
}

}  // namespace

void windowSlotPairWide(int16_t* pcm, int channels, const float* rows) {
  windowSlotPairWideTo(pcm, channels, rows);
}

void windowSlotPairWide(float* pcm, int channels, const float* rows) {
  windowSlotPairWideTo(pcm, channels, rows);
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

}  // namespace mp3
