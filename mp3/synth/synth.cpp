#include "mp3/synth/synth.h"

#include <cstring>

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

void dct8(float* s) {
  float e = s[0] - s[7];
  float u0 = s[7] + s[0];
  float h = s[1] - s[6];
  float l = s[6] + s[1];
  float m = s[2] - s[5];
  float o = s[5] + s[2];
  float q = s[3] - s[4];
  float u = s[4] + s[3];

  float d1 = u0 - u;
  u = u + u0;
  float v = l - o;
  o = o + l;

  float y0 = o + u;
  float y4 = (u - o) * kC4;

  float a = m + q;
  float b = (h + m) * kC4;
  float ee = e + h;
  float f = (d1 + v) * kC4;

  a = a - ee * kTan;
  float g = a * kSin + ee;
  a = a - g * kTan;

  float hh = e - b;
  float cc = e + b;

  s[0] = y0;
  s[1] = (cc + g) * kK1;
  s[2] = (d1 + f) * kK2;
  s[3] = (hh - a) * kK3;
  s[4] = y4;
  s[5] = (a + hh) * kK5;
  s[6] = (d1 - f) * kK6;
  s[7] = (cc - g) * kK7;
}

// One slot: x and X are 32 values 18 apart.
void dct32Slot(float* x) {
  float t[32];
  for (int k = 0; k < 8; ++k) {
    float a = x[18 * k];
    float b = x[18 * (15 - k)];
    float c = x[18 * (16 + k)];
    float d = x[18 * (31 - k)];
    float p = d + a;
    float r = c + b;
    float f = (b - c) * kDctStage1[k][0];
    float g = (a - d) * kDctStage1[k][1];
    t[k] = r + p;
    t[8 + k] = (p - r) * kDctStage1[k][2];
    t[16 + k] = g + f;
    t[24 + k] = (g - f) * kDctStage1[k][2];
  }
  dct8(t);
  dct8(t + 8);
  dct8(t + 16);
  dct8(t + 24);
  for (int i = 0; i < 7; ++i) {
    float odd = t[24 + i] + t[25 + i];
    x[18 * (4 * i)] = t[i];
    x[18 * (4 * i + 1)] = odd + t[16 + i];
    x[18 * (4 * i + 2)] = t[8 + i] + t[9 + i];
    x[18 * (4 * i + 3)] = odd + t[17 + i];
  }
  x[18 * 28] = t[7];
  x[18 * 29] = t[23] + t[31];
  x[18 * 30] = t[15];
  x[18 * 31] = t[31];
}

// The DCT outputs of one slot into its two rows: the upper values X[31..17] into the upper row,
// the lower values X[1..15] into the lower one, at `first` (0: the slot's own row) or second-slot
// positions (2); X[16] and X[0] go to the slot's own row only. `x0`/`x1` are the slot's outputs
// of channel 0 and 1 (the same for one channel).
void storeSlot(const float* x0, const float* x1, float* upper, int upperOffset, float* lower,
               int lowerOffset, float* own) {
  for (int i = 0; i < 15; ++i) {
    upper[4 * i + upperOffset] = x0[18 * (31 - i)];
    upper[4 * i + upperOffset + 1] = x1[18 * (31 - i)];
    lower[4 * i + lowerOffset] = x0[18 * (1 + i)];
    lower[4 * i + lowerOffset + 1] = x1[18 * (1 + i)];
  }
  own[60] = x0[18 * 16];
  own[61] = x1[18 * 16];
  own[62] = x0[0];
  own[63] = x1[0];
}

}  // namespace

void dct32(float* samples, int slots) {
  for (int s = 0; s < slots; ++s) dct32Slot(samples + s);
}

void synthesizeSamples0And16(int16_t* pcm, int channels, const float* values) {
  // Lag L (ISO/IEC 11172-3 windowing: V[0] of even lags and V[32] of odd lags, V[16] and V[48]
  // for sample 16) at values[64 x (15 - L)]; the current slot never contributes (D[0] = 0,
  // V[16] = 0).
  auto x16 = [values](int lag) { return values[64 * (15 - lag)]; };
  auto x0 = [values](int lag) { return values[64 * (15 - lag) + 2]; };
  const float* w = kSynthWindow0;
  float a = (x16(1) - x16(15)) * w[0];
  a = a + (x16(14) + x16(2)) * w[1];
  a = a + (x16(3) - x16(13)) * w[2];
  a = a + (x16(12) + x16(4)) * w[3];
  a = a + (x16(5) - x16(11)) * w[4];
  a = a + (x16(10) + x16(6)) * w[5];
  a = a + (x16(7) - x16(9)) * w[6];
  a = a + x16(8) * w[7];
  pcm[0] = toSample16(a);

  w = kSynthWindow16;
  float b = x0(1) * w[0];
  b = b + x0(3) * w[1];
  b = b + x0(5) * w[2];
  b = b + x0(7) * w[3];
  b = b - x0(9) * w[4];
  b = b - x0(11) * w[5];
  b = b + x0(13) * w[6];
  b = b - x0(15) * w[7];
  pcm[16 * channels] = toSample16(b);
}

void synthesizeSlotPair(const float* samples, int16_t* pcm, int channels, float* rows) {
  float* before = rows + 14 * 64;  // lower row before the pair's own
  float* own0 = rows + 15 * 64;     // upper row of slot 2p
  float* own1 = rows + 16 * 64;     // lower row of slot 2p + 1
  const float* ch1 = channels == 2 ? samples + 576 : samples;
  storeSlot(samples, ch1, own0, 0, before, 2, own0);
  storeSlot(samples + 1, ch1 + 1, own0, 2, own1, 0, own1);

  // Outputs j and 32 - j of both slots and both channels (lanes: slot 2p channel 0, channel 1,
  // slot 2p + 1 channel 0, channel 1) from lags 0..15 in rows 15 + 2p - L, at the position where
  // each row keeps X[16 + j] (upper rows, even lags) or X[16 - j] (lower rows, odd lags). With
  // a_L = x_L for even and -x_L for odd lags:
  //   T_m = c[2m] a_m + c[2m + 1] a_{15-m},  U_m = +-(c[2m + 1] a_m - c[2m] a_{15-m}),
  // written below with the signs folded in (each the same rounded value).
  int16_t* out0 = pcm;
  int16_t* out1 = pcm + 32 * channels;
  for (int j = 1; j < 16; ++j) {
    const float* c = kSynthWindowRows[j - 1];
    const float* col = own0 + 4 * (15 - j);
    float sumT[4];
    float sumU[4];
    for (int lane = 0; lane < 4; ++lane) {
      float tSum = 0.0f;
      float uSum = 0.0f;
      for (int m = 0; m < 8; ++m) {
        float xm = col[-64 * m + lane];          // lag m
        float xn = col[-64 * (15 - m) + lane];   // lag 15 - m
        float t = (m & 1) ? c[2 * m + 1] * xn - c[2 * m] * xm : c[2 * m] * xm - c[2 * m + 1] * xn;
        float u = c[2 * m + 1] * xm + c[2 * m] * xn;
        if (m == 0) {
          tSum = t;
          uSum = u;
        } else {
          tSum = tSum + t;
          uSum = uSum + u;
        }
      }
      sumT[lane] = tSum;
      sumU[lane] = uSum;
    }
    out0[j * channels] = toSample16(sumT[0]);
    out0[(32 - j) * channels] = toSample16(sumU[0]);
    out1[j * channels] = toSample16(sumT[2]);
    out1[(32 - j) * channels] = toSample16(sumU[2]);
    if (channels == 2) {
      out0[j * 2 + 1] = toSample16(sumT[1]);
      out0[(32 - j) * 2 + 1] = toSample16(sumU[1]);
      out1[j * 2 + 1] = toSample16(sumT[3]);
      out1[(32 - j) * 2 + 1] = toSample16(sumU[3]);
    }
  }

  for (int c = 0; c < channels; ++c) {
    synthesizeSamples0And16(out0 + c, channels, rows + 60 + c);
    synthesizeSamples0And16(out1 + c, channels, rows + 64 + 60 + c);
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
