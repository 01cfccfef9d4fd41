#include "mp3/frame/decoder.h"

namespace mp3 {

void decoderReset(DecoderState* state) { state->lastHeader[0] = 0; }

}  // namespace mp3
