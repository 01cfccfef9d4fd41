#include "mp3/synth/synth.h"

#include <cstring>

#include "mp3/simd.h"

namespace mp3 {

namespace {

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


// Every function below works on four independent lanes at once (four slots of one channel in
// the DCT, the two slots and two channels of a pair in the windowing), each lane with exactly the
// operations and order of the scalar formulas.
using simd::F4;
using simd::add;
using simd::mul;
using simd::splat;
using simd::sub;

inline void dct8(F4* s) {
  F4 e = sub(s[0], s[7]);
  F4 u0 = add(s[7], s[0]);
  F4 h = sub(s[1], s[6]);
  F4 l = add(s[6], s[1]);
  F4 m = sub(s[2], s[5]);
  F4 o = add(s[5], s[2]);
  F4 q = sub(s[3], s[4]);
  F4 u = add(s[4], s[3]);

  F4 d1 = sub(u0, u);
  u = add(u, u0);
  F4 v = sub(l, o);
  o = add(o, l);

  F4 y0 = add(o, u);
  F4 y4 = mul(sub(u, o), splat(kC4));

  F4 a = add(m, q);
  F4 b = mul(add(h, m), splat(kC4));
  F4 ee = add(e, h);
  F4 f = mul(add(d1, v), splat(kC4));

  a = sub(a, mul(ee, splat(kTan)));
  F4 g = add(mul(a, splat(kSin)), ee);
  a = sub(a, mul(g, splat(kTan)));

  F4 hh = sub(e, b);
  F4 cc = add(e, b);

  s[0] = y0;
  s[1] = mul(add(cc, g), splat(kK1));
  s[2] = mul(add(d1, f), splat(kK2));
  s[3] = mul(sub(hh, a), splat(kK3));
  s[4] = y4;
  s[5] = mul(add(a, hh), splat(kK5));
  s[6] = mul(sub(d1, f), splat(kK6));
  s[7] = mul(sub(cc, g), splat(kK7));
}

// x[i]: subband i of four slots; X[k]: their DCT outputs (X may be x).
void dct32x4(const F4* x, F4* X) {
  F4 t[32];
  for (int k = 0; k < 8; ++k) {
    F4 a = x[k];
    F4 b = x[15 - k];
    F4 c = x[16 + k];
    F4 d = x[31 - k];
    F4 p = add(d, a);
    F4 r = add(c, b);
    F4 f = mul(sub(b, c), splat(kDctStage1[k][0]));
    F4 g = mul(sub(a, d), splat(kDctStage1[k][1]));
    t[k] = add(r, p);
    t[8 + k] = mul(sub(p, r), splat(kDctStage1[k][2]));
    t[16 + k] = add(g, f);
    t[24 + k] = mul(sub(g, f), splat(kDctStage1[k][2]));
  }
  dct8(t);
  dct8(t + 8);
  dct8(t + 16);
  dct8(t + 24);
  for (int i = 0; i < 7; ++i) {
    F4 odd = add(t[24 + i], t[25 + i]);
    X[4 * i] = t[i];
    X[4 * i + 1] = add(odd, t[16 + i]);
    X[4 * i + 2] = add(t[8 + i], t[9 + i]);
    X[4 * i + 3] = add(odd, t[17 + i]);
  }
  X[28] = t[7];
  X[29] = add(t[23], t[31]);
  X[30] = t[15];
  X[31] = t[31];
}

// Output samples 0 and 16 of both slots and channels of a pair (lanes: slot 2p channel 0,
// channel 1, slot 2p + 1 channel 0, channel 1). `rows` points at row 2p of the working buffer:
// slot 2p's lag L lies in row 15 - L, slot 2p + 1's one row further, each with X[16] at 60, 61
// and X[0] at 62, 63. Lag L: V[0] of even and V[32] of odd lags, V[16] and V[48] for sample 16
// (ISO/IEC 11172-3 windowing); the current slot never contributes (D[0] = 0, V[16] = 0).
void synthesizeSamples0And16(const float* rows, F4* sample0, F4* sample16) {
  auto x16 = [rows](int lag) {
    const float* row = rows + 64 * (15 - lag);
    return simd::load2x2(row + 60, row + 64 + 60);
  };
  auto x0 = [rows](int lag) {
    const float* row = rows + 64 * (15 - lag);
    return simd::load2x2(row + 62, row + 64 + 62);
  };
  const float* w = kSynthWindow0;
  F4 a = mul(sub(x16(1), x16(15)), splat(w[0]));
  a = add(a, mul(add(x16(14), x16(2)), splat(w[1])));
  a = add(a, mul(sub(x16(3), x16(13)), splat(w[2])));
  a = add(a, mul(add(x16(12), x16(4)), splat(w[3])));
  a = add(a, mul(sub(x16(5), x16(11)), splat(w[4])));
  a = add(a, mul(add(x16(10), x16(6)), splat(w[5])));
  a = add(a, mul(sub(x16(7), x16(9)), splat(w[6])));
  *sample0 = add(a, mul(x16(8), splat(w[7])));

  w = kSynthWindow16;
  F4 b = mul(x0(1), splat(w[0]));
  b = add(b, mul(x0(3), splat(w[1])));
  b = add(b, mul(x0(5), splat(w[2])));
  b = add(b, mul(x0(7), splat(w[3])));
  b = sub(b, mul(x0(9), splat(w[4])));
  b = sub(b, mul(x0(11), splat(w[5])));
  b = add(b, mul(x0(13), splat(w[6])));
  *sample16 = sub(b, mul(x0(15), splat(w[7])));
}

// The window rows with each coefficient in four lanes: every product takes its coefficient
// straight from memory.
struct WindowLanes {
  alignas(16) float c[15][16][4];
};

WindowLanes makeWindowLanes() {
  WindowLanes w;
  for (int j = 0; j < 15; ++j) {
    for (int i = 0; i < 16; ++i) {
      for (int l = 0; l < 4; ++l) w.c[j][i][l] = kSynthWindowRows[j][i];
    }
  }
  return w;
}

const WindowLanes kWindowLanes = makeWindowLanes();

// Term m of the sums for outputs j and 32 - j (see synthesizeSlotPair); c is the window row in
// lanes, c[2m] and c[2m + 1] its coefficients for this term.
template <int m>
inline void windowTerm(const float* col, const float (*c)[4], F4* T, F4* U) {
  const F4 cA = simd::load4Aligned(c[2 * m]);
  const F4 cB = simd::load4Aligned(c[2 * m + 1]);
  const F4 xm = simd::load4(col - 64 * m);          // lag m
  const F4 xn = simd::load4(col - 64 * (15 - m));   // lag 15 - m
  const F4 t = (m & 1) ? sub(mul(cB, xn), mul(cA, xm)) : sub(mul(cA, xm), mul(cB, xn));
  const F4 u = add(mul(cB, xm), mul(cA, xn));
  if (m == 0) {
    *T = t;
    *U = u;
  } else {
    *T = add(*T, t);
    *U = add(*U, u);
  }
}

}  // namespace

void dct32(float* samples, int slots) {
  F4 x[32];
  int s = 0;
  for (; s + 4 <= slots; s += 4) {
    for (int i = 0; i < 32; ++i) x[i] = simd::load4(samples + 18 * i + s);
    dct32x4(x, x);
    for (int k = 0; k < 32; ++k) simd::store4(samples + 18 * k + s, x[k]);
  }
  if (slots - s == 2) {  // the last two slots of 18, in the first two lanes
    for (int i = 0; i < 32; ++i) x[i] = simd::load2(samples + 18 * i + s);
    dct32x4(x, x);
    for (int k = 0; k < 32; ++k) simd::storeLo2(samples + 18 * k + s, x[k]);
  } else if (s < slots) {  // any other remainder, in the first lanes
    const int n = slots - s;
    float lanes[32][4] = {};
    for (int i = 0; i < 32; ++i) {
      for (int l = 0; l < n; ++l) lanes[i][l] = samples[18 * i + s + l];
    }
    for (int i = 0; i < 32; ++i) x[i] = simd::load4(lanes[i]);
    dct32x4(x, x);
    for (int k = 0; k < 32; ++k) simd::store4(lanes[k], x[k]);
    for (int k = 0; k < 32; ++k) {
      for (int l = 0; l < n; ++l) samples[18 * k + s + l] = lanes[k][l];
    }
  }
}

void synthesizeSlotPair(const float* samples, int16_t* pcm, int channels, float* rows) {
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

  // Outputs j and 32 - j of the four lanes from lags 0..15 in rows 15 + 2p - L, at the position
  // where each row keeps X[16 + j] (upper rows, even lags) or X[16 - j] (lower rows, odd lags).
  // With a_L = x_L for even and -x_L for odd lags:
  //   T_m = c[2m] a_m + c[2m + 1] a_{15-m},  U_m = +-(c[2m + 1] a_m - c[2m] a_{15-m}),
  // written with the signs folded in (each the same rounded value), summed from m = 0 up.
  // out[s][2n + c] collects output n of slot 2p + s, channel c.
  float out[2][64];
  for (int j = 1; j < 16; ++j) {
    const float(*c)[4] = kWindowLanes.c[j - 1];
    const float* col = own0 + 4 * (15 - j);
    F4 T, U;
    windowTerm<0>(col, c, &T, &U);
    windowTerm<1>(col, c, &T, &U);
    windowTerm<2>(col, c, &T, &U);
    windowTerm<3>(col, c, &T, &U);
    windowTerm<4>(col, c, &T, &U);
    windowTerm<5>(col, c, &T, &U);
    windowTerm<6>(col, c, &T, &U);
    windowTerm<7>(col, c, &T, &U);
    simd::storeLo2(out[0] + 2 * j, T);
    simd::storeHi2(out[1] + 2 * j, T);
    simd::storeLo2(out[0] + 2 * (32 - j), U);
    simd::storeHi2(out[1] + 2 * (32 - j), U);
  }
  F4 sample0, sample16;
  synthesizeSamples0And16(rows, &sample0, &sample16);
  simd::storeLo2(out[0], sample0);
  simd::storeHi2(out[1], sample0);
  simd::storeLo2(out[0] + 32, sample16);
  simd::storeHi2(out[1] + 32, sample16);

  // To 16 bits; slot 2p + 1 follows slot 2p, 32 x channels samples later.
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

void synthesize(float* history, float* samples, int slots, int channels, int16_t* pcm,
                float* work) {
  for (int c = 0; c < channels; ++c) dct32(samples + 576 * c, slots);
  std::memcpy(work, history, sizeof(float) * kSynthHistoryValues);
  for (int p = 0; p < slots / 2; ++p) {
    synthesizeSlotPair(samples + 2 * p, pcm + 64 * channels * p, channels, work + 128 * p);
  }
  // The 15 newest rows become the history. With one channel, channel 1's half keeps what it held.
  const float* newest = work + 64 * slots;
  if (channels == 2) {
    std::memcpy(history, newest, sizeof(float) * kSynthHistoryValues);
  } else {
    for (int i = 0; i < kSynthHistoryValues; i += 2) history[i] = newest[i];
  }
}

}  // namespace mp3
