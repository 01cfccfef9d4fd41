// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar over a source whose bytes change after the open (a file rewritten in place, a
// caller's buffer overwritten): seekable reading functions over a copy of the input that the
// target changes between calls, frame headers above all (reserved sample rates and bit rates,
// other layers, other bytes), or cuts short. Whatever the bytes become, every call returns one of
// its documented results, a handle that said QUENBAR_MP3_EIO gives QUENBAR_MP3_EFAILED from then
// on, and positions stay inside the length known at open. The first 8 bytes choose the mode and
// the calls; the rest is the stream.
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "quenbar/mp3.h"

namespace {

struct Source {
  std::vector<uint8_t> bytes;
  size_t size;  // the bytes the source has now (it may be cut short)
  int64_t at;
};

ptrdiff_t readSource(void* s, void* buffer, size_t size) {
  auto* source = static_cast<Source*>(s);
  if (source->at >= static_cast<int64_t>(source->size)) return 0;
  size_t n = source->size - static_cast<size_t>(source->at);
  if (n > size) n = size;
  std::memcpy(buffer, source->bytes.data() + source->at, n);
  source->at += static_cast<int64_t>(n);
  return static_cast<ptrdiff_t>(n);
}

int seekSource(void* s, int64_t offset, int whence) {
  auto* source = static_cast<Source*>(s);
  const int64_t base = whence == 0 ? 0 : whence == 1 ? source->at : static_cast<int64_t>(source->size);
  if (offset < -base) return -1;
  source->at = base + offset;
  return 0;
}

int64_t tellSource(void* s) { return static_cast<Source*>(s)->at; }

const quenbar_io kSourceIo = {readSource, seekSource, tellSource, nullptr};

int collectOffset(void* context, const quenbar_mp3_frame* frame) {
  static_cast<std::vector<int64_t>*>(context)->push_back(frame->offset);
  return 0;
}

int countFrames(void*, const quenbar_mp3_frame*) { return 0; }

int takeSamples(void* user, const void*, long count, int channels) {
  FUZZ_CHECK(count > 0 && (channels == 1 || channels == 2));
  *static_cast<int64_t*>(user) += count;
  return 0;
}

// Changes the source as a rewrite in place might: the header of a frame found at open, or bytes
// anywhere.
void change(Source* source, const std::vector<int64_t>& frames, std::mt19937_64& rng) {
  if (source->bytes.empty()) return;
  const unsigned how = static_cast<unsigned>(rng() % 8);
  size_t at = static_cast<size_t>(rng() % source->bytes.size());
  if (how < 5 && !frames.empty()) at = static_cast<size_t>(frames[rng() % frames.size()]);
  uint8_t* b = source->bytes.data();
  const size_t n = source->bytes.size();
  switch (how) {
    case 0:  // a reserved sample rate
      if (at + 2 < n) b[at + 2] |= 0x0C;
      break;
    case 1:  // a reserved bit rate, or free format
      if (at + 2 < n) b[at + 2] = static_cast<uint8_t>((b[at + 2] & 0x0F) | ((rng() & 1) ? 0xF0 : 0x00));
      break;
    case 2:  // another version and layer (reserved ones included)
      if (at + 1 < n) b[at + 1] = static_cast<uint8_t>(0xE0 | (rng() & 0x1F));
      break;
    case 3:  // another bit rate, sample rate, padding
      if (at + 2 < n) b[at + 2] = static_cast<uint8_t>(rng());
      break;
    case 4:  // another channel mode
      if (at + 3 < n) b[at + 3] = static_cast<uint8_t>(rng());
      break;
    case 5:  // a run of other bytes
      for (size_t k = at, end = at + 1 + rng() % 64; k < end && k < n; ++k) b[k] = static_cast<uint8_t>(rng());
      break;
    case 6:  // cut short
      source->size = static_cast<size_t>(rng() % (source->size + 1));
      break;
    default:  // the whole source another stream's: its bytes shifted by one
      for (size_t k = n - 1; k > 0; --k) b[k] = b[k - 1];
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  uint64_t control;
  std::memcpy(&control, data, 8);
  const unsigned flags = (control & 1) ? QUENBAR_MP3_NO_GAPLESS : 0;
  auto* source = new Source{std::vector<uint8_t>(data + 8, data + size), size - 8, 0};
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_callbacks(source, &kSourceIo, flags, &error);
  if (h == nullptr) {
    FUZZ_CHECK(error == QUENBAR_MP3_ENOAUDIO || error == QUENBAR_MP3_EFORMAT);
    delete source;
    return 0;
  }
  quenbar_mp3_info info;
  FUZZ_CHECK(quenbar_mp3_get_info(h, &info) == 0);
  const int64_t length = info.length;
  FUZZ_CHECK(length >= 0);
  std::vector<int64_t> frames;
  FUZZ_CHECK(quenbar_mp3_walk_frames(h, collectOffset, &frames) >= 0);

  std::mt19937_64 rng(control >> 1);
  std::vector<float> pcm(2 * 3000);
  bool failed = false;  // a call said QUENBAR_MP3_EIO: the handle gives nothing more
  auto result = [&](int64_t r) {
    if (failed) {
      FUZZ_CHECK(r == QUENBAR_MP3_EFAILED);
    } else if (r == QUENBAR_MP3_EIO) {
      failed = true;
    }
  };
  for (int op = 0; op < 12; ++op) {
    const unsigned what = static_cast<unsigned>(rng() % 6);
    if (what <= 1) {
      change(source, frames, rng);
    } else if (what == 2) {
      const int64_t to = static_cast<int64_t>(rng() % static_cast<uint64_t>(length + 1));
      const int r = quenbar_mp3_seek(h, to);
      FUZZ_CHECK(r == 0 || r == QUENBAR_MP3_EIO || r == QUENBAR_MP3_EFAILED);
      if (r == 0) FUZZ_CHECK(quenbar_mp3_tell(h) == to);
      result(r);
    } else if (what == 3) {
      const long want = 1 + static_cast<long>(rng() % 2999);
      const bool asFloat = (rng() & 1) != 0;
      const int64_t before = quenbar_mp3_tell(h);
      const long n = asFloat ? quenbar_mp3_read_f32(h, pcm.data(), want)
                             : quenbar_mp3_read_s16(h, reinterpret_cast<int16_t*>(pcm.data()), want);
      FUZZ_CHECK(n <= want);
      FUZZ_CHECK(n >= 0 || n == QUENBAR_MP3_FORMAT_CHANGED || n == QUENBAR_MP3_EIO ||
                 n == QUENBAR_MP3_EFAILED);
      if (n >= 0) FUZZ_CHECK(quenbar_mp3_tell(h) == before + n);
      if (n > 0) FUZZ_CHECK(!failed);
      if (n <= 0) result(n);
    } else if (what == 4) {
      int64_t delivered = 0;
      const int64_t want = 1 + static_cast<int64_t>(rng() % 20000);
      const int64_t r = quenbar_mp3_decode(h, want, 2, (rng() & 1) ? QUENBAR_MP3_F32 : QUENBAR_MP3_S16,
                                           takeSamples, &delivered);
      FUZZ_CHECK(r <= want);
      FUZZ_CHECK(r >= 0 || r == QUENBAR_MP3_FORMAT_CHANGED || r == QUENBAR_MP3_EIO ||
                 r == QUENBAR_MP3_EFAILED);
      FUZZ_CHECK(r >= 0 ? delivered == r : delivered == 0);
      if (r > 0) FUZZ_CHECK(!failed);
      if (r <= 0) result(r);
    } else {
      const int64_t r = quenbar_mp3_walk_frames(h, countFrames, nullptr);
      FUZZ_CHECK(r >= 0 || r == QUENBAR_MP3_EIO || r == QUENBAR_MP3_EFAILED);
      if (r >= 0) FUZZ_CHECK(!failed && r == static_cast<int64_t>(frames.size()));
      result(r);
    }
    FUZZ_CHECK(quenbar_mp3_tell(h) >= 0 && quenbar_mp3_tell(h) <= length);
    FUZZ_CHECK(quenbar_mp3_get_info(h, &info) == 0 && info.length == length);
  }
  quenbar_mp3_close(h);
  delete source;
  return 0;
}
