// A walk over the frames of a buffer, reporting each frame's place and header values without
// decoding it.
#include "mp3/frame/header.h"
#include "mp3/frame/sync.h"
#include "mp3/front/front.h"

namespace mp3 {

int32_t forEachFrame(const uint8_t* data, int32_t length, FrameVisitor visitor, void* context) {
  if (visitor == nullptr || data == nullptr || length <= 0) return 0;
  const uint8_t* position = data;
  uint32_t left = static_cast<uint32_t>(length);
  skipTags(&position, &left);
  if (left == 0) return 0;
  int32_t remaining = static_cast<int32_t>(left);
  FrameInfo info = {};
  for (;;) {
    int32_t freeFormat = 0;
    int32_t frameLength = 0;
    int32_t offset = findFirstFrame(position, remaining, &freeFormat, &frameLength);
    position += offset;
    remaining -= offset;
    while (offset != 0 && frameLength == 0) {
      freeFormat = 0;
      offset = findFirstFrame(position, remaining, &freeFormat, &frameLength);
      position += offset;
      remaining -= offset;
    }
    if (frameLength == 0) return 0;
    info.bytesConsumed = frameLength;
    info.channels = headerChannels(position);
    info.sampleRate = headerSampleRate(position);
    info.bitrateKbps = headerBitrateKbps(position);
    info.layer = headerLayer(position);
    const int32_t stop = visitor(context, position, frameLength,
                                 static_cast<int32_t>(position - data), &info);
    if (stop != 0) return stop;
    position += frameLength;
    remaining -= frameLength;
  }
}

}  // namespace mp3
