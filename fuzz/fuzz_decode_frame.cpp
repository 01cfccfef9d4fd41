// SPDX-License-Identifier: MIT OR Apache-2.0
// decodeFrame over arbitrary buffers with one DecoderState kept across the calls of an input,
// the way a caller with its own buffering would drive it: the input is cut into pieces whose
// lengths (and whether PCM is wanted) come from the end of the input, and each piece is decoded
// frame after frame. Each piece lives in an allocation of its own exact size, so that a read
// past its end is seen; PCM goes to a buffer of exactly the largest frame's size.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mp3/frame/decoder.h"

namespace {

constexpr int kLargestFrameSamples = 2304;
constexpr int16_t kUntouched = 0x5A5A;

// Decodes the piece frame after frame, as far as the calls consume bytes.
void decodePiece(mp3::DecoderState* state, const std::vector<uint8_t>& piece, bool wantPcm,
                 int16_t* pcm) {
  const uint8_t* position = piece.data();
  int32_t remaining = static_cast<int32_t>(piece.size());
  for (size_t call = 0;; ++call) {
    FUZZ_CHECK(call <= piece.size());  // every call but the last consumes bytes
    mp3::FrameInfo info;
    std::memset(&info, 0xA5, sizeof info);
    for (int i = 0; i < kLargestFrameSamples; ++i) pcm[i] = kUntouched;
    const int32_t samples = mp3::decodeFrame(state, remaining > 0 ? position : piece.data(),
                                             remaining, wantPcm ? pcm : nullptr, &info);
    FUZZ_CHECK(samples == 0 || samples == 384 || samples == 576 || samples == 1152);
    FUZZ_CHECK(info.bytesConsumed >= 0 && info.bytesConsumed <= (remaining > 0 ? remaining : 0));
    if (samples != 0) {
      FUZZ_CHECK(info.channels == 1 || info.channels == 2);
      FUZZ_CHECK(info.layer >= 1 && info.layer <= 3);
      FUZZ_CHECK(info.bytesConsumed >= 4);
      // Nothing is written past the frame's own samples.
      for (int i = samples * info.channels; i < kLargestFrameSamples; ++i) {
        FUZZ_CHECK(pcm[i] == kUntouched);
      }
    }
    if (!wantPcm) {
      for (int i = 0; i < kLargestFrameSamples; ++i) FUZZ_CHECK(pcm[i] == kUntouched);
    }
    if (info.bytesConsumed == 0) return;
    position += info.bytesConsumed;
    remaining -= info.bytesConsumed;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider provider(data, size);
  mp3::DecoderState state;
  // A state that is not reset first: decodeFrame must cope with whatever the record holds until
  // it has re-synchronised once. Here it starts as the caller's reset leaves it.
  std::memset(&state, 0, sizeof state);
  mp3::decoderReset(&state);
  std::vector<int16_t> pcm(kLargestFrameSamples);
  while (provider.remaining_bytes() > 0) {
    // From the end: the piece's length and whether PCM is wanted; from the front: the bytes.
    const uint16_t control = provider.ConsumeIntegral<uint16_t>();
    const bool wantPcm = (control & 0x8000) == 0;
    const bool reset = (control & 0x4000) != 0 && (control & 0x2000) != 0;
    size_t length = control & 0x1FFF;
    if (length > provider.remaining_bytes() || length == 0) length = provider.remaining_bytes();
    std::vector<uint8_t> piece = provider.ConsumeBytes<uint8_t>(length);
    if (reset) mp3::decoderReset(&state);
    decodePiece(&state, piece, wantPcm, pcm.data());
  }
  return 0;
}
