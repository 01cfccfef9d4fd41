// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/piecewise_decode.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>

#include "mp3/frame/decoder.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer) && !defined(__SANITIZE_ADDRESS__)
#define __SANITIZE_ADDRESS__ 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QUENBAR_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define QUENBAR_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define QUENBAR_POISON(p, n) ((void)(p), (void)(n))
#define QUENBAR_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace testsupport {

namespace {

constexpr int32_t kUnset = -7;

// Records a driver call that found a frame: the driver writes the frame's values into
// FrameInfo only then (channels starts at kUnset).
void record(FrameLoopResult* r, int64_t callStart, const mp3::DecoderState& state,
            const mp3::FrameInfo& info, int32_t samples, const int16_t* pcm) {
  if (info.channels == kUnset) return;
  // lastHeader keeps the frame's header bytes (its first byte is cleared after a bad frame).
  const uint8_t* h = state.lastHeader;
  const int32_t length = mp3::headerFrameLength(h, state.freeFormatSize) + mp3::headerPadding(h);
  const int64_t end = callStart + info.bytesConsumed;
  r->frames.push_back({end - length, length, samples, info.channels, info.sampleRate, info.layer});
  if (samples > 0) r->pcm.insert(r->pcm.end(), pcm, pcm + int64_t{samples} * info.channels);
}

void between(const uint8_t** data, size_t* size) {
  uint32_t left = static_cast<uint32_t>(*size);
  if (left > 0) mp3::skipTags(data, &left);
  *size = left;
}

mp3::FrameInfo unsetInfo() {
  mp3::FrameInfo info;
  info.bytesConsumed = kUnset;
  info.channels = info.sampleRate = info.layer = info.bitrateKbps = kUnset;
  return info;
}

}  // namespace

FrameLoopResult decodeWholeBuffer(const uint8_t* data, size_t size) {
  between(&data, &size);
  FrameLoopResult r;
  // An exact-size copy, so that AddressSanitizer sees any read past the end.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[size + 1]);
  if (size > 0) std::memcpy(copy.get(), data, size);
  std::unique_ptr<mp3::DecoderState> state(new mp3::DecoderState());
  mp3::decoderReset(state.get());
  int16_t pcm[2 * 1152];
  int64_t pos = 0;
  const int64_t length = static_cast<int64_t>(size);
  for (;;) {
    mp3::FrameInfo info = unsetInfo();
    const int32_t n = mp3::decodeFrame(state.get(), copy.get() + pos,
                                       static_cast<int32_t>(length - pos), pcm, &info);
    ++r.calls;
    record(&r, pos, *state, info, n, pcm);
    if (info.bytesConsumed <= 0) break;
    pos += info.bytesConsumed;
  }
  return r;
}

FrameLoopResult decodeInPieces(const uint8_t* data, size_t size, const PieceOptions& options) {
  between(&data, &size);
  FrameLoopResult r;
  const int32_t window = options.window;
  // The window's bytes are held in [start, start + held) of a block of exactly `window` bytes.
  // What lies outside is poisoned for AddressSanitizer and, for the other builds, filled with
  // bytes that look like headers, so that a decision taken on bytes the caller did not hand over
  // shows up as a difference.
  std::unique_ptr<uint8_t[]> block(new uint8_t[window]);
  uint8_t* buffer = block.get();
  struct Unpoison {
    uint8_t* p;
    int32_t n;
    ~Unpoison() { QUENBAR_UNPOISON(p, n); }
  } unpoison{buffer, window};
  std::memset(buffer, 0xFF, static_cast<size_t>(window));
  QUENBAR_POISON(buffer, window);
  int32_t start = 0;
  int32_t held = 0;
  size_t read = 0;        // source bytes taken into the window
  int64_t base = 0;       // source offset of buffer[start]
  std::mt19937 rng(options.seed);
  const double logLargest = std::log(static_cast<double>(options.largestPiece) + 1.0);

  std::unique_ptr<mp3::DecoderState> state(new mp3::DecoderState());
  std::memset(state.get(), 0, sizeof(mp3::DecoderState));
  mp3::decoderReset(state.get());
  std::unique_ptr<mp3::SyncIndex> index;
  if (options.index) {
    index.reset(new mp3::SyncIndex);
    mp3::syncIndexReset(index.get());
  }
  int16_t pcm[2 * 1152];
  for (;;) {
    const bool ends = read == size;
    mp3::FrameInfo info = unsetInfo();
    if (index) index->position = base;
    const int32_t n = mp3::decodeFrameIn(
        state.get(), buffer + start, held,
        ends ? mp3::DataEnd::kStreamEnds : mp3::DataEnd::kMoreMayFollow, pcm, &info, index.get());
    ++r.calls;
    if (n == mp3::kNeedMoreData) {
      ++r.needMore;
      const int32_t drop = info.bytesConsumed;
      if (ends || drop < 0 || drop > held || info.channels != kUnset) {
        r.ok = false;
        r.error = "bad answer for more data at source offset " + std::to_string(base) +
                  " (drop " + std::to_string(drop) + " of " + std::to_string(held) + ")";
        return r;
      }
      QUENBAR_POISON(buffer + start, drop);
      start += drop;
      held -= drop;
      base += drop;
      r.dropped += drop;
      if (held == window) {
        r.ok = false;
        r.error = "window of " + std::to_string(window) + " bytes full, no decision, at source offset " +
                  std::to_string(base);
        return r;
      }
      // The next piece: 1 to largestPiece bytes, log-uniformly, as much as fits and is left.
      int64_t piece = static_cast<int64_t>(
          std::exp(std::uniform_real_distribution<double>(0.0, logLargest)(rng)));
      if (piece < 1) piece = 1;
      piece = std::min<int64_t>(piece, window - held);
      piece = std::min<int64_t>(piece, static_cast<int64_t>(size - read));
      if (start + held + piece > window) {
        QUENBAR_UNPOISON(buffer, window);
        std::memmove(buffer, buffer + start, static_cast<size_t>(held));
        std::memset(buffer + held, 0xFF, static_cast<size_t>(window - held));
        QUENBAR_POISON(buffer + held, window - held);
        start = 0;
      }
      QUENBAR_UNPOISON(buffer + start + held, piece);
      std::memcpy(buffer + start + held, data + read, static_cast<size_t>(piece));
      held += static_cast<int32_t>(piece);
      read += static_cast<size_t>(piece);
      continue;
    }
    record(&r, base, *state, info, n, pcm);
    if (info.bytesConsumed <= 0) break;
    QUENBAR_POISON(buffer + start, info.bytesConsumed);
    start += info.bytesConsumed;
    held -= info.bytesConsumed;
    base += info.bytesConsumed;
  }
  return r;
}

std::vector<int16_t> samplesUpToFormatChange(const FrameLoopResult& r) {
  std::vector<int16_t> out;
  const FoundFrame* first = nullptr;
  size_t at = 0;
  for (const FoundFrame& f : r.frames) {
    if (f.samples <= 0) continue;
    if (first == nullptr) first = &f;
    if (f.sampleRate != first->sampleRate || f.layer != first->layer) break;
    const size_t count = static_cast<size_t>(f.samples) * static_cast<size_t>(f.channels);
    out.insert(out.end(), r.pcm.begin() + static_cast<long>(at), r.pcm.begin() + static_cast<long>(at + count));
    at += count;
  }
  return out;
}

}  // namespace testsupport
