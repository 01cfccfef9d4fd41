// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/granule.h"

#include <cstring>

#include "mp3/layer3/huffman.h"
#include "mp3/layer3/hybrid.h"
#include "mp3/layer3/scalefactors.h"
#include "mp3/layer3/stereo.h"

namespace mp3 {

int assembleMainData(DecoderState* state, DecodeScratch* scratch, int32_t mainDataBegin, bool copy) {
  const BitReader* frame = &scratch->frameReader;
  const MainDataSpan span = mainDataSpan(state->reservoirSize, mainDataBegin, frame->bitCount - frame->bitPos);
  const int32_t take = span.take;
  const int32_t frameBytes = span.frameBytes;
  scratch->mainTake = take;
  // Records where the frame's own main-data bytes start, so that saveReservoir can copy kept bytes
  // from there when nothing was joined (copy false).
  scratch->mainFrameBytes = frame->data + frame->bitPos / 8;
  if (copy) {
    // The reservoir's last `take` bytes come first, then the frame's; mainDataSpan caps take plus
    // frameBytes at kMainDataBytes.
    std::memcpy(scratch->mainData, state->reservoir + (state->reservoirSize - take),
                static_cast<size_t>(take));
    std::memcpy(scratch->mainData + take, frame->data + frame->bitPos / 8,
                static_cast<size_t>(frameBytes));
  }
  bitReaderInit(&scratch->mainReader, scratch->mainData, take + frameBytes);
  // Example: reservoir 100 bytes, main_data_begin 120: take is 100 and the result is 0, but the
  // reader still spans the bytes at hand.
  return state->reservoirSize >= mainDataBegin ? 1 : 0;
}

void decodeGranule(DecoderState* state, DecodeScratch* scratch, const GranuleInfo* granule,
                   int channels) {
  const uint8_t* header = state->lastHeader;
  BitReader* reader = &scratch->mainReader;
  for (int c = 0; c < channels; ++c) {
    const GranuleInfo* g = &granule[c];
    // decodeSpectrum leaves bitPos at `end`, so the next channel starts right whatever the scale
    // factors consumed.
    const int32_t end = reader->bitPos + g->part23Length;
    readScaleFactors(header, scratch->l3Scalefactors[c], reader, g, scratch->l3Work, c);
    decodeSpectrum(scratch->samples[c], reader, g, scratch->l3Work, end);
  }
  // When both mode-extension bits are set, only applyIntensityStereo runs here.
  if (channels == 2 && (header[3] & 0xC0) == 0x40) {  // joint stereo
    if (header[3] & 0x10) {
      applyIntensityStereo(scratch->samples, scratch->l3Scalefactors[1], granule, header);
    } else if (header[3] & 0x20) {
      applyMidSide(scratch->samples);
    }
  }
  // Runs after stereo processing, which mixes both channels' spectral values.
  for (int c = 0; c < channels; ++c) {
    hybridFilterbank(scratch->samples[c], state->l3Overlap[c], &granule[c], header,
                     scratch->synthWork, &state->l3LastBlock[c]);
  }
}

void saveReservoir(DecoderState* state, const DecodeScratch* scratch, bool copy) {
  const BitReader* reader = &scratch->mainReader;
  int32_t consumed = 0;
  // Example: bitPos 1000 of 300 bytes gives consumed 125, left 175.
  const int32_t left = reservoirKept(reader->bitPos, reader->bitCount / 8, &consumed);
  if (left > 0 && copy) {
    std::memcpy(state->reservoir, scratch->mainData + consumed, static_cast<size_t>(left));
  } else if (left > 0) {
    // The same bytes from where the main data was joined from: the reservoir's last `take`
    // bytes, then the frame's.
    const int32_t take = scratch->mainTake;
    int32_t fromReservoir = 0;
    // Kept bytes still in the old reservoir move to its front; memmove because source and
    // destination overlap.
    if (consumed < take) {
      fromReservoir = take - consumed < left ? take - consumed : left;
      std::memmove(state->reservoir, state->reservoir + (state->reservoirSize - take) + consumed,
                   static_cast<size_t>(fromReservoir));
    }
    // Example: take 50, consumed 30, left 40 gives fromReservoir 20, frameFrom 0, then 20 frame
    // bytes.
    const int32_t frameFrom = consumed + fromReservoir - take;
    std::memcpy(state->reservoir + fromReservoir, scratch->mainFrameBytes + frameFrom,
                static_cast<size_t>(left - fromReservoir));
  }
  // Set last, because the no-copy path above reads the old size.
  state->reservoirSize = left;
}

}  // namespace mp3
