// SPDX-License-Identifier: MIT OR Apache-2.0
// The driver fed in pieces (decodeFrameIn through the tests' reference loop) against the whole
// buffer (decodeFrame): the same frames and the same samples, whatever the bytes and however
// they are cut. The first three bytes of the input choose the window (kSyncLookahead plus up to
// 255 x 97 bytes), the largest piece (1 to 256 bytes, or the whole window), the piece seed and
// whether an index of free-format headers is kept across the calls; the rest is the stream.
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "mp3/frame/sync.h"
#include "tests/support/piecewise_decode.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 0x7FFFFFFF) return 0;
  testsupport::PieceOptions options;
  options.window = mp3::kSyncLookahead + data[0] * 97;
  options.largestPiece = data[1] == 255 ? options.window : data[1] + 1;
  options.seed = data[2] >> 1;
  options.index = (data[2] & 1) != 0;
  const testsupport::FrameLoopResult whole = testsupport::decodeWholeBuffer(data + 3, size - 3);
  const testsupport::FrameLoopResult pieces =
      testsupport::decodeInPieces(data + 3, size - 3, options);
  if (!pieces.ok) std::fprintf(stderr, "%s\n", pieces.error.c_str());
  FUZZ_CHECK(pieces.ok);
  FUZZ_CHECK(pieces.frames == whole.frames);
  FUZZ_CHECK(pieces.pcm == whole.pcm);
  return 0;
}
