#include "mp3/frame/sync.h"

#include "mp3/frame/header.h"

namespace mp3 {

namespace {

constexpr int32_t kHeaderSize = 4;
constexpr int kRunLength = 10;              // following headers checked before trusting a candidate
constexpr int32_t kFreeFormatMinDistance = 4;
constexpr int32_t kFreeFormatMaxDistance = 2303;  // free-format frames stay below 2304 bytes

// The length with padding of the frame whose header is at h. 64-bit so that a caller's
// free-format length near the top of the range cannot wrap.
inline int64_t stepAt(const uint8_t* h, int32_t freeFormatLength) {
  return int64_t{headerFrameLength(h, freeFormatLength)} + headerPadding(h);
}

// Looks for the free-format frame length of the candidate at data[i]: the first distance j at
// which a matching header follows, confirmed by a second matching header one more frame further
// on. Returns the frame length without padding (the first frame's length with padding is then
// j), or 0 when no distance qualifies.
int32_t searchFreeFormatLength(const uint8_t* data, int32_t length, int32_t i, int32_t* distance) {
  const uint8_t* h = data + i;
  const int32_t padding = headerPadding(h);
  const int64_t room = int64_t{length} - kHeaderSize - i;  // i + 2j must stay below length - 4
  for (int32_t j = kFreeFormatMinDistance; j <= kFreeFormatMaxDistance && 2 * int64_t{j} < room;
       ++j) {
    if (!headersMatch(h, h + j)) continue;
    const int32_t f = j - padding;
    // A padded 4-byte Layer I "frame" would give length 0, which means "unknown"; no frame is
    // shorter than its own header plus a slot, so such a distance is not a frame length.
    if (f <= 0) continue;
    const int64_t k = int64_t{j} + f + headerPadding(h + j);
    if (i + k + kHeaderSize <= length && headersMatch(h, h + k)) {
      *distance = j;
      return f;
    }
  }
  return 0;
}

}  // namespace

bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength) {
  if (available < kHeaderSize || !headerIsValid(candidate)) return false;
  const int64_t first = stepAt(candidate, freeFormatLength);
  if (first > available) return false;
  int64_t pos = 0;
  int matches = 0;
  const uint8_t* h = candidate;
  for (;;) {
    const int64_t step = stepAt(h, freeFormatLength);
    // A free-format frame without a known length has no extent; nothing can follow it.
    if (step <= 0) return false;
    pos += step;
    if (pos + kHeaderSize > available) return matches > 0;  // buffer exhausted
    h = candidate + pos;
    if (!headersMatch(candidate, h)) return false;
    if (++matches == kRunLength) return true;
  }
}

int32_t findFirstFrame(const uint8_t* data, int32_t length, int32_t* freeFormatLength,
                       int32_t* frameLength) {
  if (*freeFormatLength < 0) *freeFormatLength = 0;  // only a positive length is a known one
  if (length <= kHeaderSize) {
    *frameLength = 0;
    *freeFormatLength = 0;
    return 0;
  }
  for (int32_t i = 0; i < length - kHeaderSize; ++i) {
    const uint8_t* h = data + i;
    if (!headerIsValid(h)) continue;
    int32_t frame = headerFrameLength(h, *freeFormatLength);
    int64_t withPadding = int64_t{frame} + headerPadding(h);
    bool lengthKnown = frame != 0;
    if (!lengthKnown) {
      int32_t distance = 0;
      frame = searchFreeFormatLength(data, length, i, &distance);
      // A frame whose following header is damaged would be measured as two frames long, and
      // the stream's headers, spaced by that double length, confirm it: every later frame would
      // be decoded together with the one after it. The next frame measures the stream again;
      // a shorter length from there means this candidate's was not a frame length.
      int32_t nextDistance = 0;
      if (frame != 0) {
        const int32_t next = searchFreeFormatLength(data, length, i + distance, &nextDistance);
        if (next != 0 && next < frame) frame = 0;
      }
      if (frame != 0) {
        *freeFormatLength = frame;
        withPadding = distance;
        lengthKnown = true;
      }
    }
    // A lone frame that fills the buffer exactly is trusted without a following header.
    if ((lengthKnown && frameRunMatches(h, length - i, frame)) || (i == 0 && withPadding == length)) {
      *frameLength = static_cast<int32_t>(withPadding);
      return i;
    }
    *freeFormatLength = 0;
  }
  *frameLength = 0;
  *freeFormatLength = 0;
  return length - kHeaderSize;
}

}  // namespace mp3
