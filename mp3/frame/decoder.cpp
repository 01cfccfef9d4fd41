#include "mp3/frame/decoder.h"

namespace mp3 {

void decoderReset(DecoderState* state) {
  state->lastHeader[0] = 0;
  state->searchResumed = 0;  // a new stream's first byte is where a search begins
}

}  // namespace mp3
