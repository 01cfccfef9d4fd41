// SPDX-License-Identifier: MIT OR Apache-2.0
// The long inverse MDCT on eight lanes, for processors with AVX: the build compiles this file (and
// the synthesis's) for AVX on x86, and the decoder calls it only where simd::wideAvailable(). The
// arithmetic is that of hybrid.cpp (hybrid_kernels.h) with eight subbands in the lanes of one
// vector. Nothing here runs before the check: the window tables are made on first use.
#include "mp3/layer3/hybrid.h"
#include "mp3/layer3/hybrid_kernels.h"

namespace mp3 {

#if defined(QUENBAR_SIMD_SSE2) && defined(__AVX__) && !defined(QUENBAR_NO_AVX)

namespace {

// Values k and k + 1 of four rows of `stride` floats from p: (row 0..3 value k), (row 0..3 k + 1).
inline void pairColumns4(const float* p, int stride, F4* first, F4* second) {
  const F4 a = simd::unpackLo(simd::load2(p), simd::load2(p + stride));
  const F4 b = simd::unpackLo(simd::load2(p + 2 * stride), simd::load2(p + 3 * stride));
  *first = simd::lowHalves(a, b);
  *second = simd::highHalves(a, b);
}

// The inverse of pairColumns4.
inline void storePairColumns4(float* p, int stride, F4 first, F4 second) {
  const F4 lo = simd::unpackLo(first, second);
  const F4 hi = simd::unpackHi(first, second);
  simd::storeLo2(p, lo);
  simd::storeHi2(p + stride, lo);
  simd::storeLo2(p + 2 * stride, hi);
  simd::storeHi2(p + 3 * stride, hi);
}

inline F8 join(F4 lo, F4 hi) { return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1); }

}  // namespace

void imdctLongEightWide(float* values, float* overlap, const float* window, const float* previous) {
  static const LaneWindowOf<8> normal = lanesOf<8>(windowNormal);
  static const LaneWindowOf<8> stop = lanesOf<8>(windowStop);
  const LaneWindowOf<8>& w = window == windowStop ? stop : normal;
  const LaneWindowOf<8>& before = previous == windowStop ? stop : normal;

  // x[i]: value i of the eight subbands (18 apart); ov[i]: overlap value i (9 apart).
  F8 x[18], ov[9];
  for (int half = 0; half < 2; ++half) {
    for (int l = 0; l < 8; ++l) x[8 * half + l] = simd::load8(values + 18 * l + 8 * half);
    simd::transpose8(x + 8 * half);
  }
  F4 lo16, lo17, hi16, hi17;
  pairColumns4(values + 16, 18, &lo16, &lo17);
  pairColumns4(values + 4 * 18 + 16, 18, &hi16, &hi17);
  x[16] = join(lo16, hi16);
  x[17] = join(lo17, hi17);
  for (int l = 0; l < 8; ++l) ov[l] = simd::load8(overlap + 9 * l);
  simd::transpose8(ov);
  ov[8] = _mm256_setr_ps(overlap[8], overlap[17], overlap[26], overlap[35], overlap[44],
                         overlap[53], overlap[62], overlap[71]);

  imdctLongLanes<F8, 8>(x, ov, w, before);

  for (int half = 0; half < 2; ++half) {
    simd::transpose8(x + 8 * half);
    for (int l = 0; l < 8; ++l) simd::store8(values + 18 * l + 8 * half, x[8 * half + l]);
  }
  storePairColumns4(values + 16, 18, simd::lowHalf(x[16]), simd::lowHalf(x[17]));
  storePairColumns4(values + 4 * 18 + 16, 18, simd::highHalf(x[16]), simd::highHalf(x[17]));
  float last[8];
  simd::store8(last, ov[8]);
  simd::transpose8(ov);
  for (int l = 0; l < 8; ++l) simd::store8(overlap + 9 * l, ov[l]);
  for (int l = 0; l < 8; ++l) overlap[9 * l + 8] = last[l];
}

#else

// Without AVX in this build the decoder never calls this; it gives the four-lane results all the same.
void imdctLongEightWide(float* values, float* overlap, const float* window, const float* previous) {
  imdctLong(values, overlap, window, previous, 8);
}

#endif

}  // namespace mp3
