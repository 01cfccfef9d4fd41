// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III main data: the bit reservoir and the decoding of one granule
// (ISO/IEC 11172-3 2.4.1.7 main_data_begin, 2.4.3.4).
#pragma once

#include <cstdint>

#include "mp3/frame/decoder.h"

namespace mp3 {

// Where a frame's main data comes from: the reservoir's last `take` bytes (main_data_begin, or
// what the reservoir holds if less), then `frameBytes` of the frame's own after its side
// information (`frameBits` left there), at most kMainDataBytes in all.
struct MainDataSpan {
  int32_t take;
  int32_t frameBytes;
};
inline MainDataSpan mainDataSpan(int32_t reservoirSize, int32_t mainDataBegin, int32_t frameBits) {
  MainDataSpan span;
  span.take = reservoirSize < mainDataBegin ? reservoirSize : mainDataBegin;
  if (span.take < 0) span.take = 0;
  span.frameBytes = frameBits / 8;
  if (span.frameBytes < 0) span.frameBytes = 0;
  if (span.frameBytes > kMainDataBytes - span.take) span.frameBytes = kMainDataBytes - span.take;
  return span;
}

// The bytes of `totalBytes` of main data that the next frame's reservoir keeps once the granules
// consumed `consumedBits`: what follows the last byte they touched, at most the last 511. Sets
// `from` to the first byte kept.
inline int32_t reservoirKept(int32_t consumedBits, int32_t totalBytes, int32_t* from) {
  int32_t consumed = (consumedBits + 7) / 8;
  int32_t left = totalBytes - consumed;
  if (left > 511) {
    consumed += left - 511;
    left = 511;
  }
  if (left < 0) left = 0;
  *from = consumed;
  return left;
}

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
