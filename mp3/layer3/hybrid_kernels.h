// SPDX-License-Identifier: MIT OR Apache-2.0
// The long inverse MDCT's arithmetic, written once over single values (float) and over the
// vector types of mp3/simd.h: four subbands in the lanes (F4) in hybrid.cpp, and in
// hybrid_avx.cpp, which is compiled for AVX, eight (F8). Each lane runs exactly the operations
// of the single-value formulas, in their order. Everything but the declaration below has
// internal linkage, like mp3/simd.h, so that the AVX file's copies stay its own.
#pragma once

#include "mp3/layer3/tables.h"
#include "mp3/simd.h"

namespace mp3 {

// The eight-lane variant for processors with AVX (hybrid_avx.cpp): the long transforms of eight
// consecutive subbands of `values` and `overlap` with one window pair (folded windows, as for
// imdctLong). Called only where simd::wideAvailable().
void imdctLongEightWide(float* values, float* overlap, const float* window, const float* previous);

namespace {

using simd::F4;
using simd::F8;

// The transforms are written once for a single value (float) and for four independent subbands
// or eight in the lanes of a vector (F4, F8); all run exactly the same operations in the same order.
inline float add(float a, float b) { return a + b; }
inline float sub(float a, float b) { return a - b; }
inline float mul(float a, float b) { return a * b; }
inline float neg(float a) { return -a; }
using simd::add;
using simd::mul;
using simd::neg;
using simd::sub;

template <typename V>
V constant(float c);
template <>
inline float constant<float>(float c) { return c; }
template <>
inline F4 constant<F4>(float c) { return simd::splat(c); }
template <>
inline F8 constant<F8>(float c) { return simd::splat8(c); }

template <typename V>
void dct9Of(V* v) {
  const V kCos10 = constant<V>(dctCosines[0]), kCos20 = constant<V>(dctCosines[1]);
  const V kCos30 = constant<V>(dctCosines[2]), kCos40 = constant<V>(dctCosines[3]);
  const V kCos50 = constant<V>(dctCosines[4]), kCos70 = constant<V>(dctCosines[5]);
  const V kCos80 = constant<V>(dctCosines[6]);
  const V half = constant<V>(0.5f);
  const V a = add(v[0], mul(half, v[6]));
  const V b = sub(v[0], v[6]);
  const V c = mul(add(v[4], v[2]), kCos20);
  const V d = mul(add(v[8], v[2]), kCos40);
  const V e = mul(sub(v[4], v[8]), kCos80);
  const V f = add(sub(v[8], v[2]), v[4]);
  const V g = sub(b, mul(half, f));
  const V v4 = add(f, b);
  const V h = add(sub(a, d), e);
  const V l = add(sub(a, c), d);
  const V j = sub(add(c, a), e);
  const V o = mul(v[3], kCos30);
  const V p = mul(add(v[5], v[1]), kCos10);
  const V q = mul(sub(v[5], v[7]), kCos70);
  const V r = mul(add(v[7], v[1]), kCos50);
  const V s = mul(sub(sub(v[1], v[5]), v[7]), kCos30);
  const V B = sub(sub(p, o), r);
  const V C = sub(sub(q, o), p);
  const V D = sub(add(o, q), r);
  v[0] = sub(j, C);
  v[1] = add(s, g);
  v[2] = sub(l, D);
  v[3] = add(B, h);
  v[4] = v4;
  v[5] = sub(h, B);
  v[6] = add(D, l);
  v[7] = sub(g, s);
  v[8] = add(C, j);
}

// A folded window (18 values) with each value in L lanes, one subband per lane.
template <int L>
struct LaneWindowOf {
  alignas(4 * L) float w[18][L];  // each row one aligned vector
};

template <int L>
LaneWindowOf<L> lanesOf(const float* window) {
  LaneWindowOf<L> lanes;
  for (int i = 0; i < 18; ++i) {
    for (int l = 0; l < L; ++l) lanes.w[i][l] = window[i];
  }
  return lanes;
}

template <typename V>
V loadLanes(const float* p);
template <>
inline F4 loadLanes<F4>(const float* p) { return simd::load4Aligned(p); }
template <>
inline F8 loadLanes<F8>(const float* p) { return simd::load8Aligned(p); }

// The 36-point inverse MDCT of L subbands, one per lane: x[i] holds value i of each (in place),
// ov[i] overlap value i.
template <typename V, int L>
void imdctLongLanes(V* x, V* ov, const LaneWindowOf<L>& window, const LaneWindowOf<L>& previous) {
  V A[9], B[9];
  A[0] = neg(x[0]);
  B[0] = x[17];
  for (int k = 0; k < 4; ++k) {
    A[2 * k + 1] = add(x[4 * k + 2], x[4 * k + 1]);
    A[2 * k + 2] = neg(add(x[4 * k + 3], x[4 * k + 4]));
    B[8 - 2 * k] = sub(x[4 * k + 1], x[4 * k + 2]);
    B[7 - 2 * k] = sub(x[4 * k + 4], x[4 * k + 3]);
  }
  dct9Of(A);
  dct9Of(B);
  B[1] = neg(B[1]);
  B[3] = neg(B[3]);
  B[5] = neg(B[5]);
  B[7] = neg(B[7]);
  for (int i = 0; i < 9; ++i) {
    const V C = constant<V>(imdctTwiddleC[i]);
    const V S = constant<V>(imdctTwiddleS[i]);
    const V P = add(mul(A[i], S), mul(B[i], C));
    const V Q = sub(mul(A[i], C), mul(S, B[i]));
    const V old = ov[i];
    x[i] = sub(mul(loadLanes<V>(previous.w[i]), old), mul(loadLanes<V>(window.w[9 + i]), P));
    x[17 - i] = add(mul(loadLanes<V>(window.w[i]), P), mul(loadLanes<V>(previous.w[9 + i]), old));
    ov[i] = Q;
  }
}

}  // namespace
}  // namespace mp3
