// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar's feeding on any input: pieces of the sizes the first 8 bytes choose (down to
// single bytes) give the very samples of the whole buffer opened from memory. The rest of the
// input is the stream.
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "mp3/front/front.h"
#include "quenbar/mp3.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t control;
  std::memcpy(&control, data, 8);
  const uint8_t* stream = data + 8;
  const size_t length = size - 8;
  const unsigned flags = (control & 1) ? QUENBAR_MP3_NO_GAPLESS : 0;

  // The whole buffer.
  std::vector<int16_t> whole;
  int wholeEnd = 0;
  int error = 0;
  int wholeGapless = QUENBAR_MP3_GAPLESS_NONE;
  if (quenbar_mp3* h = quenbar_mp3_open_memory(stream, length, flags, &error)) {
    quenbar_mp3_info atOpen;
    FUZZ_CHECK(quenbar_mp3_get_info(h, &atOpen) == 0);
    wholeGapless = atOpen.gapless_source;
    std::vector<int16_t> pcm(2 * 1500);
    for (;;) {
      quenbar_mp3_info info;
      FUZZ_CHECK(quenbar_mp3_get_info(h, &info) == 0);
      const long n = quenbar_mp3_read_s16(h, pcm.data(), 1500);
      if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
      if (n <= 0) {
        wholeEnd = static_cast<int>(n);
        break;
      }
      whole.insert(whole.end(), pcm.begin(), pcm.begin() + n * info.channels);
    }
    quenbar_mp3_close(h);
  } else {
    FUZZ_CHECK(error == QUENBAR_MP3_ENOAUDIO || error == QUENBAR_MP3_EFORMAT);
    wholeEnd = error;
  }

  // Fed in pieces.
  std::mt19937_64 rng(control >> 1);
  const uint64_t largest = 1 + (control >> 60) * (control >> 60) * 40;  // 1 .. 9001 bytes
  quenbar_mp3* f = quenbar_mp3_open_feed(flags, &error);
  FUZZ_CHECK(f != nullptr);
  std::vector<int16_t> fed;
  std::vector<int16_t> pcm(2 * 1500);
  size_t at = 0;
  int fedEnd = 0;
  for (;;) {
    quenbar_mp3_info info;
    const int got = quenbar_mp3_get_info(f, &info);
    long n = got;
    if (got == 0) n = quenbar_mp3_read_s16(f, pcm.data(), 1 + static_cast<long>(rng() % 1500));
    if (n > 0) {
      fed.insert(fed.end(), pcm.begin(), pcm.begin() + n * info.channels);
    } else if (n == QUENBAR_MP3_FORMAT_CHANGED) {
      continue;
    } else if (n == QUENBAR_MP3_NEED_MORE) {
      if (at == length) {
        FUZZ_CHECK(quenbar_mp3_feed(f, nullptr, 0) == 0);
        continue;
      }
      const size_t piece = std::min<size_t>(1 + rng() % largest, length - at);
      const int taken = quenbar_mp3_feed(f, stream + at, piece);
      FUZZ_CHECK(taken > 0);
      at += static_cast<size_t>(taken);
    } else {
      fedEnd = static_cast<int>(n);
      break;
    }
  }
  quenbar_mp3_info fedInfo;
  const int fedGapless = quenbar_mp3_get_info(f, &fedInfo) == 0 ? fedInfo.gapless_source : -1;
  quenbar_mp3_close(f);
  // iTunes' values that the length shows wrong: memory ignores them, a feed cannot know its
  // length and cuts by them (documented).
  if (fedGapless == QUENBAR_MP3_GAPLESS_ITUNES && wholeGapless != QUENBAR_MP3_GAPLESS_ITUNES) return 0;
  // The other documented differences. A feed steps over an ID3v2 tag at the front as it arrives,
  // before it can know that the tag claims more bytes than the input will hold (memory then
  // decodes the tag's bytes as audio; the feed has nothing left). And it holds back only the
  // last 4096 bytes for the tags at the end: larger ones were partly shown to the decoder.
  if (length > 10 && std::memcmp(stream, "ID3", 3) == 0) {
    const uint64_t tag = ((stream[6] & 0x7Fu) << 21 | (stream[7] & 0x7Fu) << 14 |
                          (stream[8] & 0x7Fu) << 7 | (stream[9] & 0x7Fu)) + 10u;
    if (tag > length) return 0;
  }
  if (length <= 0xFFFFFFFFu) {
    mp3::StreamTags tags;
    mp3::measureTags(stream, static_cast<uint32_t>(length), &tags);
    if (tags.id3v1 + tags.ape + tags.lyrics3 > 4096) return 0;
  }
  FUZZ_CHECK(fedEnd == wholeEnd);
  FUZZ_CHECK(fed == whole);
  return 0;
}
