// SPDX-License-Identifier: MIT OR Apache-2.0
// A reference loop that decodes a stream the way a streaming caller must: through a window of
// at most `window` bytes that is refilled in pieces of random sizes, calling the driver with
// DataEnd::kMoreMayFollow until the source is exhausted. It is the executable statement of the
// driver's contract (decodeFrameIn): its frames and samples must equal those of decodeFrame over
// the whole buffer, for any window of at least kSyncLookahead bytes and any piece sizes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace testsupport {

// One call of the driver that found a frame (whether or not it gave samples).
struct FoundFrame {
  int64_t offset;      // first header byte, from the start of the bytes between the tags
  int32_t length;      // with padding
  int32_t samples;     // the driver's result: per channel, 0 when the frame gave none
  int32_t channels;
  int32_t sampleRate;
  int32_t layer;
  bool operator==(const FoundFrame& o) const {
    return offset == o.offset && length == o.length && samples == o.samples &&
           channels == o.channels && sampleRate == o.sampleRate && layer == o.layer;
  }
};

inline void PrintTo(const FoundFrame& f, std::ostream* os) {
  *os << "(" << f.offset << "+" << f.length << ": " << f.samples << " x " << f.channels << ", "
      << f.sampleRate << " Hz, layer " << f.layer << ")";
}

struct FrameLoopResult {
  bool ok = true;
  std::string error;            // why the loop failed (the contract was broken)
  std::vector<FoundFrame> frames;
  std::vector<int16_t> pcm;     // every frame's samples in order, channels interleaved
  int64_t calls = 0;            // driver calls
  int64_t needMore = 0;         // of them answered kNeedMoreData
  int64_t dropped = 0;          // bytes dropped on kNeedMoreData answers
};

// decodeFrame over the whole buffer (tags skipped as decodeBuffer skips them), frame by frame.
FrameLoopResult decodeWholeBuffer(const uint8_t* data, size_t size);

struct PieceOptions {
  int32_t window = 0;      // the most bytes held at once
  uint32_t seed = 1;       // piece sizes
  int32_t largestPiece = 1;  // pieces are 1 to this many bytes (log-uniformly), as the window allows
  bool index = false;      // keep an index of free-format headers by stream position (sync.h)
};

// The same bytes fed to decodeFrameIn through the window described by `options`. Fails (ok
// false) when the driver asks for more bytes while the window is full, or asks for bytes at the
// stream's end, or reports dropping more than it holds.
FrameLoopResult decodeInPieces(const uint8_t* data, size_t size, const PieceOptions& options);

// The samples decodeBuffer keeps from a frame loop's output: everything up to the first frame
// with samples whose sample rate or layer differs from the first such frame's.
std::vector<int16_t> samplesUpToFormatChange(const FrameLoopResult& r);

}  // namespace testsupport
