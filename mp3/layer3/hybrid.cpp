// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/hybrid.h"

#include <cstring>

#include "mp3/layer3/hybrid_kernels.h"
#include "mp3/layer3/tables.h"
#include "mp3/simd.h"

namespace mp3 {

namespace {

using LaneWindow = LaneWindowOf<4>;


const LaneWindow kNormalLanes = lanesOf<4>(windowNormal);
const LaneWindow kStopLanes = lanesOf<4>(windowStop);

// The windows of four subbands in lanes: one of the tables above when all four are the same,
// else gathered into `scratch`.
const LaneWindow* laneWindow(const float* const* windows, LaneWindow* scratch) {
  if (windows[0] == windows[1] && windows[1] == windows[2] && windows[2] == windows[3]) {
    if (windows[0] == windowNormal) return &kNormalLanes;
    if (windows[0] == windowStop) return &kStopLanes;
  }
  for (int i = 0; i < 18; ++i) {
    for (int l = 0; l < 4; ++l) scratch->w[i][l] = windows[l][i];
  }
  return scratch;
}

// Four consecutive subbands of `values` (18 apart) and `overlap` (9 apart) into lanes: x[i] value i
// of each, ov[i] overlap value i; storeGroup4 puts them back.
void loadGroup4(const float* values, const float* overlap, F4* x, F4* ov) {
  const float* r[4] = {values, values + 18, values + 36, values + 54};
  const float* o[4] = {overlap, overlap + 9, overlap + 18, overlap + 27};
  for (int i = 0; i < 16; i += 4) {
    x[i] = simd::load4(r[0] + i);
    x[i + 1] = simd::load4(r[1] + i);
    x[i + 2] = simd::load4(r[2] + i);
    x[i + 3] = simd::load4(r[3] + i);
    simd::transpose4(x[i], x[i + 1], x[i + 2], x[i + 3]);
  }
  const F4 a = simd::unpackLo(simd::load2(r[0] + 16), simd::load2(r[1] + 16));
  const F4 b = simd::unpackLo(simd::load2(r[2] + 16), simd::load2(r[3] + 16));
  x[16] = simd::lowHalves(a, b);
  x[17] = simd::highHalves(a, b);
  for (int i = 0; i < 8; i += 4) {
    ov[i] = simd::load4(o[0] + i);
    ov[i + 1] = simd::load4(o[1] + i);
    ov[i + 2] = simd::load4(o[2] + i);
    ov[i + 3] = simd::load4(o[3] + i);
    simd::transpose4(ov[i], ov[i + 1], ov[i + 2], ov[i + 3]);
  }
  const float last[4] = {o[0][8], o[1][8], o[2][8], o[3][8]};
  ov[8] = simd::load4(last);
}

void storeGroup4(float* values, float* overlap, F4* x, F4* ov) {
  float* w[4] = {values, values + 18, values + 36, values + 54};
  float* wo[4] = {overlap, overlap + 9, overlap + 18, overlap + 27};
  for (int i = 0; i < 16; i += 4) {
    simd::transpose4(x[i], x[i + 1], x[i + 2], x[i + 3]);
    for (int l = 0; l < 4; ++l) simd::store4(w[l] + i, x[i + l]);
  }
  const F4 lo = simd::unpackLo(x[16], x[17]);
  const F4 hi = simd::unpackHi(x[16], x[17]);
  simd::storeLo2(w[0] + 16, lo);
  simd::storeHi2(w[1] + 16, lo);
  simd::storeLo2(w[2] + 16, hi);
  simd::storeHi2(w[3] + 16, hi);
  for (int i = 0; i < 8; i += 4) {
    simd::transpose4(ov[i], ov[i + 1], ov[i + 2], ov[i + 3]);
    for (int l = 0; l < 4; ++l) simd::store4(wo[l] + i, ov[i + l]);
  }
  float newLast[4];
  simd::store4(newLast, ov[8]);
  for (int l = 0; l < 4; ++l) wo[l][8] = newLast[l];
}

// Four consecutive subbands from `values` and `overlap`, with the windows in lanes.
void imdctLongGroup4(float* values, float* overlap, const LaneWindow& window,
                     const LaneWindow& before) {
  F4 x[18], ov[9];
  loadGroup4(values, overlap, x, ov);
  imdctLongLanes(x, ov, window, before);
  storeGroup4(values, overlap, x, ov);
}

template <typename V>
void idct3Of(V a, V b, V c, V* out) {
  const V b2 = mul(b, constant<V>(dctCosines[2]));
  const V r = sub(a, mul(c, constant<V>(0.5f)));
  out[0] = add(r, b2);
  out[1] = add(a, c);
  out[2] = sub(r, b2);
}

// One 12-point inverse MDCT of the six lines X, six values out, three carried in `tail`.
template <typename V>
void imdctShortWindowOf(const V* X, V* output, V* tail) {
  V E[3], O[3];
  idct3Of(neg(X[0]), add(X[1], X[2]), add(X[3], X[4]), E);
  idct3Of(X[5], sub(X[4], X[3]), sub(X[2], X[1]), O);
  O[1] = neg(O[1]);
  for (int i = 0; i < 3; ++i) {
    const V t = constant<V>(shortWindowTable[i]);
    const V t3 = constant<V>(shortWindowTable[3 + i]);
    const V t2 = constant<V>(shortWindowTable[2 - i]);
    const V t5 = constant<V>(shortWindowTable[5 - i]);
    const V P = add(mul(O[i], t), mul(E[i], t3));
    const V Q = sub(mul(t, E[i]), mul(O[i], t3));
    const V old = tail[i];
    output[i] = sub(mul(t2, old), mul(t5, P));
    output[5 - i] = add(mul(t2, P), mul(t5, old));
    tail[i] = Q;
  }
}

// The short path of four subbands in lanes: three 12-point transforms overlapping at 6, 12 and 18.
void imdctShortGroup4(float* values, float* overlap) {
  F4 x[18], ov[9];
  loadGroup4(values, overlap, x, ov);
  F4 X[3][6];
  for (int w = 0; w < 3; ++w) {
    for (int j = 0; j < 6; ++j) X[w][j] = x[3 * j + w];
  }
  for (int i = 0; i < 6; ++i) x[i] = ov[i];
  imdctShortWindowOf(X[0], x + 6, ov + 6);
  imdctShortWindowOf(X[1], x + 12, ov + 6);
  imdctShortWindowOf(X[2], ov, ov + 6);
  storeGroup4(values, overlap, x, ov);
}

// `count` (1..4) consecutive subbands from `values` and `overlap`, each with its own window pair.
void imdctLongGroup(float* values, float* overlap, const float* const* windows,
                    const float* const* previous, int count) {
  // Lanes without a subband take the first one's windows.
  const float* windowOf[4];
  const float* previousOf[4];
  for (int l = 0; l < 4; ++l) {
    windowOf[l] = windows[l < count ? l : 0];
    previousOf[l] = previous[l < count ? l : 0];
  }
  LaneWindow windowScratch, previousScratch;
  const LaneWindow& window = *laneWindow(windowOf, &windowScratch);
  const LaneWindow& before = *laneWindow(previousOf, &previousScratch);
  if (count == 4) {
    imdctLongGroup4(values, overlap, window, before);
    return;
  }
  F4 x[18], ov[9];
  // Fewer subbands: the first lanes, the others zero.
  float lanes[18][4] = {};
  float overlapLanes[9][4] = {};
  for (int l = 0; l < count; ++l) {
    for (int i = 0; i < 18; ++i) lanes[i][l] = values[18 * l + i];
    for (int i = 0; i < 9; ++i) overlapLanes[i][l] = overlap[9 * l + i];
  }
  for (int i = 0; i < 18; ++i) x[i] = simd::load4(lanes[i]);
  for (int i = 0; i < 9; ++i) ov[i] = simd::load4(overlapLanes[i]);
  imdctLongLanes(x, ov, window, before);
  for (int i = 0; i < 18; ++i) simd::store4(lanes[i], x[i]);
  for (int i = 0; i < 9; ++i) simd::store4(overlapLanes[i], ov[i]);
  for (int l = 0; l < count; ++l) {
    for (int i = 0; i < 18; ++i) values[18 * l + i] = lanes[i][l];
    for (int i = 0; i < 9; ++i) overlap[9 * l + i] = overlapLanes[i][l];
  }
}

}  // namespace

int mixedLongSubbands(const uint8_t* header) {
  const bool mpeg25 = (header[1] & 0x10) == 0;
  return mpeg25 && ((header[2] >> 2) & 3) == 2 ? 4 : 2;
}

void dct9(float* v) { dct9Of(v); }

void idct3(float a, float b, float c, float* out) { idct3Of(a, b, c, out); }

void imdctLong(float* values, float* overlap, const float* window, const float* previous,
               int count) {
  const float* windows[4] = {window, window, window, window};
  const float* previousWindows[4] = {previous, previous, previous, previous};
  for (int s = 0; s < count; s += 4) {
    imdctLongGroup(values + 18 * s, overlap + 9 * s, windows, previousWindows,
                   count - s < 4 ? count - s : 4);
  }
}

void imdctShortWindow(const float* input, float* output, float* tail) {
  float X[6];
  for (int j = 0; j < 6; ++j) X[j] = input[3 * j];
  imdctShortWindowOf(X, output, tail);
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
  // Butterfly i pairs value 18b + i with 18b - 1 - i: the lower values in reversed lanes.
  const F4 cs0 = simd::load4(aliasCs), cs1 = simd::load4(aliasCs + 4);
  const F4 ca0 = simd::load4(aliasCa), ca1 = simd::load4(aliasCa + 4);
  for (int b = 1; b <= boundaries; ++b) {
    float* hi = samples + 18 * b;
    float* lo = hi - 8;
    const F4 hi0 = simd::load4(hi), hi1 = simd::load4(hi + 4);
    const F4 lo0 = simd::reverse(simd::load4(lo + 4)), lo1 = simd::reverse(simd::load4(lo));
    simd::store4(hi, sub(mul(cs0, hi0), mul(ca0, lo0)));
    simd::store4(hi + 4, sub(mul(cs1, hi1), mul(ca1, lo1)));
    simd::store4(lo + 4, simd::reverse(add(mul(cs0, lo0), mul(ca0, hi0))));
    simd::store4(lo, simd::reverse(add(mul(cs1, lo1), mul(ca1, hi1))));
  }
}

namespace {

// A subband whose 18 values are all +0 leaves the same overlap after every granule, whatever it
// held before, and once its overlap holds that, the same output: the long transform of zeros
// multiplies the overlap and the transform's zeros by the windows, which are never negative, so
// only the signs of zeros are involved (the transform of +0 values makes some -0). Both are
// taken from the transform itself.
struct SilentSubband {
  uint32_t overlap[9];
  float output[18];
};

SilentSubband makeSilentSubband() {
  SilentSubband silent{};
  float values[18] = {};
  float overlap[9] = {};
  imdctLong(values, overlap, windowNormal, windowNormal, 1);  // any overlap becomes the same
  std::memcpy(silent.overlap, overlap, sizeof overlap);
  imdctLong(silent.output, overlap, windowNormal, windowNormal, 1);
  return silent;
}

const SilentSubband kSilent = makeSilentSubband();

// Whether all n values are +0.
bool allPositiveZero(const float* values, int n) {
  uint32_t any = 0;
  for (int i = 0; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, values + i, sizeof v);
    any |= v;
  }
  return any == 0;
}

// Whether the overlap of four subbands holds what a silent subband leaves.
bool silentOverlap(const float* overlap) {
  uint32_t differ = 0;
  for (int s = 0; s < 4; ++s) {
    for (int i = 0; i < 9; ++i) {
      uint32_t v;
      std::memcpy(&v, overlap + 9 * s + i, sizeof v);
      differ |= v ^ kSilent.overlap[i];
    }
  }
  return differ == 0;
}

// The long transforms of four subbands with the windows in lanes, or the silent output when
// their values are all +0 (`silent`) and so is their overlap.
void longGroup(float* values, float* overlap, const LaneWindow& window, const LaneWindow& before,
               bool silent) {
  if (silent && silentOverlap(overlap)) {
    for (int s = 0; s < 4; ++s) std::memcpy(values + 18 * s, kSilent.output, sizeof kSilent.output);
  } else {
    imdctLongGroup4(values, overlap, window, before);
  }
}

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
  // Subbands from `active` on hold only +0 values (mostly those above the encoder's low-pass);
  // butterflies between two of them leave them so.
  int active = 32;
  while (active > 0 && allPositiveZero(samples + 18 * (active - 1), 18)) --active;
  const int boundaries = granule->shortEntries == 0 ? 31 : m - 1;
  reduceAliasing(samples, boundaries < active ? boundaries : active);
  const int silentFrom = active == 0 ? 0 : active + (boundaries >= active && active < 32 ? 1 : 0);

  // What the overlap of each subband owes from the previous block: the second half of a normal
  // window (normal and stop blocks, the long subbands of a mixed block) or of a start window,
  // which is also how the short path leaves its values (ISO/IEC 11172-3 2.4.3.4.10.3). Legal
  // sequences without mixed blocks always pair a block with the mirror of its own first half;
  // a mixed block's long subbands meet start, short and stop blocks.
  const int lastType = *lastBlock & 3;
  const int lastLongSubbands = (*lastBlock & 4) ? mixedLongSubbands(header) : 0;
  auto owesNormal = [&](int s) { return s < lastLongSubbands || lastType == 0 || lastType == 3; };
  auto isLong = [&](int s) { return s < m || granule->blockType != 2; };
  auto longWindow = [&](int s) {
    return s >= m && granule->blockType == 3 ? windowStop : windowNormal;
  };
  // Four subbands at a time; a group of long subbands goes through the transform in one. Most
  // granules have one window pair for all subbands.
  const bool uniform = m == 0 && granule->blockType != 2 &&
                       (lastLongSubbands == 0 || lastType == 0 || lastType == 3);
  if (uniform) {
    const bool stopWindow = granule->blockType == 3;
    const bool normalBefore = lastType == 0 || lastType == 3;
    const LaneWindow& window = stopWindow ? kStopLanes : kNormalLanes;
    const LaneWindow& before = normalBefore ? kNormalLanes : kStopLanes;
    const bool wide = simd::wideAvailable();
    for (int g = 0; g < 32; g += 4) {
      if (wide && g % 8 == 0 && g + 8 <= silentFrom) {  // eight subbands at once
        imdctLongEightWide(samples + 18 * g, overlap + 9 * g, stopWindow ? windowStop : windowNormal,
                           normalBefore ? windowNormal : windowStop);
        g += 4;
        continue;
      }
      longGroup(samples + 18 * g, overlap + 9 * g, window, before, g >= silentFrom);
    }
  }
  // Short blocks after a start or short block: every subband takes the short path alone.
  const bool shortOnly = !uniform && m == 0 && granule->blockType == 2 && lastLongSubbands == 0 &&
                         (lastType == 1 || lastType == 2);
  for (int g = 0; g < 32 && shortOnly; g += 4) imdctShortGroup4(samples + 18 * g, overlap + 9 * g);
  for (int g = 0; g < 32 && !uniform && !shortOnly; g += 4) {
    const float* windows[4];
    const float* previous[4];
    bool allLong = true;
    for (int l = 0; l < 4; ++l) {
      allLong = allLong && isLong(g + l);
      windows[l] = longWindow(g + l);
      previous[l] = owesNormal(g + l) ? windowNormal : windowStop;
    }
    if (allLong) {
      LaneWindow windowScratch, previousScratch;
      longGroup(samples + 18 * g, overlap + 9 * g, *laneWindow(windows, &windowScratch),
                *laneWindow(previous, &previousScratch), g >= silentFrom);
      continue;
    }
    for (int l = 0; l < 4; ++l) {
      const int s = g + l;
      float* x = samples + 18 * s;
      float* ov = overlap + 9 * s;
      if (isLong(s)) {
        imdctLongGroup(x, ov, &windows[l], &previous[l], 1);
      } else if (!owesNormal(s)) {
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
  }
  *lastBlock = static_cast<uint8_t>(granule->blockType | (granule->mixedBlock ? 4 : 0));

  // Frequency inversion of the odd subbands (ISO/IEC 11172-3 2.4.3.4.10.4): every subband starts
  // at an even value, so the odd slots are the odd lanes.
  for (int s = 1; s < 32; s += 2) {
    float* x = samples + 18 * s;
    for (int t = 0; t < 16; t += 4) simd::store4(x + t, simd::negOddLanes(simd::load4(x + t)));
    x[17] = -x[17];
  }
}

}  // namespace mp3
