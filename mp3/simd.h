// Vectors of four single-precision lanes for the decoder's hot loops, with one implementation
// each for SSE2, for NEON (AArch64) and in plain scalar code. Every operation is the IEEE 754
// single-precision operation of each lane on its own, rounded to nearest, as the scalar code
// would do it: no fused multiply-add, no reordering across lanes, no flush-to-zero. The vector
// paths therefore give the same bits as the scalar one, which the build option QUENBAR_SCALAR
// selects everywhere (it is what the vector paths are tested against).
//
// 32-bit ARM NEON flushes subnormals to zero, so it is not used: those targets take the scalar
// implementation.
#pragma once

#include <cstdint>

#if !defined(QUENBAR_SCALAR) && defined(__SSE2__)
#define QUENBAR_SIMD_SSE2 1
#include <emmintrin.h>
#elif !defined(QUENBAR_SCALAR) && defined(__ARM_NEON) && defined(__aarch64__)
#define QUENBAR_SIMD_NEON 1
#include <arm_neon.h>
#else
#define QUENBAR_SIMD_SCALAR 1
#endif

#include "mp3/synth/synth.h"  // toSample16

namespace mp3 {
namespace simd {

#if defined(QUENBAR_SIMD_SSE2)

constexpr const char* kName = "SSE2";
using F4 = __m128;

inline F4 load4(const float* p) { return _mm_loadu_ps(p); }
inline void store4(float* p, F4 v) { _mm_storeu_ps(p, v); }
// (p[0], p[1], 0, 0)
inline F4 load2(const float* p) {
  return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
}
// (lo[0], lo[1], hi[0], hi[1])
inline F4 load2x2(const float* lo, const float* hi) {
  return _mm_loadh_pi(_mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(lo))),
                      reinterpret_cast<const __m64*>(hi));
}
inline void storeLo2(float* p, F4 v) { _mm_storel_pi(reinterpret_cast<__m64*>(p), v); }
inline void storeHi2(float* p, F4 v) { _mm_storeh_pi(reinterpret_cast<__m64*>(p), v); }
inline F4 splat(float x) { return _mm_set1_ps(x); }
template <int k>
inline F4 lane(F4 v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(k, k, k, k)); }
inline F4 add(F4 a, F4 b) { return _mm_add_ps(a, b); }
inline F4 sub(F4 a, F4 b) { return _mm_sub_ps(a, b); }
inline F4 mul(F4 a, F4 b) { return _mm_mul_ps(a, b); }
inline F4 neg(F4 a) { return _mm_xor_ps(a, _mm_set1_ps(-0.0f)); }
// (a0, b0, a1, b1) and (a2, b2, a3, b3)
inline F4 unpackLo(F4 a, F4 b) { return _mm_unpacklo_ps(a, b); }
inline F4 unpackHi(F4 a, F4 b) { return _mm_unpackhi_ps(a, b); }
// (a0, a2, b0, b2)
inline F4 evenLanes(F4 a, F4 b) { return _mm_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0)); }

// toSample16 of the eight lanes of a and b, stored at out[0..7].
inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  const F4 top = _mm_set1_ps(32766.5f);
  const F4 bottom = _mm_set1_ps(-32767.5f);
  const F4 half = _mm_set1_ps(0.5f);
  __m128i r[2];
  const F4 in[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    const F4 x = in[i];
    const F4 y = _mm_add_ps(x, half);
    __m128i v = _mm_cvttps_epi32(y);
    v = _mm_add_epi32(v, _mm_castps_si128(_mm_cmplt_ps(y, _mm_setzero_ps())));  // one less below 0
    const __m128i high = _mm_castps_si128(_mm_cmpgt_ps(x, top));
    const __m128i inside = _mm_castps_si128(_mm_cmpge_ps(x, bottom));  // false for NaN
    const __m128i low = _mm_castps_si128(_mm_cmplt_ps(x, bottom));
    v = _mm_andnot_si128(high, _mm_and_si128(inside, v));
    v = _mm_or_si128(v, _mm_and_si128(high, _mm_set1_epi32(32767)));
    r[i] = _mm_or_si128(v, _mm_and_si128(low, _mm_set1_epi32(-32768)));
  }
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packs_epi32(r[0], r[1]));
}

#elif defined(QUENBAR_SIMD_NEON)

constexpr const char* kName = "NEON";
using F4 = float32x4_t;

inline F4 load4(const float* p) { return vld1q_f32(p); }
inline void store4(float* p, F4 v) { vst1q_f32(p, v); }
inline F4 load2(const float* p) { return vcombine_f32(vld1_f32(p), vdup_n_f32(0.0f)); }
inline F4 load2x2(const float* lo, const float* hi) { return vcombine_f32(vld1_f32(lo), vld1_f32(hi)); }
inline void storeLo2(float* p, F4 v) { vst1_f32(p, vget_low_f32(v)); }
inline void storeHi2(float* p, F4 v) { vst1_f32(p, vget_high_f32(v)); }
inline F4 splat(float x) { return vdupq_n_f32(x); }
template <int k>
inline F4 lane(F4 v) { return vdupq_laneq_f32(v, k); }
inline F4 add(F4 a, F4 b) { return vaddq_f32(a, b); }
inline F4 sub(F4 a, F4 b) { return vsubq_f32(a, b); }
inline F4 mul(F4 a, F4 b) { return vmulq_f32(a, b); }
inline F4 neg(F4 a) { return vnegq_f32(a); }
inline F4 unpackLo(F4 a, F4 b) { return vzip1q_f32(a, b); }
inline F4 unpackHi(F4 a, F4 b) { return vzip2q_f32(a, b); }
inline F4 evenLanes(F4 a, F4 b) { return vuzp1q_f32(a, b); }

inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  const F4 top = vdupq_n_f32(32766.5f);
  const F4 bottom = vdupq_n_f32(-32767.5f);
  const F4 half = vdupq_n_f32(0.5f);
  int32x4_t r[2];
  const F4 in[2] = {a, b};
  for (int i = 0; i < 2; ++i) {
    const F4 x = in[i];
    const F4 y = vaddq_f32(x, half);
    int32x4_t v = vcvtq_s32_f32(y);  // truncates toward zero
    v = vaddq_s32(v, vreinterpretq_s32_u32(vcltq_f32(y, vdupq_n_f32(0.0f))));  // one less below 0
    const uint32x4_t high = vcgtq_f32(x, top);
    const uint32x4_t inside = vcgeq_f32(x, bottom);    // false for NaN
    const uint32x4_t low = vcltq_f32(x, bottom);
    v = vbslq_s32(inside, v, vdupq_n_s32(0));
    v = vbslq_s32(high, vdupq_n_s32(32767), v);
    r[i] = vbslq_s32(low, vdupq_n_s32(-32768), v);
  }
  vst1q_s16(out, vcombine_s16(vqmovn_s32(r[0]), vqmovn_s32(r[1])));
}

#else

constexpr const char* kName = "scalar";
struct F4 {
  float v[4];
};

inline F4 load4(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline void store4(float* p, F4 a) {
  for (int i = 0; i < 4; ++i) p[i] = a.v[i];
}
inline F4 load2(const float* p) { return {{p[0], p[1], 0.0f, 0.0f}}; }
inline F4 load2x2(const float* lo, const float* hi) { return {{lo[0], lo[1], hi[0], hi[1]}}; }
inline void storeLo2(float* p, F4 a) {
  p[0] = a.v[0];
  p[1] = a.v[1];
}
inline void storeHi2(float* p, F4 a) {
  p[0] = a.v[2];
  p[1] = a.v[3];
}
inline F4 splat(float x) { return {{x, x, x, x}}; }
template <int k>
inline F4 lane(F4 a) { return splat(a.v[k]); }
inline F4 add(F4 a, F4 b) { return {{a.v[0] + b.v[0], a.v[1] + b.v[1], a.v[2] + b.v[2], a.v[3] + b.v[3]}}; }
inline F4 sub(F4 a, F4 b) { return {{a.v[0] - b.v[0], a.v[1] - b.v[1], a.v[2] - b.v[2], a.v[3] - b.v[3]}}; }
inline F4 mul(F4 a, F4 b) { return {{a.v[0] * b.v[0], a.v[1] * b.v[1], a.v[2] * b.v[2], a.v[3] * b.v[3]}}; }
inline F4 neg(F4 a) { return {{-a.v[0], -a.v[1], -a.v[2], -a.v[3]}}; }
inline F4 unpackLo(F4 a, F4 b) { return {{a.v[0], b.v[0], a.v[1], b.v[1]}}; }
inline F4 unpackHi(F4 a, F4 b) { return {{a.v[2], b.v[2], a.v[3], b.v[3]}}; }
inline F4 evenLanes(F4 a, F4 b) { return {{a.v[0], a.v[2], b.v[0], b.v[2]}}; }

inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = toSample16(a.v[i]);
  for (int i = 0; i < 4; ++i) out[4 + i] = toSample16(b.v[i]);
}

#endif

}  // namespace simd
}  // namespace mp3
