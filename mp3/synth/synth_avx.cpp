// The synthesis on eight lanes, for processors with AVX: the build compiles this file (and only
// this one) for AVX on x86, and the decoder calls it only where simd::wideAvailable(). The
// arithmetic is that of synth.cpp (synth_kernels.h), with two window rows or eight slots in the
// lanes of one vector. Nothing here runs before the check: the tables are made on first use.
#include "mp3/synth/synth_kernels.h"

namespace mp3 {

void dct32Wide(float* samples, int slots) {
  int s = 0;
  for (; s + 8 <= slots; s += 8) dct32Group<F8, 8>(samples + s);
  for (; s + 4 <= slots; s += 4) dct32Group<F4, 4>(samples + s);
  dct32Remainder(samples, s, slots);
}

namespace {

template <typename Sample>
void windowSlotPairWideTo(Sample* pcm, int channels, const float* rows) {
  static const WindowLanes8 pairs = makeWindowLanes8();
  static const WindowLanes4 single = makeWindowLanes4();
  const float* own0 = rows + 15 * 64;  // upper row of slot 2p
  float out[2][64];
  for (int q = 0; q < 7; ++q) windowRowPair(q, own0, pairs, out);
  windowRow(15, own0, single, out);
  synthesizeSamples0And16(rows, out);
  storePcm(out, channels, pcm);
}

}  // namespace

void windowSlotPairWide(int16_t* pcm, int channels, const float* rows) {
  windowSlotPairWideTo(pcm, channels, rows);
}

void windowSlotPairWide(float* pcm, int channels, const float* rows) {
  windowSlotPairWideTo(pcm, channels, rows);
}

}  // namespace mp3
