// SPDX-License-Identifier: MIT OR Apache-2.0
// Huffman decoding of the spectral values with requantisation (ISO/IEC 11172-3 2.4.2.7,
// 2.4.3.4.6, Annex B Table B.7).
#pragma once

#include <cstdint>

#include "mp3/frame/bitreader.h"
#include "mp3/layer3/granule_info.h"

namespace mp3 {

// n^(4/3) for n = 0..8206 (15 plus a 13-bit escape) in single precision.
float pow43(int32_t n);

// Decodes the big-value pairs and count1 quadruples of one granule and channel into out[0..576),
// each value as sign x |value|^(4/3) x the gain of its band entry, and sets the positions after
// the count1 region to +0. `end` is the bit position at which the channel's part2_3 data ends;
// on return reader->bitPos == end. Bits beyond the reader's buffer read as zeros.
void decodeSpectrum(float* out, BitReader* reader, const GranuleInfo* granule, const float* gains,
                    int32_t end);

}  // namespace mp3
