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

// How the samples of one quantiser class are coded in a pass (Layer I or II).
struct Layer12Codes {
  int32_t width;        // bits of one code
  int32_t shift;        // 64 - width
  int32_t offset;       // ungrouped: subtracted from each code
  int32_t bits;         // bits of an entry in one pass: one grouped code or `count` codes
  const float* group;   // grouped classes: the samples of code 0 (4 floats per code), else null
  const float* table;   // the samples of a whole pass looked up (4 floats per value), or null
  int32_t tableShift;   // 64 - bits
};

// One coded subband and channel of a frame's samples: where its bits lie in a pass, where its
// row starts, how its samples are coded.
struct Layer12Coded {
  int32_t start;        // bit offset from the start of a pass
  int32_t row;          // 576 x channel + 18 x subband
  int32_t joint;        // channel 1's row of a jointly coded subband, else -1
  int32_t multiplier;   // entry of the row's multipliers in a part's column of scale (3 x entry)
  const Layer12Codes* codes;
};

// The coded entries of a frame (layer12.h), the same for its three parts: in bitstream order,
// and by kind (every pass has the same layout, so that the passes of one entry can be read one
// after the other).
struct Layer12Plan {
  Layer12Coded coded[64];
  int32_t count;        // entries
  int32_t passBits;     // bits of one pass over all entries
  // The entries of each kind: computed, computed joint, looked up, looked up joint.
  uint8_t ofKind[4][64];
  int32_t kindCount[4];
};

}  // namespace mp3
