// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/frame/bitreader.h"

namespace mp3 {

void bitReaderInit(BitReader* reader, const uint8_t* data, int32_t byteCount) {
  reader->data = data;
  reader->bitPos = 0;
  reader->bitCount = byteCount * 8;
}

}  // namespace mp3
