// SPDX-License-Identifier: MIT OR Apache-2.0
// Polyphase synthesis filterbank (ISO/IEC 11172-3 2.4.3.2 and Annex A, Figure A.2): 32 subbands
// x n time slots per channel in, 32 x n signed 16-bit PCM samples per channel out.
//
// The matrixing is computed as an unnormalised 32-point DCT-II per slot; only the 32 DCT outputs
// of the 15 previous slots are kept, per channel in a row for each subband (the slots side by
// side), and the window (scaled by 65536) is applied to them directly, so the windowed sums are
// PCM values. Subband samples arrive at half the standard's amplitude; the output is at the
// standard's level.
#pragma once

#include <cstddef>
#include <cstdint>

namespace mp3 {

// 65536 x D[i] of the synthesis window (ISO/IEC 11172-3 Table 3-B.3), folded by its symmetry:
// row j - 1 (j = 1..15) serves output samples j and 32 - j; the other two hold the magnitudes
// used for output samples 0 and 16. Generated from scripts/iso-tables/synthesis_window.txt.
extern const float kSynthWindowRows[15][16];
extern const float kSynthWindow0[8];
extern const float kSynthWindow16[8];

// A stream's synthesis rows: per channel, per subband k, the DCT output k of the 15 slots before
// the block, then of the block's slots (row k at 32 x kSynthRowStride x channel +
// kSynthRowStride x k).
constexpr int kSynthRowStride = 36;  // 15 + 18 slots and the loads past the last (synth_kernels.h)
constexpr int kSynthStateValues = 2 * 32 * kSynthRowStride;
constexpr int kSynthWorkValues = 2112;  // the block's PCM per channel and the windowed sums

// Turns `slots` (12 or 18, even) time slots of `channels` (1 or 2) channels of subband samples
// (channel c, subband k, slot t at samples[576c + 18k + t]) into slots x 32 PCM samples per
// channel, interleaved, at pcm. `rows` (kSynthStateValues) is the stream's state: zero at its
// start; with one channel, channel 1's rows keep what they held. The samples are left as they
// were; `work` holds kSynthWorkValues values.
void synthesize(float* rows, const float* samples, int slots, int channels, int16_t* pcm, float* work);

// The same with float PCM: the values that the 16-bit output rounds (toSample16), times 2^-15
// (kFloatSampleScale), so that 1.0 is full scale; not clipped. The scaling only moves the
// exponent (exact down to 2^-111, below which both outputs are 0), so the floats carry the same
// bits on every path, and toSample16(32768 x sample) is the 16-bit output.
constexpr float kFloatSampleScale = 1.0f / 32768.0f;
void synthesize(float* rows, const float* samples, int slots, int channels, float* pcm, float* work);

// The 16-bit samples of `count` float samples as synthesize gives them (1.0 at full scale):
// toSample16 of each times 32768, the bits of the 16-bit synthesis, on every path (on processors
// with AVX eight at a time). For a caller that keeps a frame as floats and hands out either.
void floatSamplesTo16(const float* pcm, int16_t* out, size_t count);

// In place over slots 0..slots-1 of one channel's 576 values:
// X[k] = sum over i of x[i] cos((2i + 1) k pi / 64), x[i] the sample of subband i.
void dct32(float* samples, int slots);

// Rounds to nearest: halves up above -0.5, away from zero at or below -1.5. Clips to
// -32768..32767.
inline int16_t toSample16(float value) {
  if (value > 32766.5f) return 32767;
  if (!(value >= -32767.5f)) return value < -32767.5f ? -32768 : 0;  // NaN gives silence
  const float y = value + 0.5f;
  const int16_t v = static_cast<int16_t>(static_cast<int32_t>(y));
  // Truncation moves negative values up; one step down again, also where it reached 0 (values
  // between -1.5 and -0.5 are -1).
  return y < 0.0f ? static_cast<int16_t>(v - 1) : v;
}

}  // namespace mp3
