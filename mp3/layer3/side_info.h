// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III side information (ISO/IEC 11172-3 2.4.1.7, ISO/IEC 13818-3 2.4.1.7).
#pragma once

#include <cstdint>

#include "mp3/frame/bitreader.h"
#include "mp3/layer3/granule_info.h"

namespace mp3 {

// Row of the band-width tables for the header's version and sample rate: 0 = 11025/12000 Hz,
// 1 = 8000, 2 = 22050, 3 = 24000, 4 = 16000, 5 = 44100, 6 = 48000, 7 = 32000 Hz.
int bandTableRow(const uint8_t* header);

// Reads the side information after the header (and CRC word) into granules[granule x channels +
// channel] and derives each record's band layout. Returns main_data_begin, or -1 for a frame that
// must not be decoded. A read past the frame shows as reader->bitPos > reader->bitCount.
int32_t readSideInfo(BitReader* reader, GranuleInfo* granules, const uint8_t* header);

// readSideInfo for a frame walk: the same result, the same checks and the same reader position
// afterwards, but of each record only part23Length is set. The side information must lie in the
// reader's buffer.
int32_t readSideInfoLengths(BitReader* reader, GranuleInfo* granules, const uint8_t* header);

}  // namespace mp3
