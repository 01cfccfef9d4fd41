// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar's open_memory on any input: the length known at open is the samples read, and
// reads after seeks to positions the input chooses give the straight decode's samples bit for
// bit. The first 8 bytes choose the mode, the positions and the read sizes; the rest is the
// stream.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quenbar/mp3.h"

namespace {

// The 16-bit sample of a float sample as quenbar/mp3.h documents it (the decoder's rounding of
// 32768 times the float: halves up, away from zero at or below -1.5, clipped, NaN to 0).
int16_t round16(float f) {
  const float v = f * 32768.0f;
  if (v > 32766.5f) return 32767;
  if (!(v >= -32767.5f)) return v < -32767.5f ? -32768 : 0;
  const float y = v + 0.5f;
  const int16_t t = static_cast<int16_t>(static_cast<int32_t>(y));
  return y < 0.0f ? static_cast<int16_t>(t - 1) : t;
}

// Every sample of a handle as floats, and the samples per channel; false on a format change
// (after which positions are not comparable by index).
bool readAll(quenbar_mp3* h, std::vector<float>* out, int64_t* samples) {
  std::vector<float> pcm(2 * 1500);
  for (;;) {
    const long n = quenbar_mp3_read_f32(h, pcm.data(), 1500);
    if (n == QUENBAR_MP3_FORMAT_CHANGED) return false;
    if (n <= 0) {
      FUZZ_CHECK(n == 0);
      return true;
    }
    quenbar_mp3_info info;
    FUZZ_CHECK(quenbar_mp3_get_info(h, &info) == 0);
    out->insert(out->end(), pcm.begin(), pcm.begin() + n * info.channels);
    *samples += n;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t control;
  std::memcpy(&control, data, 8);
  const uint8_t* stream = data + 8;
  const size_t length = size - 8;
  const unsigned flags = (control & 1) ? QUENBAR_MP3_NO_GAPLESS : 0;
  int error = 0;
  quenbar_mp3* straight = quenbar_mp3_open_memory(stream, length, flags, &error);
  if (straight == nullptr) {
    FUZZ_CHECK(error == QUENBAR_MP3_ENOAUDIO || error == QUENBAR_MP3_EFORMAT);
    return 0;
  }
  quenbar_mp3_info info;
  FUZZ_CHECK(quenbar_mp3_get_info(straight, &info) == 0);
  std::vector<float> all;
  int64_t samples = 0;
  const bool comparable = readAll(straight, &all, &samples);
  quenbar_mp3_close(straight);
  if (!comparable) return 0;
  FUZZ_CHECK(info.length == samples);
  const int channels = info.channels;

  quenbar_mp3* h = quenbar_mp3_open_memory(stream, length, flags, &error);
  FUZZ_CHECK(h != nullptr);
  std::mt19937_64 rng(control >> 1);
  std::vector<float> pcm(2 * 3000);
  std::vector<int16_t> s16(2 * 3000);
  for (int op = 0; op < 6; ++op) {
    const int64_t at = static_cast<int64_t>(rng() % static_cast<uint64_t>(samples + 1));
    FUZZ_CHECK(quenbar_mp3_seek(h, at) == 0);
    FUZZ_CHECK(quenbar_mp3_tell(h) == at);
    const long want = static_cast<long>(std::min<int64_t>(1 + static_cast<int64_t>(rng() % 2999), samples - at));
    long got = 0;
    const bool asFloat = (rng() & 1) != 0;
    while (got < want) {
      const long n = asFloat ? quenbar_mp3_read_f32(h, pcm.data() + got * channels, want - got)
                             : quenbar_mp3_read_s16(h, s16.data() + got * channels, want - got);
      FUZZ_CHECK(n > 0);
      got += n;
    }
    for (long i = 0; i < want * channels; ++i) {
      const float expected = all[static_cast<size_t>(at * channels + i)];
      if (asFloat) {
        FUZZ_CHECK(std::memcmp(&pcm[static_cast<size_t>(i)], &expected, sizeof expected) == 0);
      } else {
        FUZZ_CHECK(s16[static_cast<size_t>(i)] == round16(expected));
      }
    }
  }
  FUZZ_CHECK(quenbar_mp3_seek(h, samples + 1) == QUENBAR_MP3_ERANGE);
  quenbar_mp3_close(h);
  return 0;
}
