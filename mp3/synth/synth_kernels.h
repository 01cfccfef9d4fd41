// SPDX-License-Identifier: MIT OR Apache-2.0
// The synthesis's arithmetic, written once over the vector types of mp3/simd.h: four lanes (F4)
// in synth.cpp, and in synth_avx.cpp, which is compiled for AVX, also eight (F8). Each lane runs
// exactly the operations of the single-value formulas, in their order. Everything but the
// declarations below has internal linkage, like mp3/simd.h, so that the AVX file's copies stay
// its own.
#pragma once

#include <cstdint>

#include "mp3/simd.h"
#include "mp3/synth/synth.h"

namespace mp3 {

// The variant for processors with AVX (synth_avx.cpp); same results as dct32 and
// windowSlotPair. Called only where simd::wideAvailable().
void dct32Wide(float* samples, int slots);
void windowSlotPairWide(int16_t* pcm, int channels, const float* rows);
void windowSlotPairWide(float* pcm, int channels, const float* rows);
void floatSamplesTo16Wide(const float* pcm, int16_t* out, size_t count);

namespace {

using simd::F4;
using simd::F8;
using simd::add;
using simd::mul;
using simd::sub;

template <typename V>
V splatOf(float x);
template <>
inline F4 splatOf<F4>(float x) { return simd::splat(x); }
template <>
inline F8 splatOf<F8>(float x) { return simd::splat8(x); }

// First stage of the DCT, k = 0..7: 1 / (2 cos((31 - 2k) pi / 64)), 1 / (2 cos((2k + 1) pi / 64)),
// 1 / (2 cos((2k + 1) pi / 32)), each the nearest single-precision value.
constexpr float kDctStage1[8][3] = {
    {10.1900082f, 0.50060302f, 0.502419293f},  {3.40760851f, 0.505470932f, 0.522498608f},
    {2.05778098f, 0.515447319f, 0.566944063f}, {1.4841646f, 0.531042576f, 0.646821797f},
    {1.16943991f, 0.553103924f, 0.788154602f}, {0.972568214f, 0.582934976f, 1.06067765f},
    {0.839349627f, 0.622504115f, 1.72244716f}, {0.744536281f, 0.674808323f, 5.10114861f},
};

// Eight-point stage.
constexpr float kC4 = 0.707106769f;  // 1 / (2 cos(pi/4))
constexpr float kTan = 0.198912367f;  // tan(pi/16)
constexpr float kSin = 0.382683426f;  // sin(pi/8)
constexpr float kK1 = 0.509795606f;  // 1 / (2 cos(pi/16))
constexpr float kK2 = 0.541196108f;  // 1 / (2 cos(2pi/16))
constexpr float kK3 = 0.601344883f;  // 1 / (2 cos(3pi/16))
constexpr float kK5 = 0.899976194f;  // 1 / (2 cos(5pi/16))
constexpr float kK6 = 1.30656302f;  // 1 / (2 cos(6pi/16))
constexpr float kK7 = 2.56291556f;  // 1 / (2 cos(7pi/16))

template <typename V>
inline void dct8(V* s) {
  V e = sub(s[0], s[7]);
  V u0 = add(s[7], s[0]);
  V h = sub(s[1], s[6]);
  V l = add(s[6], s[1]);
  V m = sub(s[2], s[5]);
  V o = add(s[5], s[2]);
  V q = sub(s[3], s[4]);
  V u = add(s[4], s[3]);

  V d1 = sub(u0, u);
  u = add(u, u0);
  V v = sub(l, o);
  o = add(o, l);

  V y0 = add(o, u);
  V y4 = mul(sub(u, o), splatOf<V>(kC4));

  V a = add(m, q);
  V b = mul(add(h, m), splatOf<V>(kC4));
  V ee = add(e, h);
  V f = mul(add(d1, v), splatOf<V>(kC4));

  a = sub(a, mul(ee, splatOf<V>(kTan)));
  V g = add(mul(a, splatOf<V>(kSin)), ee);
  a = sub(a, mul(g, splatOf<V>(kTan)));

  V hh = sub(e, b);
  V cc = add(e, b);

  s[0] = y0;
  s[1] = mul(add(cc, g), splatOf<V>(kK1));
  s[2] = mul(add(d1, f), splatOf<V>(kK2));
  s[3] = mul(sub(hh, a), splatOf<V>(kK3));
  s[4] = y4;
  s[5] = mul(add(a, hh), splatOf<V>(kK5));
  s[6] = mul(sub(d1, f), splatOf<V>(kK6));
  s[7] = mul(sub(cc, g), splatOf<V>(kK7));
}

// The slots of a DCT group in the lanes: eight (F8), four or two (F4, the rest zero).
template <typename V, int Slots>
inline V loadSlots(const float* p) {
  if constexpr (Slots == 8) {
    return simd::load8(p);
  } else if constexpr (Slots == 4) {
    return simd::load4(p);
  } else {
    return simd::load2(p);
  }
}

template <typename V, int Slots>
inline void storeSlots(float* p, V v) {
  if constexpr (Slots == 8) {
    simd::store8(p, v);
  } else if constexpr (Slots == 4) {
    simd::store4(p, v);
  } else {
    simd::storeLo2(p, v);
  }
}

// Slots consecutive slots' 32 subband samples at x (subband i at 18i) to their DCT outputs at
// the same places. All inputs are read before the first output is stored.
template <typename V, int Slots>
void dct32Group(float* x) {
  V t[32];
  for (int k = 0; k < 8; ++k) {
    V a = loadSlots<V, Slots>(x + 18 * k);
    V b = loadSlots<V, Slots>(x + 18 * (15 - k));
    V c = loadSlots<V, Slots>(x + 18 * (16 + k));
    V d = loadSlots<V, Slots>(x + 18 * (31 - k));
    V p = add(d, a);
    V r = add(c, b);
    V f = mul(sub(b, c), splatOf<V>(kDctStage1[k][0]));
    V g = mul(sub(a, d), splatOf<V>(kDctStage1[k][1]));
    t[k] = add(r, p);
    t[8 + k] = mul(sub(p, r), splatOf<V>(kDctStage1[k][2]));
    t[16 + k] = add(g, f);
    t[24 + k] = mul(sub(g, f), splatOf<V>(kDctStage1[k][2]));
  }
  dct8(t);
  dct8(t + 8);
  dct8(t + 16);
  dct8(t + 24);
  for (int i = 0; i < 7; ++i) {
    V odd = add(t[24 + i], t[25 + i]);
    storeSlots<V, Slots>(x + 18 * (4 * i), t[i]);
    storeSlots<V, Slots>(x + 18 * (4 * i + 1), add(odd, t[16 + i]));
    storeSlots<V, Slots>(x + 18 * (4 * i + 2), add(t[8 + i], t[9 + i]));
    storeSlots<V, Slots>(x + 18 * (4 * i + 3), add(odd, t[17 + i]));
  }
  storeSlots<V, Slots>(x + 18 * 28, t[7]);
  storeSlots<V, Slots>(x + 18 * 29, add(t[23], t[31]));
  storeSlots<V, Slots>(x + 18 * 30, t[15]);
  storeSlots<V, Slots>(x + 18 * 31, t[31]);
}

// Slots s.. slots - 1 (fewer than four) of one channel: two in two lanes, any other number in
// the lanes of a copy.
inline void dct32Remainder(float* samples, int s, int slots) {
  if (slots - s == 2) {
    dct32Group<F4, 2>(samples + s);
  } else if (s < slots) {
    const int n = slots - s;
    float lanes[32 * 18] = {};
    for (int i = 0; i < 32; ++i) {
      for (int l = 0; l < n; ++l) lanes[18 * i + l] = samples[18 * i + s + l];
    }
    dct32Group<F4, 4>(lanes);
    for (int k = 0; k < 32; ++k) {
      for (int l = 0; l < n; ++l) samples[18 * k + s + l] = lanes[18 * k + l];
    }
  }
}

// The window rows with each coefficient in the lanes of a vector, so that every product takes its
// coefficient straight from memory: four lanes per row j = 1..15, and for the wide variant eight
// lanes holding rows j + 1 (lanes 0..3) and j (lanes 4..7) for j = 1, 3, ..., 13.
struct WindowLanes4 {
  alignas(16) float c[15][16][4];
};

struct WindowLanes8 {
  alignas(32) float c[7][16][8];
};

inline WindowLanes4 makeWindowLanes4() {
  WindowLanes4 w;
  for (int j = 0; j < 15; ++j) {
    for (int i = 0; i < 16; ++i) {
      for (int l = 0; l < 4; ++l) w.c[j][i][l] = kSynthWindowRows[j][i];
    }
  }
  return w;
}

inline WindowLanes8 makeWindowLanes8() {
  WindowLanes8 w;
  for (int q = 0; q < 7; ++q) {
    for (int i = 0; i < 16; ++i) {
      for (int l = 0; l < 8; ++l) w.c[q][i][l] = kSynthWindowRows[l < 4 ? 2 * q + 1 : 2 * q][i];
    }
  }
  return w;
}

// Term m of the sums for outputs j and 32 - j (see windowSlotPair): the lags m and 15 - m at
// col, the coefficients c[2m] and c[2m + 1] of the window row(s) in lanes.
template <typename V, int W, int m>
inline void windowTerm(const float* col, const float* cA, const float* cB, V* T, V* U) {
  V a, b, xm, xn;
  if constexpr (W == 8) {
    a = simd::load8Aligned(cA);
    b = simd::load8Aligned(cB);
    xm = simd::load8(col - 64 * m);          // lag m
    xn = simd::load8(col - 64 * (15 - m));   // lag 15 - m
  } else {
    a = simd::load4Aligned(cA);
    b = simd::load4Aligned(cB);
    xm = simd::load4(col - 64 * m);
    xn = simd::load4(col - 64 * (15 - m));
  }
  const V t = (m & 1) ? sub(mul(b, xn), mul(a, xm)) : sub(mul(a, xm), mul(b, xn));
  const V u = add(mul(b, xm), mul(a, xn));
  if (m == 0) {
    *T = t;
    *U = u;
  } else {
    *T = add(*T, t);
    *U = add(*U, u);
  }
}

// All eight terms, in order, for one window row (V = F4, c = 4 lanes) or two (F8, 8 lanes).
template <typename V, int W>
inline void windowSums(const float* col, const float (*c)[W], V* T, V* U) {
  windowTerm<V, W, 0>(col, c[0], c[1], T, U);
  windowTerm<V, W, 1>(col, c[2], c[3], T, U);
  windowTerm<V, W, 2>(col, c[4], c[5], T, U);
  windowTerm<V, W, 3>(col, c[6], c[7], T, U);
  windowTerm<V, W, 4>(col, c[8], c[9], T, U);
  windowTerm<V, W, 5>(col, c[10], c[11], T, U);
  windowTerm<V, W, 6>(col, c[12], c[13], T, U);
  windowTerm<V, W, 7>(col, c[14], c[15], T, U);
}

// Outputs j and 32 - j of the four lanes (slot 2p channel 0, channel 1, slot 2p + 1 channel 0,
// channel 1) into out[s][2n + c], output n of slot 2p + s, channel c.
inline void storeOutputs(int j, F4 T, F4 U, float (*out)[64]) {
  simd::storeLo2(out[0] + 2 * j, T);
  simd::storeHi2(out[1] + 2 * j, T);
  simd::storeLo2(out[0] + 2 * (32 - j), U);
  simd::storeHi2(out[1] + 2 * (32 - j), U);
}

// Row j of the window for the pair whose upper row is own0.
inline void windowRow(int j, const float* own0, const WindowLanes4& w, float (*out)[64]) {
  F4 T, U;
  windowSums<F4, 4>(own0 + 4 * (15 - j), w.c[j - 1], &T, &U);
  storeOutputs(j, T, U, out);
}

// Rows j = 2q + 1 and j + 1 in one: their columns lie side by side in every row (j + 1 first).
inline void windowRowPair(int q, const float* own0, const WindowLanes8& w, float (*out)[64]) {
  const int j = 2 * q + 1;
  F8 T, U;
  windowSums<F8, 8>(own0 + 4 * (15 - j) - 4, w.c[q], &T, &U);
  storeOutputs(j + 1, simd::lowHalf(T), simd::lowHalf(U), out);
  storeOutputs(j, simd::highHalf(T), simd::highHalf(U), out);
}

// Output samples 0 and 16 of both slots and channels of a pair, in the four lanes. `rows` points
// at row 2p of the working buffer: slot 2p's lag L lies in row 15 - L, slot 2p + 1's one row
// further, each with X[16] at 60, 61 and X[0] at 62, 63. Lag L: V[0] of even and V[32] of odd
// lags, V[16] and V[48] for sample 16 (ISO/IEC 11172-3 windowing); the current slot never
// contributes (D[0] = 0, V[16] = 0).
inline void synthesizeSamples0And16(const float* rows, float (*out)[64]) {
  auto x16 = [rows](int lag) {
    const float* row = rows + 64 * (15 - lag);
    return simd::load2x2(row + 60, row + 64 + 60);
  };
  auto x0 = [rows](int lag) {
    const float* row = rows + 64 * (15 - lag);
    return simd::load2x2(row + 62, row + 64 + 62);
  };
  const float* w = kSynthWindow0;
  F4 a = mul(sub(x16(1), x16(15)), simd::splat(w[0]));
  a = add(a, mul(add(x16(14), x16(2)), simd::splat(w[1])));
  a = add(a, mul(sub(x16(3), x16(13)), simd::splat(w[2])));
  a = add(a, mul(add(x16(12), x16(4)), simd::splat(w[3])));
  a = add(a, mul(sub(x16(5), x16(11)), simd::splat(w[4])));
  a = add(a, mul(add(x16(10), x16(6)), simd::splat(w[5])));
  a = add(a, mul(sub(x16(7), x16(9)), simd::splat(w[6])));
  a = add(a, mul(x16(8), simd::splat(w[7])));

  w = kSynthWindow16;
  F4 b = mul(x0(1), simd::splat(w[0]));
  b = add(b, mul(x0(3), simd::splat(w[1])));
  b = add(b, mul(x0(5), simd::splat(w[2])));
  b = add(b, mul(x0(7), simd::splat(w[3])));
  b = sub(b, mul(x0(9), simd::splat(w[4])));
  b = sub(b, mul(x0(11), simd::splat(w[5])));
  b = add(b, mul(x0(13), simd::splat(w[6])));
  b = sub(b, mul(x0(15), simd::splat(w[7])));

  simd::storeLo2(out[0], a);
  simd::storeHi2(out[1], a);
  simd::storeLo2(out[0] + 32, b);
  simd::storeHi2(out[1] + 32, b);
}

// The pair's outputs to 16 bits; slot 2p + 1 follows slot 2p, 32 x channels samples later.
inline void storePcm(const float (*out)[64], int channels, int16_t* pcm) {
  for (int slot = 0; slot < 2; ++slot) {
    const float* o = out[slot];
    if (channels == 2) {
      for (int q = 0; q < 64; q += 8) {
        simd::toSample16x8(simd::load4(o + q), simd::load4(o + q + 4), pcm + 64 * slot + q);
      }
    } else {
      for (int q = 0; q < 32; q += 8) {
        const F4 a = simd::evenLanes(simd::load4(o + 2 * q), simd::load4(o + 2 * q + 4));
        const F4 b = simd::evenLanes(simd::load4(o + 2 * q + 8), simd::load4(o + 2 * q + 12));
        simd::toSample16x8(a, b, pcm + 32 * slot + q);
      }
    }
  }
}

// The pair's outputs as floats, 1.0 at full scale: each value times 2^-15, which is exact (it
// only changes the exponent), so these are the very values storePcm rounds, on every path.
inline void storePcm(const float (*out)[64], int channels, float* pcm) {
  const F4 scale = simd::splat(kFloatSampleScale);
  for (int slot = 0; slot < 2; ++slot) {
    const float* o = out[slot];
    if (channels == 2) {
      for (int q = 0; q < 64; q += 4) simd::store4(pcm + 64 * slot + q, mul(simd::load4(o + q), scale));
    } else {
      for (int q = 0; q < 32; q += 4) {
        const F4 a = simd::evenLanes(simd::load4(o + 2 * q), simd::load4(o + 2 * q + 4));
        simd::store4(pcm + 32 * slot + q, mul(a, scale));
      }
    }
  }
}

}  // namespace
}  // namespace mp3
