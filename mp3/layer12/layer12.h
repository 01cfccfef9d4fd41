// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer I and II audio data (ISO/IEC 11172-3 2.4.1.5, 2.4.1.6, 2.4.3.2, 2.4.3.3; ISO/IEC 13818-3
// 2.4.3.1 for the lower sample rates): bit allocation, scale-factor selection, scale factors and
// samples of one frame, turned into scaled subband samples 12 time slots at a time.
#pragma once

#include <cstdint>

#include "mp3/frame/bitreader.h"
#include "mp3/layer12/layer12_alloc.h"

namespace mp3 {

// One entry of an allocation plan: `subbands` consecutive subbands whose allocation codes are
// `codeBits` wide and map to quantiser classes through kLayer12Classes[classOffset + code].
struct Layer12PlanEntry {
  uint8_t classOffset;
  uint8_t codeBits;
  uint8_t subbands;
};

// Quantiser class per allocation code: 0 nothing, 2..16 ungrouped codes of that many bits,
// 17/18/19 three samples grouped in one code (3, 5, 9 levels).
extern const uint8_t kLayer12Classes[92];

// Quantiser step per class and scale-factor index mod 3: at 3 x (class - 2) + m,
// (2 / levels) x 2^(-m/3) x 2^-21.
extern const float kLayer12Steps[54];

// The allocation plan of the frame with header `header`; sets sblimit and jsbound.
const Layer12PlanEntry* selectLayer12Table(const uint8_t* header, Layer12Alloc* alloc);

// Reads bit allocation, selection information and scale factors of the frame; `reader` stands
// after the header and the CRC word. Fills every field of `alloc`.
void readLayer12Allocation(const uint8_t* header, BitReader* reader, Layer12Alloc* alloc);

// For `count` entries with quantiser classes `classes` and selection information `scfsi`, reads
// the scale factors and writes three multipliers (parts 0, 1, 2) per entry to `out`.
void readLayer12Scales(BitReader* reader, const uint8_t* classes, const uint8_t* scfsi, int count,
                       float* out);

// The bits that readLayer12Samples reads for one part with this allocation (count as there),
// without reading them: the frame walk's way past the samples.
int32_t layer12SampleBits(const Layer12Alloc* alloc, int count);

// The coded entries of a frame with this allocation, for readLayer12Samples (count as there).
// Clears the first 12 slots of every row of `samples` (2 x 576, as readLayer12Samples writes
// them) that none of the entries writes; the others are written by every part.
void planLayer12Samples(const Layer12Alloc* alloc, int count, Layer12Plan* plan, float* samples);

// Reads 4 passes of `count` samples (1 for Layer I, 3 for Layer II) for every coded subband and
// channel of `plan` and writes them scaled: each sample's value times its subband and channel's
// multiplier of `multipliers`, one part's column of alloc->scale (entry e at multipliers[3e]);
// the samples of a jointly coded subband go to both channels, each channel with its own
// multiplier. `out` is the first slot to write of channel 0, subband 0 (channel c, subband sb at
// out + 576c + 18sb). Rows of subbands and channels without samples are not written; Layer II
// may write +0 at slot 12 of a coded row. Returns the slots written, 4 x count.
int readLayer12Samples(float* out, BitReader* reader, Layer12Plan* plan, int count,
                       const float* multipliers);

}  // namespace mp3
