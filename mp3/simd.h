// SPDX-License-Identifier: MIT OR Apache-2.0
// Vectors of four single-precision lanes for the decoder's hot loops, with one implementation
// each for SSE2, for NEON (AArch64) and in plain scalar code. Every operation is the IEEE 754
// single-precision operation of each lane on its own, rounded to nearest, as the scalar code
// would do it: no fused multiply-add, no reordering across lanes, no flush-to-zero. The vector
// paths therefore give the same bits as the scalar one, which the build option QUENBAR_SCALAR
// selects everywhere (it is what the vector paths are tested against).
//
// 32-bit ARM NEON flushes subnormals to zero, so it is not used: those targets take the scalar
// implementation.
//
// Eight lanes (F8): with AVX in a file compiled for it (the synthesis's wide variant, which the
// decoder runs only where wideAvailable() says the processor and system support AVX), else as
// two four-lane halves. The build option QUENBAR_NO_AVX keeps the decoder on four lanes, so that
// the SSE2 path can be tested on processors with AVX.
//
// Everything here has internal linkage: a file compiled for AVX gets its own copies, which no
// other file can end up calling.
#pragma once

#include <cstdint>
#include <cstring>

#if !defined(QUENBAR_SCALAR) && defined(__SSE2__)
#define QUENBAR_SIMD_SSE2 1
#include <emmintrin.h>
#if defined(__AVX__) || (defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__)))
#include <immintrin.h>
#endif
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <cpuid.h>
#endif
#elif !defined(QUENBAR_SCALAR) && defined(__ARM_NEON) && defined(__aarch64__)
#define QUENBAR_SIMD_NEON 1
#include <arm_neon.h>
#else
#define QUENBAR_SIMD_SCALAR 1
#endif

#include "mp3/synth/synth.h"  // toSample16

namespace mp3 {
namespace simd {
namespace {

#if defined(QUENBAR_SIMD_SSE2)

constexpr const char* kName = "SSE2";
using F4 = __m128;

inline F4 load4(const float* p) { return _mm_loadu_ps(p); }
// p 16-byte aligned
inline F4 load4Aligned(const float* p) { return _mm_load_ps(p); }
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
// (a0, a1, b0, b1) and (a2, a3, b2, b3)
inline F4 lowHalves(F4 a, F4 b) { return _mm_movelh_ps(a, b); }
inline F4 highHalves(F4 a, F4 b) { return _mm_movehl_ps(b, a); }
// (a3, a2, a1, a0)
inline F4 reverse(F4 a) { return _mm_shuffle_ps(a, a, _MM_SHUFFLE(0, 1, 2, 3)); }
// Rows a, b, c, d become columns.
inline void transpose4(F4& a, F4& b, F4& c, F4& d) { _MM_TRANSPOSE4_PS(a, b, c, d); }
// Lanes 1 and 3 negated.
inline F4 negOddLanes(F4 a) { return _mm_xor_ps(a, _mm_set_ps(-0.0f, 0.0f, -0.0f, 0.0f)); }
// (a, b, c, d) as floats, each converted exactly (|value| < 2^24).
inline F4 fromInts(int32_t a, int32_t b, int32_t c, int32_t d) {
  return _mm_cvtepi32_ps(_mm_setr_epi32(a, b, c, d));
}

// toSample16 of four lanes as 32-bit integers that saturate to the 16-bit result: values far
// outside the range are first brought to +-65536 (NaN to -65536, then masked to 0), which leaves
// every value inside the range as it is and every value outside beyond the clipping bounds.
inline __m128i toSample16Lanes(F4 x) {
  const F4 clamped = _mm_min_ps(_mm_max_ps(x, _mm_set1_ps(-65536.0f)), _mm_set1_ps(65536.0f));
  const F4 y = _mm_add_ps(clamped, _mm_set1_ps(0.5f));
  __m128i v = _mm_cvttps_epi32(y);
  v = _mm_add_epi32(v, _mm_castps_si128(_mm_cmplt_ps(y, _mm_setzero_ps())));  // one less below 0
  return _mm_and_si128(v, _mm_castps_si128(_mm_cmpord_ps(x, x)));            // NaN gives 0
}

// toSample16 of the eight lanes of a and b, stored at out[0..7].
inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                   _mm_packs_epi32(toSample16Lanes(a), toSample16Lanes(b)));
}

#elif defined(QUENBAR_SIMD_NEON)

constexpr const char* kName = "NEON";
using F4 = float32x4_t;

inline F4 load4(const float* p) { return vld1q_f32(p); }
inline F4 load4Aligned(const float* p) { return vld1q_f32(p); }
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
inline F4 lowHalves(F4 a, F4 b) { return vcombine_f32(vget_low_f32(a), vget_low_f32(b)); }
inline F4 highHalves(F4 a, F4 b) { return vcombine_f32(vget_high_f32(a), vget_high_f32(b)); }
inline F4 reverse(F4 a) {
  const F4 r = vrev64q_f32(a);  // (a1, a0, a3, a2)
  return vextq_f32(r, r, 2);
}
inline void transpose4(F4& a, F4& b, F4& c, F4& d) {
  const F4 ab0 = vzip1q_f32(a, b), ab1 = vzip2q_f32(a, b);
  const F4 cd0 = vzip1q_f32(c, d), cd1 = vzip2q_f32(c, d);
  a = lowHalves(ab0, cd0);
  b = highHalves(ab0, cd0);
  c = lowHalves(ab1, cd1);
  d = highHalves(ab1, cd1);
}
inline F4 negOddLanes(F4 a) {
  const uint32x4_t mask = {0u, 0x80000000u, 0u, 0x80000000u};
  return vreinterpretq_f32_u32(veorq_u32(vreinterpretq_u32_f32(a), mask));
}
// (a, b, c, d) as floats, each converted exactly (|value| < 2^24).
inline F4 fromInts(int32_t a, int32_t b, int32_t c, int32_t d) {
  const int32_t v[4] = {a, b, c, d};
  return vcvtq_f32_s32(vld1q_s32(v));
}

// As for SSE2; the conversion saturates and gives 0 for NaN by itself.
inline int32x4_t toSample16Lanes(F4 x) {
  const F4 clamped = vminq_f32(vmaxq_f32(x, vdupq_n_f32(-65536.0f)), vdupq_n_f32(65536.0f));
  const F4 y = vaddq_f32(clamped, vdupq_n_f32(0.5f));
  const int32x4_t v = vcvtq_s32_f32(y);  // truncates toward zero
  return vaddq_s32(v, vreinterpretq_s32_u32(vcltq_f32(y, vdupq_n_f32(0.0f))));  // one less below 0
}

inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  vst1q_s16(out, vcombine_s16(vqmovn_s32(toSample16Lanes(a)), vqmovn_s32(toSample16Lanes(b))));
}

#else

constexpr const char* kName = "scalar";
struct F4 {
  float v[4];
};

inline F4 load4(const float* p) { return {{p[0], p[1], p[2], p[3]}}; }
inline F4 load4Aligned(const float* p) { return load4(p); }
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
inline F4 lowHalves(F4 a, F4 b) { return {{a.v[0], a.v[1], b.v[0], b.v[1]}}; }
inline F4 highHalves(F4 a, F4 b) { return {{a.v[2], a.v[3], b.v[2], b.v[3]}}; }
inline F4 reverse(F4 a) { return {{a.v[3], a.v[2], a.v[1], a.v[0]}}; }
inline void transpose4(F4& a, F4& b, F4& c, F4& d) {
  const F4 r[4] = {a, b, c, d};
  F4* out[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) {
    for (int j = 0; j < 4; ++j) out[i]->v[j] = r[j].v[i];
  }
}
inline F4 negOddLanes(F4 a) { return {{a.v[0], -a.v[1], a.v[2], -a.v[3]}}; }
// (a, b, c, d) as floats, each converted exactly (|value| < 2^24).
inline F4 fromInts(int32_t a, int32_t b, int32_t c, int32_t d) {
  return {{static_cast<float>(a), static_cast<float>(b), static_cast<float>(c), static_cast<float>(d)}};
}

inline void toSample16x8(F4 a, F4 b, int16_t* out) {
  for (int i = 0; i < 4; ++i) out[i] = toSample16(a.v[i]);
  for (int i = 0; i < 4; ++i) out[4 + i] = toSample16(b.v[i]);
}

#endif

// ---- eight lanes ----------------------------------------------------------------------------

#if defined(QUENBAR_SIMD_SSE2) && defined(__AVX__) && !defined(QUENBAR_NO_AVX)

using F8 = __m256;

inline F8 load8(const float* p) { return _mm256_loadu_ps(p); }
// (p[0..3], p[0..3]), p 16-byte aligned
inline F8 load4Twice(const float* p) { return _mm256_broadcast_ps(reinterpret_cast<const __m128*>(p)); }
// (lo[0..3], hi[0..3])
inline F8 load4x2(const float* lo, const float* hi) {
  return _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_loadu_ps(lo)), _mm_loadu_ps(hi), 1);
}
// p 32-byte aligned
inline F8 load8Aligned(const float* p) { return _mm256_load_ps(p); }
inline void store8(float* p, F8 v) { _mm256_storeu_ps(p, v); }
inline F8 splat8(float x) { return _mm256_set1_ps(x); }
inline F8 add(F8 a, F8 b) { return _mm256_add_ps(a, b); }
inline F8 sub(F8 a, F8 b) { return _mm256_sub_ps(a, b); }
inline F8 mul(F8 a, F8 b) { return _mm256_mul_ps(a, b); }
inline F8 neg(F8 a) { return _mm256_xor_ps(a, _mm256_set1_ps(-0.0f)); }
inline F4 lowHalf(F8 v) { return _mm256_castps256_ps128(v); }
inline F4 highHalf(F8 v) { return _mm256_extractf128_ps(v, 1); }
// Rows r[0..7] become columns.
inline void transpose8(F8* r) {
  const F8 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const F8 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const F8 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const F8 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const F8 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
  const F8 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
  const F8 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
  const F8 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
  const F8 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
  const F8 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
  const F8 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
  const F8 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

#else

struct F8 {
  F4 lo, hi;
};

inline F8 load8(const float* p) { return {load4(p), load4(p + 4)}; }
inline F8 load4x2(const float* lo, const float* hi) { return {load4(lo), load4(hi)}; }
inline F8 load4Twice(const float* p) { return {load4Aligned(p), load4Aligned(p)}; }
inline F8 load8Aligned(const float* p) { return {load4Aligned(p), load4Aligned(p + 4)}; }
inline void store8(float* p, F8 v) {
  store4(p, v.lo);
  store4(p + 4, v.hi);
}
inline F8 splat8(float x) { return {splat(x), splat(x)}; }
inline F8 add(F8 a, F8 b) { return {add(a.lo, b.lo), add(a.hi, b.hi)}; }
inline F8 sub(F8 a, F8 b) { return {sub(a.lo, b.lo), sub(a.hi, b.hi)}; }
inline F8 mul(F8 a, F8 b) { return {mul(a.lo, b.lo), mul(a.hi, b.hi)}; }
inline F8 neg(F8 a) { return {neg(a.lo), neg(a.hi)}; }
inline F4 lowHalf(F8 v) { return v.lo; }
inline F4 highHalf(F8 v) { return v.hi; }
// Rows r[0..7] become columns.
inline void transpose8(F8* r) {
  F4 a[4] = {r[0].lo, r[1].lo, r[2].lo, r[3].lo};
  F4 b[4] = {r[0].hi, r[1].hi, r[2].hi, r[3].hi};
  F4 c[4] = {r[4].lo, r[5].lo, r[6].lo, r[7].lo};
  F4 d[4] = {r[4].hi, r[5].hi, r[6].hi, r[7].hi};
  transpose4(a[0], a[1], a[2], a[3]);
  transpose4(b[0], b[1], b[2], b[3]);
  transpose4(c[0], c[1], c[2], c[3]);
  transpose4(d[0], d[1], d[2], d[3]);
  for (int i = 0; i < 4; ++i) {
    r[i] = {a[i], c[i]};
    r[4 + i] = {b[i], d[i]};
  }
}

#endif

// Whether the wide variant may run: AVX on an x86 processor whose system saves the AVX
// registers (CPUID and XGETBV). Not on Windows, where the build does not compile it for AVX.
#if defined(QUENBAR_SIMD_SSE2) && !defined(QUENBAR_NO_AVX) && defined(__GNUC__) && \
    (defined(__x86_64__) || defined(__i386__)) && !defined(_WIN32)
inline bool wideAvailable() {
  static const bool available = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
    if ((c & bit_OSXSAVE) == 0 || (c & bit_AVX) == 0) return false;
    unsigned low = 0, high = 0;
    __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
    return (low & 6) == 6;  // XMM and YMM state
  }();
  return available;
}
#else
inline bool wideAvailable() { return false; }
#endif

}  // namespace
}  // namespace simd
}  // namespace mp3
