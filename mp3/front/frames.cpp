// SPDX-License-Identifier: MIT OR Apache-2.0
// A walk over the frames of a buffer, reporting each frame's place and header values without
// decoding it.
#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"

namespace mp3 {

int64_t foundFrameOffset(const DecoderState* state, int32_t consumed) {
  uint8_t header[4];
  for (int i = 0; i < 4; ++i) header[i] = state->lastHeader[i];
  header[0] = 0xFF;  // a bad frame clears only the first byte
  return consumed - (headerFrameLength(header, state->freeFormatSize) + headerPadding(header));
}

int32_t forEachFrame(const uint8_t* data, int32_t length, FrameVisitor visitor, void* context) {
  if (visitor == nullptr || data == nullptr || length <= 0) return 0;
  const uint8_t* position = data;
  uint32_t left = static_cast<uint32_t>(length);
  skipTags(&position, &left);
  if (left == 0) return 0;
  int32_t remaining = static_cast<int32_t>(left);
  // The frames a decode finds: the driver without output trusts a frame after the one before
  // it as decoding does, and searches afresh where that fails.
  DecoderState state;
  decoderReset(&state);
  SyncIndex index;  // one index of free-format headers for all the searches
  syncIndexReset(&index);
  const uint8_t* const start = position;
  bool found = false;
  for (;;) {
    FrameInfo info = {};
    info.channels = -1;  // written only when a frame is found
    index.position = position - start;
    decodeFrameIn(&state, position, remaining, DataEnd::kStreamEnds, PcmOut{nullptr, nullptr, false},
                  &info, &index);
    const int32_t consumed = info.bytesConsumed;
    if (consumed <= 0) return 0;
    if (info.channels != -1 && !found) {
      if (static_cast<uint64_t>(position - start + foundFrameOffset(&state, consumed)) >=
          kFirstFrameSearchBytes) {
        return 0;
      }
      found = true;
    }
    if (info.channels != -1) {
      const int32_t frameLength =
          headerFrameLength(state.lastHeader, state.freeFormatSize) + headerPadding(state.lastHeader);
      const uint8_t* frame = position + consumed - frameLength;
      info.bytesConsumed = frameLength;
      const int32_t stop = visitor(context, frame, frameLength, static_cast<int32_t>(frame - data), &info);
      if (stop != 0) return stop;
    }
    position += consumed;
    remaining -= consumed;
  }
}

}  // namespace mp3
