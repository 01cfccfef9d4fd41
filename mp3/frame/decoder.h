// SPDX-License-Identifier: MIT OR Apache-2.0
// The decoder's records and its frame-level entry points: what a stream carries from frame to
// frame (DecoderState), the working memory of one frame decode (DecodeScratch) and what a
// frame decode reports (FrameInfo).
#pragma once

#include <cstdint>

#include "mp3/frame/bitreader.h"
#include "mp3/frame/sync.h"
#include "mp3/layer12/layer12_alloc.h"
#include "mp3/layer3/granule_info.h"

namespace mp3 {

struct FrameInfo {
  int32_t bytesConsumed;  // frame offset plus its length with padding; or bytes the caller may drop
  int32_t channels;
  int32_t sampleRate;
  int32_t layer;
  int32_t bitrateKbps;    // 0 for free format
};

struct DecoderState {
  float l3Overlap[2][288];  // Layer III IMDCT overlap: 32 subbands of 9 values per channel
  float synthRows[2 * 32 * 36];  // synthesis state (synth.h, kSynthStateValues): per channel and
                                // subband the DCT outputs of the last 15 slots
  int32_t reservoirSize;    // valid bytes in reservoir, 0..511
  int32_t freeFormatSize;   // free-format frame length without padding; 0 when unknown
  uint8_t lastHeader[4];    // header of the last accepted frame; [0] == 0xFF means trusted
  uint8_t reservoir[512];   // Layer III main data carried to the next frame
  uint8_t l3LastBlock[2];   // Layer III: block type of each channel's last granule, plus 4 when
                            // it was mixed (the window its overlap still owes)
  uint8_t searchResumed;    // 1: the last call stopped a search for more bytes after dropping
                            // some, so the next call's first byte is not where a search began
  uint8_t touched;          // 0 while l3Overlap, synthRows, reservoir and l3LastBlock are
                            // known to be zero (a re-synchronisation need not clear them)
};

constexpr int kMainDataBytes = 2816;  // 511 reservoir bytes plus the main data of a 2304-byte frame

struct DecodeScratch {
  BitReader frameReader;    // the frame's bytes after the header
  Layer12Alloc layer12;
  Layer12Plan layer12Plan;
  // The Layer III code reaches everything from here on through mainReader.
  BitReader mainReader;
  const uint8_t* mainFrameBytes;  // the frame's part of the main data, after `mainTake` reservoir bytes
  int32_t mainTake;
  uint8_t mainData[kMainDataBytes];
  GranuleInfo granules[4];  // index granule x channels + channel
  float samples[2][576];    // per channel 32 subbands x 18 slots, subband-major
  float l3Work[40];         // gains of the current granule and channel, one per band entry
  float synthWork[2112];    // synthesis rows: 15 of history and up to 18 new ones
  uint8_t l3Scalefactors[2][kMaxBandEntries];
};

// Makes the next decodeFrame re-synchronise (which then zeroes the whole state) with its first
// byte taken as the start of a stream.
void decoderReset(DecoderState* state);

// Finds, checks and decodes the next frame in data[0..length). Writes channels x samples-per-frame
// 16-bit samples at pcm (interleaved) and returns the samples per channel: 384, 576 or 1152, or 0
// when nothing was decoded. With pcm null, decodes nothing and returns the frame's samples per
// frame. Always sets info->bytesConsumed.
int32_t decodeFrame(DecoderState* state, const uint8_t* data, int32_t length, int16_t* pcm,
                    FrameInfo* info);

// decodeFrame with float PCM (1.0 = full scale): the values that decodeFrame rounds to 16 bits,
// times 2^-15 (see synthesize), so toSample16(32768 x sample) is decodeFrame's sample.
int32_t decodeFrameFloat(DecoderState* state, const uint8_t* data, int32_t length, float* pcm,
                         FrameInfo* info);

// Where a frame's PCM goes: 16-bit samples (s16) or floats (f32), channels interleaved; both
// null decodes nothing (as decodeFrame with pcm null). With walk set (and both null) the frame
// is taken as a decode takes it, with the same result and the same decisions for the frames
// after it (trust, re-synchronisation, bad frames, the Layer III reservoir), but without its
// audio: no Huffman decoding, filterbanks or synthesis; the overlap and the synthesis history
// are left as they are. Walking a stream tells its exact samples and frames at a fraction of a
// decode's cost.
struct PcmOut {
  int16_t* s16;
  float* f32;
  bool walk;
};
int32_t decodeFrameTo(DecoderState* state, const uint8_t* data, int32_t length, PcmOut pcm,
                      FrameInfo* info);

// What decodeFrameIn returns when it cannot decide without bytes past data[length).
constexpr int32_t kNeedMoreData = -1;

// decodeFrameTo for a caller that may hold only part of the stream. With DataEnd::kStreamEnds it
// is decodeFrameTo. With kMoreMayFollow, when finding or trusting the next frame would look past
// data[length) it returns kNeedMoreData with info->bytesConsumed the leading bytes the caller may
// drop (often 0; nothing else of info is written) and the caller calls again with the bytes that
// follow those appended. Every decision reads at most kSyncLookahead bytes from the position it
// is about, so a caller that holds that many (or all the stream has left) always gets one, and
// the frames and samples are exactly those of decodeFrame over the whole stream.
//
// `index` (optional) is the searches' index of free-format headers (sync.h), kept by a caller
// that walks one stream from start to end; it makes no decision differ.
int32_t decodeFrameIn(DecoderState* state, const uint8_t* data, int32_t length, DataEnd end,
                      PcmOut pcm, FrameInfo* info, SyncIndex* index = nullptr);
inline int32_t decodeFrameIn(DecoderState* state, const uint8_t* data, int32_t length, DataEnd end,
                             int16_t* pcm, FrameInfo* info, SyncIndex* index = nullptr) {
  return decodeFrameIn(state, data, length, end, PcmOut{pcm, nullptr, false}, info, index);
}

// One frame that walkFrames took.
struct WalkedFrame {
  int32_t size;             // its bytes with padding; it starts where the frames before it end
  int32_t reservoirBefore;  // the Layer III reservoir's size before it
  int32_t samples;          // decodeFrameIn's result for it: the samples per frame, or 0
};

// A walk's run of frames on the driver's fast path, taken at once: the frames that
// decodeFrameIn in walk mode would take one call after another from data[0..length) while the
// state trusts the last header, the data starts with a frame of its stream and that frame's
// next header, matching it, lies within the data. Takes up to `capacity` of them and returns how
// many, with the results and the state decodeFrameIn would give (a bad frame ends the run), but
// for one thing: the Layer III reservoir keeps its size and not its bytes, so the state serves
// further walking and no decode. The caller goes on with decodeFrameIn where the run stops
// (with the data past the run's frames, or from the start when it returns 0).
int32_t walkFrames(DecoderState* state, const uint8_t* data, int32_t length, WalkedFrame* out,
                   int32_t capacity);

}  // namespace mp3
