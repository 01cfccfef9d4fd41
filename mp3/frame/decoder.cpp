// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/frame/decoder.h"

namespace mp3 {

void decoderReset(DecoderState* state) {
  state->lastHeader[0] = 0;
  state->searchResumed = 0;  // a new stream's first byte is where a search begins
  state->touched = 1;        // the next re-synchronisation clears everything
}

}  // namespace mp3
