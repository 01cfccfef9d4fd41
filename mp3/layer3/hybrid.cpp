#include "mp3/layer3/hybrid.h"

#include "mp3/layer3/tables.h"

namespace mp3 {

int mixedLongSubbands(const uint8_t* header) {
  const bool mpeg25 = (header[1] & 0x10) == 0;
  return mpeg25 && ((header[2] >> 2) & 3) == 2 ? 4 : 2;
}

void dct9(float* v) {
  const float kCos10 = dctCosines[0], kCos20 = dctCosines[1], kCos30 = dctCosines[2];
  const float kCos40 = dctCosines[3], kCos50 = dctCosines[4], kCos70 = dctCosines[5];
  const float kCos80 = dctCosines[6];
  const float a = v[0] + 0.5f * v[6];
  const float b = v[0] - v[6];
  const float c = (v[4] + v[2]) * kCos20;
  const float d = (v[8] + v[2]) * kCos40;
  const float e = (v[4] - v[8]) * kCos80;
  const float f = (v[8] - v[2]) + v[4];
  const float g = b - 0.5f * f;
  const float v4 = f + b;
  const float h = (a - d) + e;
  const float l = (a - c) + d;
  const float j = (c + a) - e;
  const float o = v[3] * kCos30;
  const float p = (v[5] + v[1]) * kCos10;
  const float q = (v[5] - v[7]) * kCos70;
  const float r = (v[7] + v[1]) * kCos50;
  const float s = ((v[1] - v[5]) - v[7]) * kCos30;
  const float B = (p - o) - r;
  const float C = (q - o) - p;
  const float D = (o + q) - r;
  v[0] = j - C;
  v[1] = s + g;
  v[2] = l - D;
  v[3] = B + h;
  v[4] = v4;
  v[5] = h - B;
  v[6] = D + l;
  v[7] = g - s;
  v[8] = C + j;
}

void idct3(float a, float b, float c, float* out) {
  const float b2 = b * dctCosines[2];
  const float r = a - c * 0.5f;
  out[0] = r + b2;
  out[1] = a + c;
  out[2] = r - b2;
}

void imdctLong(float* values, float* overlap, const float* window, const float* previous,
               int count) {
  for (int s = 0; s < count; ++s) {
    float* x = values + 18 * s;
    float* ov = overlap + 9 * s;
    float A[9], B[9];
    A[0] = -x[0];
    B[0] = x[17];
    for (int k = 0; k < 4; ++k) {
      A[2 * k + 1] = x[4 * k + 2] + x[4 * k + 1];
      A[2 * k + 2] = -(x[4 * k + 3] + x[4 * k + 4]);
      B[8 - 2 * k] = x[4 * k + 1] - x[4 * k + 2];
      B[7 - 2 * k] = x[4 * k + 4] - x[4 * k + 3];
    }
    dct9(A);
    dct9(B);
    B[1] = -B[1];
    B[3] = -B[3];
    B[5] = -B[5];
    B[7] = -B[7];
    for (int i = 0; i < 9; ++i) {
      const float C = imdctTwiddleC[i];
      const float S = imdctTwiddleS[i];
      const float P = A[i] * S + B[i] * C;
      const float Q = A[i] * C - S * B[i];
      const float old = ov[i];
      x[i] = previous[i] * old - window[9 + i] * P;
      x[17 - i] = window[i] * P + previous[9 + i] * old;
      ov[i] = Q;
    }
  }
}

void imdctShortWindow(const float* input, float* output, float* tail) {
  const float* T = shortWindowTable;
  float X[6];
  for (int j = 0; j < 6; ++j) X[j] = input[3 * j];
  float E[3], O[3];
  idct3(-X[0], X[1] + X[2], X[3] + X[4], E);
  idct3(X[5], X[4] - X[3], X[2] - X[1], O);
  O[1] = -O[1];
  for (int i = 0; i < 3; ++i) {
    const float P = O[i] * T[i] + E[i] * T[3 + i];
    const float Q = T[i] * E[i] - O[i] * T[3 + i];
    const float old = tail[i];
    output[i] = T[2 - i] * old - T[5 - i] * P;
    output[5 - i] = T[2 - i] * P + T[5 - i] * old;
    tail[i] = Q;
  }
}

void reorderShortBlocks(float* samples, const uint8_t* row, int firstEntry, int start, float* work) {
  int pos = start;
  for (int k = firstEntry; row[k] != 0; k += 3) {
    const int width = row[k];
    for (int j = 0; j < width; ++j) {
      for (int window = 0; window < 3; ++window) {
        work[pos + 3 * j + window] = samples[pos + window * width + j];
      }
    }
    pos += 3 * width;
  }
  for (int i = start; i < pos; ++i) samples[i] = work[i];
}

void reduceAliasing(float* samples, int boundaries) {
  for (int b = 1; b <= boundaries; ++b) {
    for (int i = 0; i < 8; ++i) {
      const float lo = samples[18 * b - 1 - i];
      const float hi = samples[18 * b + i];
      samples[18 * b + i] = aliasCs[i] * hi - aliasCa[i] * lo;
      samples[18 * b - 1 - i] = aliasCs[i] * lo + aliasCa[i] * hi;
    }
  }
}

namespace {

// The short path of one subband: three 12-point transforms overlapping at 6, 12 and 18.
void imdctShortSubband(float* x, float* ov) {
  float input[18];
  for (int i = 0; i < 18; ++i) input[i] = x[i];
  for (int i = 0; i < 6; ++i) x[i] = ov[i];
  imdctShortWindow(input + 0, x + 6, ov + 6);
  imdctShortWindow(input + 1, x + 12, ov + 6);
  imdctShortWindow(input + 2, ov, ov + 6);
}

}  // namespace

void hybridFilterbank(float* samples, float* overlap, const GranuleInfo* granule,
                      const uint8_t* header, float* work, uint8_t* lastBlock) {
  const int m = granule->mixedBlock ? mixedLongSubbands(header) : 0;
  if (granule->shortEntries != 0) {
    reorderShortBlocks(samples, granule->bandWidths, granule->longBands, 18 * m, work);
  }
  reduceAliasing(samples, granule->shortEntries == 0 ? 31 : m - 1);

  // What the overlap of each subband owes from the previous block: the second half of a normal
  // window (normal and stop blocks, the long subbands of a mixed block) or of a start window,
  // which is also how the short path leaves its values (ISO/IEC 11172-3 2.4.3.4.10.3). Legal
  // sequences without mixed blocks always pair a block with the mirror of its own first half;
  // a mixed block's long subbands meet start, short and stop blocks.
  const int lastType = *lastBlock & 3;
  const int lastLongSubbands = (*lastBlock & 4) ? mixedLongSubbands(header) : 0;
  auto owesNormal = [&](int s) { return s < lastLongSubbands || lastType == 0 || lastType == 3; };
  for (int s = 0; s < 32; ++s) {
    float* x = samples + 18 * s;
    float* ov = overlap + 9 * s;
    const bool normalTail = owesNormal(s);
    if (s < m || granule->blockType != 2) {
      const float* window = s >= m && granule->blockType == 3 ? windowStop : windowNormal;
      imdctLong(x, ov, window, normalTail ? windowNormal : windowStop, 1);
    } else if (!normalTail) {
      imdctShortSubband(x, ov);
    } else {
      // Short windows after a normal window's second half: that half runs to the end of the
      // granule, beyond what the short path carries; add it separately.
      float owed[18];
      for (int i = 0; i < 9; ++i) {
        owed[i] = windowNormal[i] * ov[i];
        owed[17 - i] = windowNormal[9 + i] * ov[i];
        ov[i] = 0.0f;
      }
      imdctShortSubband(x, ov);
      for (int i = 0; i < 18; ++i) x[i] = x[i] + owed[i];
    }
  }
  *lastBlock = static_cast<uint8_t>(granule->blockType | (granule->mixedBlock ? 4 : 0));

  // Frequency inversion of the odd subbands (ISO/IEC 11172-3 2.4.3.4.10.4).
  for (int s = 1; s < 32; s += 2) {
    for (int t = 1; t < 18; t += 2) samples[18 * s + t] = -samples[18 * s + t];
  }
}

}  // namespace mp3
