#include "mp3/frame/sync.h"

#include "mp3/frame/header.h"

namespace mp3 {

namespace {

constexpr int32_t kHeaderSize = 4;
constexpr int32_t kFreeFormatMinDistance = 4;
constexpr int32_t kFreeFormatMaxDistance = 2303;  // free-format frames stay below 2304 bytes

static_assert(kFreeFormatMaxDistance + 2 * kLongestFrame + kHeaderSize <= kSyncLookahead,
              "the free-format search and its second measurement stay within the lookahead");

// A decision that may have to wait for more bytes.
enum class Verdict { kNo, kYes, kNeedMore };

// The length with padding of the frame whose header is at h. 64-bit so that a caller's
// free-format length near the top of the range cannot wrap.
inline int64_t stepAt(const uint8_t* h, int32_t freeFormatLength) {
  return int64_t{headerFrameLength(h, freeFormatLength)} + headerPadding(h);
}

// Looks for the free-format frame length of the candidate at data[i]: the first distance j at
// which a matching header follows, confirmed by a second matching header one more frame further
// on. Returns the frame length without padding (the first frame's length with padding is then
// j), 0 when no distance qualifies, or -1 when a distance could only be judged with bytes past
// the data and more may follow.
int32_t searchFreeFormatLength(const uint8_t* data, int32_t length, DataEnd end, int32_t i,
                               int32_t* distance) {
  const uint8_t* h = data + i;
  const int32_t padding = headerPadding(h);
  const int64_t room = int64_t{length} - kHeaderSize - i;  // i + 2j must stay below length - 4
  const bool ends = end == DataEnd::kStreamEnds;
  for (int32_t j = kFreeFormatMinDistance; j <= kFreeFormatMaxDistance; ++j) {
    if (2 * int64_t{j} >= room) return ends ? 0 : -1;
    if (!headersMatch(h, h + j)) continue;
    const int32_t f = j - padding;
    // A padded 4-byte Layer I "frame" would give length 0, which means "unknown"; no frame is
    // shorter than its own header plus a slot, so such a distance is not a frame length.
    if (f <= 0) continue;
    const int64_t k = int64_t{j} + f + headerPadding(h + j);
    if (i + k + kHeaderSize > length) {
      if (!ends) return -1;
      continue;
    }
    if (headersMatch(h, h + k)) {
      *distance = j;
      return f;
    }
  }
  return 0;
}

Verdict checkRun(const uint8_t* candidate, int32_t available, int32_t freeFormatLength,
                 DataEnd end) {
  if (available < kHeaderSize) return end == DataEnd::kStreamEnds ? Verdict::kNo : Verdict::kNeedMore;
  if (!headerIsValid(candidate)) return Verdict::kNo;
  const bool ends = end == DataEnd::kStreamEnds;
  const int64_t first = stepAt(candidate, freeFormatLength);
  if (first > available) return ends ? Verdict::kNo : Verdict::kNeedMore;
  int64_t pos = 0;
  int matches = 0;
  const uint8_t* h = candidate;
  for (;;) {
    const int64_t step = stepAt(h, freeFormatLength);
    // A free-format frame without a known length has no extent; nothing can follow it.
    if (step <= 0) return Verdict::kNo;
    pos += step;
    if (pos + kHeaderSize > available) {  // the data is exhausted
      if (!ends) return Verdict::kNeedMore;
      return matches > 0 ? Verdict::kYes : Verdict::kNo;
    }
    h = candidate + pos;
    if (!headersMatch(candidate, h)) return Verdict::kNo;
    if (++matches == kSyncRunLength) return Verdict::kYes;
  }
}

}  // namespace

bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength) {
  return checkRun(candidate, available, freeFormatLength, DataEnd::kStreamEnds) == Verdict::kYes;
}

SyncResult findFrame(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                     int32_t* freeFormatLength) {
  const bool ends = end == DataEnd::kStreamEnds;
  if (*freeFormatLength < 0) *freeFormatLength = 0;  // only a positive length is a known one
  if (length <= kHeaderSize) {
    if (!ends) return {0, 0, true};
    *freeFormatLength = 0;
    return {0, 0, false};
  }
  for (int32_t i = 0; i < length - kHeaderSize; ++i) {
    const uint8_t* h = data + i;
    if (!headerIsValid(h)) continue;
    int32_t frame = headerFrameLength(h, *freeFormatLength);
    int64_t withPadding = int64_t{frame} + headerPadding(h);
    bool lengthKnown = frame != 0;
    if (!lengthKnown) {
      int32_t distance = 0;
      frame = searchFreeFormatLength(data, length, end, i, &distance);
      // A frame whose following header is damaged would be measured as two frames long, and
      // the stream's headers, spaced by that double length, confirm it: every later frame would
      // be decoded together with the one after it. The next frame measures the stream again;
      // a shorter length from there means this candidate's was not a frame length.
      int32_t nextDistance = 0;
      if (frame > 0) {
        const int32_t next = searchFreeFormatLength(data, length, end, i + distance, &nextDistance);
        if (next < 0) {
          frame = -1;
        } else if (next != 0 && next < frame) {
          frame = 0;
        }
      }
      if (frame < 0) return {i, 0, true};
      if (frame != 0) {
        *freeFormatLength = frame;
        withPadding = distance;
        lengthKnown = true;
      }
    }
    if (lengthKnown) {
      const Verdict run = checkRun(h, length - i, frame, end);
      if (run == Verdict::kNeedMore) return {i, 0, true};
      if (run == Verdict::kYes) return {i, static_cast<int32_t>(withPadding), false};
    }
    // A lone frame that fills the buffer exactly is trusted without a following header, where
    // a search begins.
    if (ends && i == 0 && !resumed && withPadding == length) {
      return {i, static_cast<int32_t>(withPadding), false};
    }
    *freeFormatLength = 0;
  }
  const int32_t rest = length - kHeaderSize;
  if (!ends) return {rest, 0, true};
  *freeFormatLength = 0;
  return {rest, 0, false};
}

int32_t findFirstFrame(const uint8_t* data, int32_t length, int32_t* freeFormatLength,
                       int32_t* frameLength) {
  const SyncResult r = findFrame(data, length, DataEnd::kStreamEnds, false, freeFormatLength);
  *frameLength = r.frameLength;
  return r.offset;
}

}  // namespace mp3
