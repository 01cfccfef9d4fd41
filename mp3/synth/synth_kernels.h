// SPDX-License-Identifier: MIT OR Apache-2.0
// The synthesis's arithmetic, written once over the vector types of mp3/simd.h: four lanes (F4)
// in synth.cpp, and in synth_avx.cpp, which is compiled for AVX, also eight (F8). Each lane runs
// exactly the operations of the single-value formulas, in their order. Everything but the
// declarations below has internal linkage, like mp3/simd.h, so that the AVX file's copies stay
// its own.
//
// The lanes of a vector are consecutive time slots of one channel (or, for the last two slots of
// an 18-slot block, two slots of each channel). Every subband's DCT outputs are kept in a row of
// their own per channel (synth.h, kSynthRowStride), the 15 slots before the block first, so that
// the value of subband k, lag L of the lanes' slots t.. is one load at row k, position 15 + t - L.
#pragma once

#include <cstdint>

#include "mp3/simd.h"
#include "mp3/synth/synth.h"

namespace mp3 {

// The variant for processors with AVX (synth_avx.cpp); the same results as the four-lane code.
// Called only where simd::wideAvailable().
void synthesizeWide(float* rows, const float* samples, int slots, int channels, float* planar,
                    float* work);
void floatSamplesTo16Wide(const float* pcm, int16_t* out, size_t count);
void planarTo16Wide(const float* planar, int slots, int channels, int16_t* pcm);

namespace {

using simd::F4;
using simd::F8;
using simd::add;
using simd::mul;
using simd::sub;

constexpr int kRow = kSynthRowStride;
constexpr int kPast = 15;  // history slots in front of a row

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

// The DCT of the slots in the lanes: load(i) gives subband i's samples, store(k, X) takes output
// k. All inputs are read before the first output is stored.
template <typename V, typename Load, typename Store>
inline void dct32Lanes(Load load, Store store) {
  V t[32];
  for (int k = 0; k < 8; ++k) {
    V a = load(k);
    V b = load(15 - k);
    V c = load(16 + k);
    V d = load(31 - k);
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
    store(4 * i, t[i]);
    store(4 * i + 1, add(odd, t[16 + i]));
    store(4 * i + 2, add(t[8 + i], t[9 + i]));
    store(4 * i + 3, add(odd, t[17 + i]));
  }
  store(28, t[7]);
  store(29, add(t[23], t[31]));
  store(30, t[15]);
  store(31, t[31]);
}

// Eight slots from `in` (subband i at in + 18i) into the rows from `out` (subband k at out + kRow k).
inline void dct32Eight(const float* in, float* out) {
  dct32Lanes<F8>([in](int i) { return simd::load8(in + 18 * i); },
                 [out](int k, F8 x) { simd::store8(out + kRow * k, x); });
}

inline void dct32Four(const float* in, float* out) {
  dct32Lanes<F4>([in](int i) { return simd::load4(in + 18 * i); },
                 [out](int k, F4 x) { simd::store4(out + kRow * k, x); });
}

// Four slots of each of two channels in the eight lanes.
inline void dct32FourPairs(const float* in0, const float* in1, float* out0, float* out1) {
  dct32Lanes<F8>([in0, in1](int i) { return simd::load4x2(in0 + 18 * i, in1 + 18 * i); },
                 [out0, out1](int k, F8 x) {
                   simd::store4(out0 + kRow * k, simd::lowHalf(x));
                   simd::store4(out1 + kRow * k, simd::highHalf(x));
                 });
}

// Two slots of one channel (the upper lanes zero).
inline void dct32Two(const float* in, float* out) {
  dct32Lanes<F4>([in](int i) { return simd::load2(in + 18 * i); },
                 [out](int k, F4 x) { simd::storeLo2(out + kRow * k, x); });
}

// Two slots of each of two channels in the four lanes.
inline void dct32TwoPairs(const float* in0, const float* in1, float* out0, float* out1) {
  dct32Lanes<F4>([in0, in1](int i) { return simd::load2x2(in0 + 18 * i, in1 + 18 * i); },
                 [out0, out1](int k, F4 x) {
                   simd::storeLo2(out0 + kRow * k, x);
                   simd::storeHi2(out1 + kRow * k, x);
                 });
}

// The window with each coefficient in the four lanes of a vector, so that a four-lane product
// takes its coefficient straight from memory and eight lanes take it with one load (a table of
// eight-lane vectors would be twice as large, and the cache holds it between blocks less
// often): rows j = 1..15 (kSynthWindowRows), then the coefficients of output samples 0 and 16
// (kSynthWindow0, kSynthWindow16).
struct WindowLanes {
  alignas(16) float c[15][16][4];
  alignas(16) float w0[8][4];
  alignas(16) float w16[8][4];
};

inline WindowLanes makeWindowLanes() {
  WindowLanes w;
  for (int l = 0; l < 4; ++l) {
    for (int j = 0; j < 15; ++j) {
      for (int i = 0; i < 16; ++i) w.c[j][i][l] = kSynthWindowRows[j][i];
    }
    for (int i = 0; i < 8; ++i) {
      w.w0[i][l] = kSynthWindow0[i];
      w.w16[i][l] = kSynthWindow16[i];
    }
  }
  return w;
}

// Holds two running sums in registers at this point of the computation (no instruction): the
// terms of the windowed sums are then worked out one after the other, each loading its two lags
// once for both sums, rather than one sum after the other with every lag loaded twice.
template <typename V>
inline void pinSums(V&, V&) {}
#if defined(__GNUC__) && defined(QUENBAR_SIMD_SSE2)
inline void pinSums(__m128& a, __m128& b) { __asm__("" : "+x"(a), "+x"(b)); }
#if defined(__AVX__) && !defined(QUENBAR_NO_AVX)
inline void pinSums(__m256& a, __m256& b) { __asm__("" : "+x"(a), "+x"(b)); }
#endif
#endif

template <typename V>
inline V coefficient(const float* c) {
  if constexpr (sizeof(V) == 32) {
    return simd::load4Twice(c);
  } else {
    return simd::load4Aligned(c);
  }
}

template <typename V>
inline void storeLanes(float* p, V v) {
  if constexpr (sizeof(V) == 32) {
    simd::store8(p, v);
  } else {
    simd::store4(p, v);
  }
}

// The windowed sums of G groups of lanes into out[g][n][lane], output sample n = 0..31; the
// groups share each coefficient's load. at[g](k, L) gives DCT output k of lag L of group g's
// slots.
//
// Outputs j and 32 - j (j = 1..15) from lags 0..15, each x_L the lag's X[16 + j] (even lags) or
// X[16 - j] (odd lags). With a_L = x_L for even and -x_L for odd lags:
//   T_m = c[2m] a_m + c[2m + 1] a_{15-m},  U_m = +-(c[2m + 1] a_m - c[2m] a_{15-m}),
// written with the signs folded in (each the same rounded value), summed from m = 0 up. Output
// 0 from X[16] and output 16 from X[0] of the lags before (ISO/IEC 11172-3 windowing; the
// current slot never contributes: D[0] = 0, V[16] = 0).
template <typename V, int W, int G, typename At>
inline void windowLanes(const At (&at)[G], const WindowLanes& w, float (*const (&out)[G])[W]) {
  for (int j = 1; j < 16; ++j) {
    const float(*c)[4] = w.c[j - 1];
    V T[G], U[G];
    for (int g = 0; g < G; ++g) T[g] = U[g] = splatOf<V>(0.0f);  // set by the first term
#pragma GCC unroll 8
    for (int m = 0; m < 8; ++m) {
      const int evenLag = (m & 1) ? 15 - m : m;  // the even one of lags m and 15 - m
      const V a = coefficient<V>(c[2 * m]);
      const V b = coefficient<V>(c[2 * m + 1]);
#pragma GCC unroll 2
      for (int g = 0; g < G; ++g) {
        const V xe = at[g](16 + j, evenLag);
        const V xo = at[g](16 - j, 15 - evenLag);
        const V xm = (m & 1) ? xo : xe;  // lag m
        const V xn = (m & 1) ? xe : xo;  // lag 15 - m
        const V t = (m & 1) ? sub(mul(b, xn), mul(a, xm)) : sub(mul(a, xm), mul(b, xn));
        const V u = add(mul(b, xm), mul(a, xn));
        if (m == 0) {
          T[g] = t;
          U[g] = u;
        } else {
          T[g] = add(T[g], t);
          U[g] = add(U[g], u);
        }
        pinSums(T[g], U[g]);
      }
    }
    for (int g = 0; g < G; ++g) {
      storeLanes(out[g][j], T[g]);
      storeLanes(out[g][32 - j], U[g]);
    }
  }
  for (int g = 0; g < G; ++g) {
    const At& x = at[g];
    const auto w0 = [&w](int i) { return coefficient<V>(w.w0[i]); };
    const auto w16 = [&w](int i) { return coefficient<V>(w.w16[i]); };
    V a = mul(sub(x(16, 1), x(16, 15)), w0(0));
    a = add(a, mul(add(x(16, 14), x(16, 2)), w0(1)));
    a = add(a, mul(sub(x(16, 3), x(16, 13)), w0(2)));
    a = add(a, mul(add(x(16, 12), x(16, 4)), w0(3)));
    a = add(a, mul(sub(x(16, 5), x(16, 11)), w0(4)));
    a = add(a, mul(add(x(16, 10), x(16, 6)), w0(5)));
    a = add(a, mul(sub(x(16, 7), x(16, 9)), w0(6)));
    a = add(a, mul(x(16, 8), w0(7)));

    V b = mul(x(0, 1), w16(0));
    b = add(b, mul(x(0, 3), w16(1)));
    b = add(b, mul(x(0, 5), w16(2)));
    b = add(b, mul(x(0, 7), w16(3)));
    b = sub(b, mul(x(0, 9), w16(4)));
    b = sub(b, mul(x(0, 11), w16(5)));
    b = add(b, mul(x(0, 13), w16(6)));
    b = sub(b, mul(x(0, 15), w16(7)));
    storeLanes(out[g][0], a);
    storeLanes(out[g][16], b);
  }
}

// Lanes first..first + 3 of a group's outputs to the slots' rows of 32 samples: lane l to
// dest[l] (null for a lane without a slot).
template <int W>
inline void scatterLanes(const float (*out)[W], int first, float* const* dest) {
  for (int n = 0; n < 32; n += 4) {
    F4 a = simd::load4(out[n] + first);
    F4 b = simd::load4(out[n + 1] + first);
    F4 c = simd::load4(out[n + 2] + first);
    F4 d = simd::load4(out[n + 3] + first);
    simd::transpose4(a, b, c, d);
    if (dest[0] != nullptr) simd::store4(dest[0] + n, a);
    if (dest[1] != nullptr) simd::store4(dest[1] + n, b);
    if (dest[2] != nullptr) simd::store4(dest[2] + n, c);
    if (dest[3] != nullptr) simd::store4(dest[3] + n, d);
  }
}

// A group of eight lanes' outputs to the slots' rows of 32 samples: lane l to dest[l].
inline void scatterEight(const float (*out)[8], float* const* dest) {
  for (int n = 0; n < 32; n += 8) {
    F8 r[8];
    for (int i = 0; i < 8; ++i) r[i] = simd::load8Aligned(out[n + i]);
    simd::transpose8(r);
    for (int l = 0; l < 8; ++l) simd::store8(dest[l] + n, r[l]);
  }
}

// The lag loads of the lanes' slots: slots t.. of one channel's rows, or two slots of each
// channel (lanes 0, 1 and 2, 3).
struct EightSlots {
  const float* rows;
  int t;
  F8 operator()(int k, int lag) const { return simd::load8(rows + kRow * k + kPast + t - lag); }
};

struct FourSlotPairs {
  const float* rows0;
  const float* rows1;
  int t;
  F8 operator()(int k, int lag) const {
    const int at = kRow * k + kPast + t - lag;
    return simd::load4x2(rows0 + at, rows1 + at);
  }
};

struct FourSlots {
  const float* rows;
  int t;
  F4 operator()(int k, int lag) const { return simd::load4(rows + kRow * k + kPast + t - lag); }
};

struct TwoSlotPairs {
  const float* rows0;
  const float* rows1;
  int t;
  F4 operator()(int k, int lag) const {
    const int at = kRow * k + kPast + t - lag;
    return simd::load2x2(rows0 + at, rows1 + at);
  }
};

// One channel's slots t..t + 3 (of which `valid`) into the planar output (32 samples a slot).
inline void windowFour(const float* rows, int t, int valid, const WindowLanes& w, float* planar) {
  alignas(16) float out[32][4];
  const FourSlots at[1] = {{rows, t}};
  float(*const outs[1])[4] = {out};
  windowLanes<F4, 4, 1>(at, w, outs);
  float* dest[4];
  for (int l = 0; l < 4; ++l) dest[l] = l < valid ? planar + 32 * (t + l) : nullptr;
  scatterLanes<4>(out, 0, dest);
}

// Slots t and t + 1 of both channels (planar: channel 1 576 values after channel 0).
inline void windowTwoPairs(const float* rows0, const float* rows1, int t, const WindowLanes& w,
                           float* planar) {
  alignas(16) float out[32][4];
  const TwoSlotPairs at[1] = {{rows0, rows1, t}};
  float(*const outs[1])[4] = {out};
  windowLanes<F4, 4, 1>(at, w, outs);
  float* const dest[4] = {planar + 32 * t, planar + 32 * (t + 1), planar + 576 + 32 * t,
                          planar + 576 + 32 * (t + 1)};
  scatterLanes<4>(out, 0, dest);
}

// After a block of `slots` slots the rows' last 15 slots move to the front, the history of the
// next block.
// Sixteen values move (the sixteenth goes where the next block's first slot will be written).
inline void keepHistory(float* rows, int slots) {
  for (int k = 0; k < 32; ++k) {
    float* row = rows + kRow * k;
    const F4 a = simd::load4(row + slots);
    const F4 b = simd::load4(row + slots + 4);
    const F4 c = simd::load4(row + slots + 8);
    const F4 d = simd::load4(row + slots + 12);
    simd::store4(row, a);
    simd::store4(row + 4, b);
    simd::store4(row + 8, c);
    simd::store4(row + 12, d);
  }
}

}  // namespace
}  // namespace mp3
