// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III stereo processing: mid/side and intensity stereo (ISO/IEC 11172-3 2.4.3.4.9,
// ISO/IEC 13818-3 2.4.3.2).
#pragma once

#include <cstdint>

#include "mp3/layer3/granule_info.h"

namespace mp3 {

// Mid/side over all 576 lines: left = side + mid, right = mid - side (the 1/sqrt(2) is in the
// gains).
void applyMidSide(float (*samples)[576]);

// Intensity stereo of one granule: finds the highest coded band of the right channel (per window
// for short blocks), gives the last band its position, then runs stereoBands. `granule` is the
// channel-0 record with the channel-1 record after it; `positions` the right channel's scale
// factors, to which the last band's position is written.
void applyIntensityStereo(float (*samples)[576], uint8_t* positions, const GranuleInfo* granule,
                          const uint8_t* header);

// Per band of `row`: intensity where the band lies above last[window] and has a legal position,
// otherwise mid/side when the frame uses it, otherwise nothing.
void stereoBands(float (*samples)[576], const uint8_t* positions, const uint8_t* row,
                 const uint8_t* header, const int* last, int intensityScale);

}  // namespace mp3
