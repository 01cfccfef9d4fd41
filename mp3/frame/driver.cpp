// SPDX-License-Identifier: MIT OR Apache-2.0
// The frame decoding driver: finds and checks the next frame, runs the layer's decoder and the
// synthesis, and decides when the previous frame's header may be trusted.
#include <cstring>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"
#include "mp3/layer12/layer12.h"
#include "mp3/layer3/granule.h"
#include "mp3/layer3/side_info.h"
#include "mp3/synth/synth.h"

namespace mp3 {

namespace {

constexpr int32_t kBadFrame = -1;

static_assert(sizeof(DecoderState::synthRows) == sizeof(float) * kSynthStateValues,
              "the state holds the synthesis rows");
static_assert(sizeof(DecodeScratch::synthWork) >= sizeof(float) * kSynthWorkValues,
              "the scratch holds the synthesis's working values");

bool overrun(const BitReader& reader) { return reader.bitPos > reader.bitCount; }

// One block of `slots` slots through the synthesis into the output, which then moves past it.
void synthesizeBlock(DecoderState* state, DecodeScratch* scratch, int slots, int channels,
                     PcmOut* pcm) {
  if (pcm->walk) return;
  if (pcm->f32 != nullptr) {
    synthesize(state->synthRows, &scratch->samples[0][0], slots, channels, pcm->f32,
               scratch->synthWork);
    pcm->f32 += channels * 32 * slots;
  } else {
    synthesize(state->synthRows, &scratch->samples[0][0], slots, channels, pcm->s16,
               scratch->synthWork);
    pcm->s16 += channels * 32 * slots;
  }
}

// Layer I and II: the frame's side data once, then three parts of samples, each read scaled by
// its part's multipliers and synthesised as a block of 12 slots as soon as 12 slots are filled
// (Layer II: every part; Layer I: 4 slots per part, one block after the third; a Layer I frame's
// parts have the same multipliers).
int32_t decodeLayer12Frame(DecoderState* state, DecodeScratch* scratch, const uint8_t* header,
                           PcmOut pcm) {
  BitReader* reader = &scratch->frameReader;
  Layer12Alloc* alloc = &scratch->layer12;
  readLayer12Allocation(header, reader, alloc);
  const int channels = headerChannels(header);
  const int count = headerLayer(header) | 1;  // samples per pass: 1 (Layer I) or 3 (Layer II)
  int filled = 0;
  for (int part = 0; part < 3; ++part) {
    if (pcm.walk) {
      // A read past the end of the frame only advances the position (and is found below).
      reader->bitPos += layer12SampleBits(alloc, count);
      filled += 4 * count;
    } else {
      if (part == 0) planLayer12Samples(alloc, count, &scratch->layer12Plan, &scratch->samples[0][0]);
      filled += readLayer12Samples(&scratch->samples[0][filled], reader, &scratch->layer12Plan, count,
                                   &alloc->scale[0][0][part]);
    }
    if (filled == 12) {
      // The synthesis leaves the samples as they are (and reads only the first 12 slots of a
      // row): the next part writes the same rows again and leaves the others zero.
      synthesizeBlock(state, scratch, 12, channels, &pcm);
      filled = 0;
    }
    if (overrun(*reader)) return kBadFrame;
  }
  return headerSamplesPerFrame(header);
}

// Layer III: side information, main data through the bit reservoir, then per granule scale
// factors, Huffman data, stereo and hybrid filterbank followed by an 18-slot synthesis, and at
// the end the reservoir's new contents. A frame whose main_data_begin reaches back further than
// the reservoir holds is consumed without samples; it still feeds the reservoir.
int32_t decodeLayer3Frame(DecoderState* state, DecodeScratch* scratch, const uint8_t* header,
                          PcmOut pcm) {
  // A frame shorter than its side information is bad (the reads would run past it).
  const int sideBytes = headerIsMpeg1(header) ? (headerChannels(header) == 1 ? 17 : 32)
                                              : (headerChannels(header) == 1 ? 9 : 17);
  const BitReader& frame = scratch->frameReader;
  if (frame.bitCount - frame.bitPos < 8 * sideBytes) return kBadFrame;
  const int32_t mainDataBegin = pcm.walk ? readSideInfoLengths(&scratch->frameReader, scratch->granules, header)
                                         : readSideInfo(&scratch->frameReader, scratch->granules, header);
  if (mainDataBegin < 0 || overrun(scratch->frameReader)) return kBadFrame;
  state->touched = 1;
  // A walk needs the sizes of the main data and the reservoir, not their bytes.
  const int ok = assembleMainData(state, scratch, mainDataBegin, !pcm.walk);
  if (ok) {
    const int channels = headerChannels(header);
    const int granules = headerIsMpeg1(header) ? 2 : 1;
    for (int g = 0; g < granules; ++g) {
      if (pcm.walk) {
        // Each channel's data ends where its part2_3_length says (ISO/IEC 11172-3 2.4.3.4),
        // which is where the decoding of the granule leaves the reader.
        for (int c = 0; c < channels; ++c) {
          scratch->mainReader.bitPos += scratch->granules[g * channels + c].part23Length;
        }
        continue;
      }
      decodeGranule(state, scratch, &scratch->granules[g * channels], channels);
      synthesizeBlock(state, scratch, 18, channels, &pcm);
    }
  }
  saveReservoir(state, scratch, !pcm.walk);
  return ok ? headerSamplesPerFrame(header) : 0;
}

// decodeLayer3Frame's walk that keeps of the reservoir only its size: the same checks, result
// and sizes, with the main data's bits counted and no byte copied.
int32_t walkLayer3Sizes(DecoderState* state, const uint8_t* header, int32_t size) {
  BitReader frame;
  bitReaderInit(&frame, header + 4, size - 4);
  if ((header[1] & 1) == 0) frame.bitPos = 16;  // CRC word
  const int channels = headerChannels(header);
  const bool mpeg1 = headerIsMpeg1(header) != 0;
  const int sideBytes = mpeg1 ? (channels == 1 ? 17 : 32) : (channels == 1 ? 9 : 17);
  if (frame.bitCount - frame.bitPos < 8 * sideBytes) return kBadFrame;
  GranuleInfo granules[4];
  const int32_t mainDataBegin = readSideInfoLengths(&frame, granules, header);
  if (mainDataBegin < 0 || overrun(frame)) return kBadFrame;
  state->touched = 1;
  // assembleMainData's and saveReservoir's sizes: the granules end where the sum of their
  // part2_3_lengths says (none is decoded when the reservoir falls short).
  const MainDataSpan span = mainDataSpan(state->reservoirSize, mainDataBegin, frame.bitCount - frame.bitPos);
  const bool ok = state->reservoirSize >= mainDataBegin;
  int32_t bits = 0;
  if (ok) {
    const int records = mpeg1 ? 2 * channels : channels;
    for (int i = 0; i < records; ++i) bits += granules[i].part23Length;
  }
  int32_t from = 0;
  state->reservoirSize = reservoirKept(bits, span.take + span.frameBytes, &from);
  return ok ? headerSamplesPerFrame(header) : 0;
}

// Sets the whole state to zero, in less time when the big arrays are known to be zero already
// (many searches in a row that find only frames too short or too damaged to decode).
void clearState(DecoderState* state) {
  if (state->touched != 0) {
    std::memset(state, 0, sizeof(*state));
    return;
  }
  state->reservoirSize = 0;
  state->freeFormatSize = 0;
  std::memset(state->lastHeader, 0, sizeof(state->lastHeader));
  std::memset(state->l3LastBlock, 0, sizeof(state->l3LastBlock));
  state->searchResumed = 0;
}

}  // namespace

int32_t decodeFrameTo(DecoderState* state, const uint8_t* data, int32_t length, PcmOut pcm,
                      FrameInfo* info) {
  return decodeFrameIn(state, data, length, DataEnd::kStreamEnds, pcm, info);
}

int32_t decodeFrameIn(DecoderState* state, const uint8_t* data, int32_t length, DataEnd end,
                      PcmOut pcm, FrameInfo* info, SyncIndex* index) {
  const bool ends = end == DataEnd::kStreamEnds;
  int32_t offset = 0;
  int32_t size = 0;
  bool trusted = false;
  if (!ends && length <= 4) {
    info->bytesConsumed = 0;
    return kNeedMoreData;
  }
  if (length > 4 && state->lastHeader[0] == 0xFF && headersMatch(state->lastHeader, data)) {
    // Fast path: the frame at offset 0 continues the stream when the next header matches it, or
    // when the stream ends with it: the data ends (with at most 3 stray bytes), or a tag, another
    // stream or junk follows (streamEndsAfter).
    size = headerFrameLength(data, state->freeFormatSize) + headerPadding(data);
    if (size + 4 <= length && headersMatch(data, data + size)) {
      trusted = true;
    } else {
      const StreamEnd e = streamEndsAfter(data, data, size, length, end);
      if (e == StreamEnd::kNeedMore) {
        info->bytesConsumed = 0;
        return kNeedMoreData;
      }
      trusted = e != StreamEnd::kNo;
    }
  }
  if (!trusted) {
    // Re-synchronise: the stream starts afresh (no overlap, history, reservoir or free-format
    // length).
    const bool resumed = state->searchResumed != 0;
    clearState(state);
    const SyncResult found = findFrameIndexed(data, length, end, resumed, &state->freeFormatSize, index);
    if (found.needMore) {
      // The search goes on from the first undecided candidate once more bytes are there.
      state->searchResumed = resumed || found.offset > 0;
      info->bytesConsumed = found.offset;
      return kNeedMoreData;
    }
    offset = found.offset;
    size = found.frameLength;
    if (size == 0 || offset + size > length) {
      info->bytesConsumed = offset;
      return 0;
    }
  }

  const uint8_t* header = data + offset;
  std::memcpy(state->lastHeader, header, 4);
  info->bytesConsumed = offset + size;
  info->channels = headerChannels(header);
  info->sampleRate = headerSampleRate(header);
  info->layer = headerLayer(header);
  info->bitrateKbps = headerBitrateKbps(header);
  if (pcm.s16 == nullptr && pcm.f32 == nullptr && !pcm.walk) return headerSamplesPerFrame(header);

  DecodeScratch scratch;
  bitReaderInit(&scratch.frameReader, header + 4, size > 4 ? size - 4 : 0);
  if ((header[1] & 1) == 0) bitReaderRead(&scratch.frameReader, 16);  // CRC word, not checked

  if (info->layer != 3) state->touched = 1;
  int32_t result = info->layer == 3 ? decodeLayer3Frame(state, &scratch, header, pcm)
                                    : decodeLayer12Frame(state, &scratch, header, pcm);
  if (result == kBadFrame) {
    state->lastHeader[0] = 0;  // the next call re-synchronises
    return 0;
  }
  return result;
}

int32_t decodeFrame(DecoderState* state, const uint8_t* data, int32_t length, int16_t* pcm,
                    FrameInfo* info) {
  return decodeFrameTo(state, data, length, PcmOut{pcm, nullptr, false}, info);
}

int32_t decodeFrameFloat(DecoderState* state, const uint8_t* data, int32_t length, float* pcm,
                         FrameInfo* info) {
  return decodeFrameTo(state, data, length, PcmOut{nullptr, pcm, false}, info);
}

int32_t walkFrames(DecoderState* state, const uint8_t* data, int32_t length, WalkedFrame* out,
                   int32_t capacity) {
  if (state->lastHeader[0] != 0xFF || length <= 4 || !headersMatch(state->lastHeader, data)) return 0;
  // The frames of a run share version, layer and sample rate (headersMatch), so a frame's length
  // with padding follows from its bitrate index and padding bit (and the free-format length,
  // which the fast path leaves as it is): each is worked out once.
  int32_t sizes[32] = {};
  const int layer = headerLayer(data);
  int32_t count = 0;
  int64_t pos = 0;
  while (count < capacity) {
    const uint8_t* h = data + pos;
    const int key = ((h[2] >> 3) & 0x1E) | ((h[2] >> 1) & 1);
    int32_t size = sizes[key];
    if (size == 0) {
      size = headerFrameLength(h, state->freeFormatSize) + headerPadding(h);
      sizes[key] = size;
    }
    // The next header must be there and match (the fast path's test, which also makes the next
    // round's frame one of the stream); the rest, and degenerate lengths, decodeFrameIn decides.
    if (size <= 4 || pos + size + 4 > length || !headersMatch(h, h + size)) break;
    std::memcpy(state->lastHeader, h, 4);
    WalkedFrame* f = &out[count++];
    f->size = size;
    f->reservoirBefore = state->reservoirSize;
    int32_t result;
    if (layer == 3) {
      result = walkLayer3Sizes(state, h, size);
    } else {
      DecodeScratch scratch;
      bitReaderInit(&scratch.frameReader, h + 4, size - 4);
      if ((h[1] & 1) == 0) bitReaderRead(&scratch.frameReader, 16);  // CRC word
      state->touched = 1;
      result = decodeLayer12Frame(state, &scratch, h, PcmOut{nullptr, nullptr, true});
    }
    pos += size;
    if (result == kBadFrame) {
      state->lastHeader[0] = 0;  // the next call re-synchronises
      f->samples = 0;
      break;
    }
    f->samples = result;
  }
  return count;
}

}  // namespace mp3
