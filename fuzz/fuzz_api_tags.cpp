// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar's tag readers on any input: the input is the stream's front (an ID3v2 tag, or
// anything), a few frames of silence follow it so that every input opens, and the input again
// after them (tags at the end, or anything). From memory, from a feed in pieces of the size the
// first byte chooses, live or not: every item has an upper-case ASCII name and a UTF-8 value,
// quenbar_mp3_tag gives each name's first value, the text kept stays within its limit, the
// indexes a feed shows never change, and pictures from memory lie within the input.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quenbar/mp3.h"

namespace {

// Three MPEG-1 Layer III frames of 128 kbit/s at 44.1 kHz whose side information is all zero:
// silence that every decoder finds.
std::vector<uint8_t> silence() {
  std::vector<uint8_t> frames;
  for (int i = 0; i < 3; ++i) {
    std::vector<uint8_t> frame(417, 0);
    frame[0] = 0xFF;
    frame[1] = 0xFB;
    frame[2] = 0x90;
    frame[3] = 0x00;
    frames.insert(frames.end(), frame.begin(), frame.end());
  }
  return frames;
}

bool validUtf8(const char* s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s);
  while (*p != 0) {
    const uint8_t c = *p;
    const int more = c < 0x80 ? 0 : c >= 0xC2 && c < 0xE0 ? 1 : c >= 0xE0 && c < 0xF0 ? 2 : c >= 0xF0 && c <= 0xF4 ? 3 : -1;
    if (more < 0) return false;
    for (int k = 1; k <= more; ++k) {
      if ((p[k] & 0xC0) != 0x80) return false;
    }
    p += more + 1;
  }
  return true;
}

using Items = std::vector<std::pair<std::string, std::string>>;

// Checks the handle's items and returns them.
Items checkItems(quenbar_mp3* h) {
  Items items;
  const int count = quenbar_mp3_tag_count(h);
  FUZZ_CHECK(count >= 0);
  size_t text = 0;
  for (int i = 0; i < count; ++i) {
    const char* name = nullptr;
    const char* value = nullptr;
    FUZZ_CHECK(quenbar_mp3_tag_at(h, i, &name, &value) == 0);
    FUZZ_CHECK(name != nullptr && value != nullptr && name[0] != '\0' && value[0] != '\0');
    for (const char* c = name; *c != '\0'; ++c) FUZZ_CHECK(!(*c >= 'a' && *c <= 'z'));
    FUZZ_CHECK(validUtf8(name) && validUtf8(value));
    text += std::strlen(name) + std::strlen(value);
    bool earlier = false;
    for (const auto& item : items) earlier = earlier || item.first == name;
    if (!earlier) FUZZ_CHECK(quenbar_mp3_tag(h, name) == value);
    items.emplace_back(name, value);
  }
  FUZZ_CHECK(text <= (size_t{1} << 20));
  FUZZ_CHECK(quenbar_mp3_tag_at(h, count, nullptr, nullptr) == QUENBAR_MP3_ERANGE);
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t piece = 1 + data[0] % 64 * 37;
  const unsigned live = (data[0] & 0x80) ? QUENBAR_MP3_LIVE : 0;
  std::vector<uint8_t> stream(data + 1, data + size);
  const std::vector<uint8_t> frames = silence();
  stream.insert(stream.end(), frames.begin(), frames.end());
  stream.insert(stream.end(), data + 1, data + size);

  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_memory(stream.data(), stream.size(), 0, &error);
  FUZZ_CHECK(h != nullptr || error == QUENBAR_MP3_ENOAUDIO || error == QUENBAR_MP3_EFORMAT);
  if (h != nullptr) {
    checkItems(h);
    const int pictures = quenbar_mp3_picture_count(h);
    FUZZ_CHECK(pictures >= 0);
    for (int i = 0; i < pictures; ++i) {
      quenbar_mp3_picture p;
      const int got = quenbar_mp3_get_picture(h, i, &p);
      FUZZ_CHECK(got == 0 || got == QUENBAR_MP3_EIO || got == QUENBAR_MP3_ENOMEM);
      FUZZ_CHECK(p.mime != nullptr && p.description != nullptr && validUtf8(p.description));
      if (got == 0 && p.size > 0) {
        const auto* at = static_cast<const uint8_t*>(p.data);
        const bool inside = at >= stream.data() && at + p.size <= stream.data() + stream.size();
        if (inside) continue;
        // Unsynchronised: a copy, as long as the bytes it came from at most.
        FUZZ_CHECK(p.size <= stream.size());
        volatile uint8_t sum = 0;
        for (size_t k = 0; k < p.size; ++k) sum = static_cast<uint8_t>(sum + at[k]);
      }
    }
    quenbar_mp3_close(h);
  }

  // A feed: the items it shows keep their indexes as more come.
  h = quenbar_mp3_open_feed(live, &error);
  FUZZ_CHECK(h != nullptr);
  Items seen;
  size_t fed = 0;
  bool ended = false;
  std::vector<float> pcm(2 * 1152);
  for (int guard = 0; guard < 1000000; ++guard) {
    const long n = quenbar_mp3_read_f32(h, pcm.data(), 1152);
    if (quenbar_mp3_tag_count(h) != static_cast<int>(seen.size())) {
      const Items now = checkItems(h);
      FUZZ_CHECK(now.size() >= seen.size());
      for (size_t i = 0; i < seen.size(); ++i) FUZZ_CHECK(now[i] == seen[i]);
      seen = now;
    }
    if (n > 0 || n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n != QUENBAR_MP3_NEED_MORE) break;
    FUZZ_CHECK(!ended);
    if (fed == stream.size()) {
      FUZZ_CHECK(quenbar_mp3_feed(h, nullptr, 0) == 0);
      ended = true;
      continue;
    }
    const size_t n2 = stream.size() - fed < piece ? stream.size() - fed : piece;
    const int took = quenbar_mp3_feed(h, stream.data() + fed, n2);
    FUZZ_CHECK(took >= 0);
    fed += static_cast<size_t>(took);
  }
  for (int i = 0; i < quenbar_mp3_picture_count(h); ++i) {
    quenbar_mp3_picture p;
    FUZZ_CHECK(quenbar_mp3_get_picture(h, i, &p) == QUENBAR_MP3_ENOSEEK && p.data == nullptr);
  }
  quenbar_mp3_close(h);
  return 0;
}
