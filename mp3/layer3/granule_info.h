// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III side information of one granule and channel, with the derived band layout.
#pragma once

#include <cstdint>

namespace mp3 {

struct BandPairs;

// The most band entries of a granule and channel: 13 short bands of three windows.
constexpr int kMaxBandEntries = 39;

struct GranuleInfo {
  const uint8_t* bandWidths;  // band-width row: long, short or mixed, 0-terminated
  const BandPairs* bandPairs; // the same row by value pair (mp3/layer3/tables.h)
  uint16_t part23Length;      // main-data bits of scale factors plus Huffman data
  uint16_t bigValues;         // value pairs in the big-value region, 0..288
  uint16_t scalefacCompress;  // 4 bits (MPEG-1) or 9 bits (MPEG-2/2.5)
  uint8_t globalGain;
  uint8_t blockType;          // 0 normal, 1 start, 2 short, 3 stop
  uint8_t mixedBlock;
  uint8_t longBands;          // leading entries of bandWidths that are long bands
  uint8_t shortEntries;       // short-band entries after them, three per band
  uint8_t tableSelect[3];
  uint8_t regionCount[3];     // entries spanned by each region, minus one; 255 = to the end
  uint8_t subblockGain[3];
  uint8_t preflag;
  uint8_t scalefacScale;
  uint8_t count1Table;
  uint8_t scfsiFlags;         // MPEG-1 granule 1: the channel's four reuse bits, first in bit 3
};

}  // namespace mp3
