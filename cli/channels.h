// SPDX-License-Identifier: MIT OR Apache-2.0
// Keeping a stream's first channel count through a change in mid-stream.
#pragma once

#include <cstdint>

namespace cli {

// Writes `frames` frames of `from` (in `fromChannels` channels) to `to` in `toChannels`
// channels: a mono frame given to both channels, a stereo frame averaged.
template <typename T>
void keepChannels(const T* from, int fromChannels, T* to, int toChannels, long frames) {
  for (long i = 0; i < frames; ++i) {
    if (toChannels == 2 && fromChannels == 1) {
      to[2 * i] = to[2 * i + 1] = from[i];
    } else if (toChannels == 1 && fromChannels == 2) {
      if constexpr (sizeof(T) == 2) {
        to[i] = static_cast<T>((static_cast<int32_t>(from[2 * i]) + from[2 * i + 1]) / 2);
      } else {
        to[i] = (from[2 * i] + from[2 * i + 1]) * 0.5f;
      }
    }
  }
}

}  // namespace cli
