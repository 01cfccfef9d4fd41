// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III hybrid filterbank: short-block reordering, alias reduction, inverse MDCT with windowing
// and overlap-add, and frequency inversion (ISO/IEC 11172-3 2.4.3.4.10).
#pragma once

#include <cstdint>

#include "mp3/layer3/granule_info.h"

namespace mp3 {

// Turns one channel's 576 stereo-processed spectral values into 32 subbands x 18 slots in place.
// `overlap` is the channel's 32 x 9 overlap store; `work` 576 floats of temporary space;
// `lastBlock` the channel's previous block type (plus 4 for a mixed block), read and replaced:
// each block's second half is windowed with its own window, as the standard does.
void hybridFilterbank(float* samples, float* overlap, const GranuleInfo* granule,
                      const uint8_t* header, float* work, uint8_t* lastBlock);

// Subbands treated as long in a mixed block: 2, or 4 at 8000 Hz, whose long bands are twice as
// wide.
int mixedLongSubbands(const uint8_t* header);

// Rewrites the short bands from entry `firstEntry` of `row` on, starting at value `start`, from
// window-major (band, window, line) to line-major order: value 3j + k of a band is line j of
// window k.
void reorderShortBlocks(float* samples, const uint8_t* row, int firstEntry, int start, float* work);

// Alias-reduction butterflies across subband boundaries 1..boundaries.
void reduceAliasing(float* samples, int boundaries);

// 36-point inverse MDCT of `count` subbands, overlap-added: the block's first half windowed
// with `window`, the previous block's second half with `previous` (folded windows; the mirror of
// windowStop is the second half of the start window).
void imdctLong(float* values, float* overlap, const float* window, const float* previous,
               int count);

// One 12-point inverse MDCT: six lines read at a stride of 3, six values out, three carried.
void imdctShortWindow(const float* input, float* output, float* tail);

// V[k] = sum v[n] cos(pi (2k + 1) n / 18), n = 0..8, in place.
void dct9(float* v);

// The 3-point transform of the short inverse MDCT.
void idct3(float a, float b, float c, float* out);

}  // namespace mp3
