// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/side_info.h"

#include <cstring>

#include "mp3/frame/header.h"
#include "mp3/layer3/tables.h"

namespace mp3 {

// Example: MPEG-1 at 44100 Hz has version bits 11 and rate index 0, so row = 3 x 2 + 0 = 6, and
// the function returns 5. MPEG-2.5 rate indexes 0 and 1 give rows 0 and 1, which both return 0.
int bandTableRow(const uint8_t* header) {
  // Version bits 11 = MPEG-1, 10 = MPEG-2, 00 = MPEG-2.5 (01 never passes headerIsValid).
  static const int kVersion[4] = {0, 0, 1, 2};
  int row = 3 * kVersion[(header[1] >> 3) & 3] + ((header[2] >> 2) & 3);
  return row == 0 ? 0 : row - 1;
}

int32_t readSideInfo(BitReader* reader, GranuleInfo* granules, const uint8_t* header) {
  const bool mpeg1 = headerIsMpeg1(header) != 0;
  const int channels = headerChannels(header);
  const int row = bandTableRow(header);

  int32_t mainDataBegin;
  uint32_t scfsi[2] = {0, 0};
  int records;
  if (mpeg1) {
    mainDataBegin = static_cast<int32_t>(bitReaderRead(reader, 9));
    // The field ends with four scfsi bits for each channel, channel 0 first. The bits above them
    // are not kept.
    uint32_t field = bitReaderRead(reader, channels == 1 ? 9 : 11);
    if (channels == 1) {
      scfsi[0] = field & 15;
    } else {
      scfsi[0] = (field >> 4) & 15;
      scfsi[1] = field & 15;
    }
    // MPEG-1 carries two granules per frame and MPEG-2 carries one, so each channel has one record
    // per granule.
    records = 2 * channels;
  } else {
    // main_data_begin is 8 bits here, followed by one private bit per channel.
    mainDataBegin = static_cast<int32_t>(bitReaderRead(reader, 8 + channels) >> channels);
    records = channels;
  }

  int32_t totalBits = 0;
  for (int i = 0; i < records; ++i) {
    GranuleInfo* g = &granules[i];
    g->part23Length = static_cast<uint16_t>(bitReaderRead(reader, 12));
    totalBits += g->part23Length;
    g->bigValues = static_cast<uint16_t>(bitReaderRead(reader, 9));
    // 288 pairs already cover all 576 lines.
    if (g->bigValues > 288) return -1;
    g->globalGain = static_cast<uint8_t>(bitReaderRead(reader, 8));
    g->scalefacCompress = static_cast<uint16_t>(bitReaderRead(reader, mpeg1 ? 4 : 9));
    g->bandWidths = longBandWidths[row];
    g->bandPairs = &longBandPairs[row];
    g->longBands = 22;
    g->shortEntries = 0;
    if (bitReaderRead(reader, 1)) {  // window switching
      g->blockType = static_cast<uint8_t>(bitReaderRead(reader, 2));
      if (g->blockType == 0) return -1;  // reserved (ISO/IEC 11172-3 2.4.2.7)
      g->mixedBlock = static_cast<uint8_t>(bitReaderRead(reader, 1));
      // With window switching the region counts are fixed rather than read.
      g->regionCount[0] = 7;
      g->regionCount[1] = 255;
      g->regionCount[2] = 255;
      if (g->blockType == 2) {
        if (g->mixedBlock) {
          g->bandWidths = mixedBandWidths[row];
          g->bandPairs = &mixedBandPairs[row];
          // The band layout depends on the block type. Mixed blocks have a long part of 8 or 6
          // bands, followed by 30 short entries (ten bands times three windows). Pure short blocks
          // have 39 entries (13 bands times three windows).
          g->longBands = mpeg1 ? 8 : 6;
          g->shortEntries = 30;
        } else {
          g->bandWidths = shortBandWidths[row];
          g->bandPairs = &shortBandPairs[row];
          g->longBands = 0;
          g->shortEntries = 39;
          g->regionCount[0] = 8;
        }
      }
      g->tableSelect[0] = static_cast<uint8_t>(bitReaderRead(reader, 5));
      g->tableSelect[1] = static_cast<uint8_t>(bitReaderRead(reader, 5));
      // Only two table selections are coded when window switching is on.
      g->tableSelect[2] = 0;
      for (int w = 0; w < 3; ++w) g->subblockGain[w] = static_cast<uint8_t>(bitReaderRead(reader, 3));
    } else {
      g->blockType = 0;
      g->mixedBlock = 0;
      for (int r = 0; r < 3; ++r) g->tableSelect[r] = static_cast<uint8_t>(bitReaderRead(reader, 5));
      g->regionCount[0] = static_cast<uint8_t>(bitReaderRead(reader, 4));
      g->regionCount[1] = static_cast<uint8_t>(bitReaderRead(reader, 3));
      g->regionCount[2] = 255;
      g->subblockGain[0] = g->subblockGain[1] = g->subblockGain[2] = 0;
    }
    if (mpeg1) {
      g->preflag = static_cast<uint8_t>(bitReaderRead(reader, 1));
    } else {
      // MPEG-2 has no preflag bit, so pre-emphasis comes from scalefacCompress instead.
      g->preflag = g->scalefacCompress >= 500 ? 1 : 0;  // ISO/IEC 13818-3 2.4.3.2
    }
    g->scalefacScale = static_cast<uint8_t>(bitReaderRead(reader, 1));
    g->count1Table = static_cast<uint8_t>(bitReaderRead(reader, 1));
    g->scfsiFlags = 0;
  }

  // Scale-factor reuse applies to granule 1 and is void when either granule of the channel
  // uses short windows (ISO/IEC 11172-3 2.4.2.7, scfsi).
  if (mpeg1) {
    for (int c = 0; c < channels; ++c) {
      GranuleInfo* g0 = &granules[c];
      GranuleInfo* g1 = &granules[channels + c];
      // scfsiFlags stays 0 for granule 0 and for any channel with a short-window granule.
      if (g0->blockType != 2 && g1->blockType != 2) g1->scfsiFlags = static_cast<uint8_t>(scfsi[c]);
    }
  }

  // The granules' main data must fit in the carried bytes plus the rest of this frame.
  if (static_cast<int64_t>(reader->bitPos) + totalBits >
      static_cast<int64_t>(reader->bitCount) + 8 * static_cast<int64_t>(mainDataBegin)) {
    return -1;
  }
  return mainDataBegin;
}

int32_t readSideInfoLengths(BitReader* reader, GranuleInfo* granules, const uint8_t* header) {
  const bool mpeg1 = headerIsMpeg1(header) != 0;
  const int channels = headerChannels(header);
  // Record layout: part2_3_length 12, big_values 9, global_gain 8, scalefac_compress 4 (MPEG-1)
  // or 9, window switching 1 and block type 2 (or table selections) ..., 59 or 63 bits in all.
  const int recordBits = mpeg1 ? 59 : 63;
  // Offset of the window-switching bit: 12+9+8 plus 4 or 9 bits of scalefacCompress.
  const int switchAt = mpeg1 ? 33 : 38;
  const int records = mpeg1 ? 2 * channels : channels;
  // The records start after main_data_begin (9 bits) and the private and scfsi field (9 bits for
  // mono, 11 for stereo) in MPEG-1. In MPEG-2 they start after 8 bits plus one private bit per
  // channel.
  const int32_t firstRecord = reader->bitPos + (mpeg1 ? (channels == 1 ? 18 : 20) : 8 + channels);
  const int32_t end = firstRecord + records * recordBits;
  // Eight-byte loads at each record need 8 bytes from its first byte on.
  if (((end - recordBits) >> 3) + 8 > (reader->bitCount >> 3)) return readSideInfo(reader, granules, header);
  const uint32_t first = bitReaderRead(reader, mpeg1 ? 9 : 8 + channels);
  const int32_t mainDataBegin = static_cast<int32_t>(mpeg1 ? first : first >> channels);
  int32_t totalBits = 0;
  for (int i = 0; i < records; ++i) {
    const int32_t at = firstRecord + i * recordBits;
    uint64_t w;
    std::memcpy(&w, reader->data + (at >> 3), sizeof w);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // The byte swap puts the record's first bit at bit 63. After the shift below, at most 7 + 41
    // of the bits read are used, so 64 is enough.
    w = __builtin_bswap64(w);
#endif
    w <<= at & 7;
    const uint32_t part23 = static_cast<uint32_t>(w >> 52);
    granules[i].part23Length = static_cast<uint16_t>(part23);
    totalBits += static_cast<int32_t>(part23);
    // The 9 bits after part23 are big_values.
    if (((w << 12) >> 55) > 288) return -1;  // big_values
    // Window switching with the reserved block type 0 (ISO/IEC 11172-3 2.4.2.7).
    if (((w << switchAt) >> 61) == 4) return -1;
  }
  // Skipping to the end leaves the reader where readSideInfo would have left it.
  reader->bitPos = end;
  if (static_cast<int64_t>(reader->bitPos) + totalBits >
      static_cast<int64_t>(reader->bitCount) + 8 * static_cast<int64_t>(mainDataBegin)) {
    return -1;
  }
  return mainDataBegin;
}

}  // namespace mp3
