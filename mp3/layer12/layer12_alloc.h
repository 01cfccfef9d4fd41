// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer I/II allocation and scale information of one frame.
#pragma once

#include <cstdint>

namespace mp3 {

struct Layer12Alloc {
  float scale[32][2][3];   // multiplier per subband, channel and part; 0 where nothing is coded
  uint8_t sblimit;         // coded subbands: 8, 12, 27, 30 or 32
  uint8_t jsbound;         // first subband coded once for both channels; 0 for single channel
  uint8_t alloc[32][2];    // quantiser class per subband and channel
  uint8_t scfsi[32][2];    // scale-factor selection: 0..3 (Layer II), 2 (Layer I), 6 for class 0
};

}  // namespace mp3
