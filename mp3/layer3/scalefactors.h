// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III scale factors and the gain of each scale-factor band entry (ISO/IEC 11172-3
// 2.4.3.4.7, ISO/IEC 13818-3 2.4.3.2).
#pragma once

#include <cstdint>

#include "mp3/frame/bitreader.h"
#include "mp3/layer3/granule_info.h"

namespace mp3 {

// a x 2^(-n/4) for n >= 0, in steps that keep every factor a normal single-precision number.
float scaleByPowerOfTwo(float a, int32_t n);

// Reads the scale factors of one granule and channel from `reader` (positioned at the start of its
// part2_3 data), updates the channel's saved scale factors (MPEG-1 reuse; MPEG-2 intensity
// positions, 0xFF marking an illegal one; kMaxBandEntries of them, 0xFF past the granule's own)
// and writes one gain per band entry, longBands + shortEntries of them, to `gains`. The gain includes global gain, scale factor, pre-emphasis,
// subblock gain, and the 1/sqrt(2) of mid/side stereo.
void readScaleFactors(const uint8_t* header, uint8_t* saved, BitReader* reader,
                      const GranuleInfo* granule, float* gains, int channel);

}  // namespace mp3
