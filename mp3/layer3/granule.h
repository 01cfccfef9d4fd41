// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III main data: the bit reservoir and the decoding of one granule
// (ISO/IEC 11172-3 2.4.1.7 main_data_begin, 2.4.3.4).
#pragma once

#include <cstdint>

#include "mp3/frame/decoder.h"

namespace mp3 {

// Joins the last main_data_begin reservoir bytes and the frame's bytes after the side information
// (scratch->frameReader is positioned there) in scratch->mainData and sets scratch->mainReader over
// them. Returns 1 when the reservoir held main_data_begin bytes, else 0; the reservoir itself is
// not changed. Without `copy` (a frame walk) only the reader's size is set, not the bytes.
// Either way it notes where the main data's bytes come from, for saveReservoir.
int assembleMainData(DecoderState* state, DecodeScratch* scratch, int32_t mainDataBegin,
                     bool copy = true);

// Decodes one granule of all channels from scratch->mainReader (at the granule's start) into
// scratch->samples (all 576 values of each channel written): scale factors and Huffman data per channel,
// stereo processing, hybrid filterbank. `granule` is the channel-0 record of the granule.
// Leaves mainReader at the end of the granule's last channel and updates state->l3Overlap.
void decodeGranule(DecoderState* state, DecodeScratch* scratch, const GranuleInfo* granule,
                   int channels);

// Keeps the main data that no granule consumed (at most the last 511 bytes) as the reservoir of
// the next frame; without `copy` (a frame walk, whose main data was not joined) the same bytes
// from the old reservoir and the frame.
void saveReservoir(DecoderState* state, const DecodeScratch* scratch, bool copy = true);

}  // namespace mp3
