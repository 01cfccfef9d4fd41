#include "mp3/frame/sync.h"

#include <cstring>

#include "mp3/frame/header.h"

namespace mp3 {

namespace {

constexpr int32_t kHeaderSize = 4;
constexpr int32_t kFreeFormatMinDistance = 4;
constexpr int32_t kFreeFormatMaxDistance = 2303;  // free-format frames stay below 2304 bytes

static_assert(kFreeFormatMaxDistance + 2 * kLongestFrame + kHeaderSize <= kSyncLookahead,
              "the free-format search and its second measurement stay within the lookahead");

static_assert(kSyncRunLength * kLongestFrame + 11 <= kSyncLookahead,
              "a tag's name where a run stops is within the lookahead");

// A decision that may have to wait for more bytes.
enum class Verdict { kNo, kYes, kNeedMore };

struct TagName {
  const char* name;
  int64_t size;
};
constexpr TagName kTagNames[] = {{"TAG", 3}, {"ID3", 3}, {"APETAGEX", 8}, {"LYRICSBEGIN", 11}};

// Whether a header of the stream at `reference` starts at p + q for a q in [from, to), looking
// only at positions whose 4 bytes lie within `available` bytes from p.
bool streamHeaderIn(const uint8_t* reference, const uint8_t* p, int64_t from, int64_t to,
                    int64_t available) {
  if (to > available - 3) to = available - 3;
  for (int64_t q = from; q < to; ++q) {
    if (p[q] == 0xFF && headersMatch(reference, p + q)) return true;
  }
  return false;
}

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
                 DataEnd end, int minimumRun, int minimumRunBeforeJunk) {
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
    if (pos + step + kHeaderSize > available) {  // the data is exhausted
      if (!ends) return Verdict::kNeedMore;
      return matches > 0 ? Verdict::kYes : Verdict::kNo;
    }
    if (!headersMatch(candidate, h + step)) {
      // The stream ends here, or the candidate was no frame.
      if (matches < minimumRun) return Verdict::kNo;
      switch (streamEndsAfter(candidate, h, step, available - pos, end)) {
        case StreamEnd::kNeedMore:
          return Verdict::kNeedMore;
        case StreamEnd::kTag:
        case StreamEnd::kOtherStream:
          return Verdict::kYes;
        case StreamEnd::kJunk:
          return matches >= minimumRunBeforeJunk ? Verdict::kYes : Verdict::kNo;
        default:
          return Verdict::kNo;
      }
    }
    pos += step;
    h = candidate + pos;
    if (++matches == kSyncRunLength) return Verdict::kYes;
  }
}

}  // namespace

bool tagBeginsAt(const uint8_t* p, int64_t available) {
  for (const TagName& t : kTagNames) {
    if (available >= t.size && std::memcmp(p, t.name, static_cast<size_t>(t.size)) == 0) return true;
  }
  return false;
}

StreamEnd streamEndsAfter(const uint8_t* reference, const uint8_t* frame, int64_t frameLength,
                          int64_t available, DataEnd end) {
  const bool ends = end == DataEnd::kStreamEnds;
  if (frameLength <= 0 || frameLength > available) return ends ? StreamEnd::kNo : StreamEnd::kNeedMore;
  const uint8_t* next = frame + frameLength;
  const int64_t after = available - frameLength;  // bytes from the next header's place
  if (after < kHeaderSize) return ends ? StreamEnd::kDataEnds : StreamEnd::kNeedMore;
  if (headersMatch(reference, next)) return StreamEnd::kNo;
  // Another stream's header, or a tag, right where the next header belongs.
  if (headerIsValid(next)) return StreamEnd::kOtherStream;
  bool undecided = false;
  for (const TagName& t : kTagNames) {
    if (after >= t.size) {
      if (std::memcmp(next, t.name, static_cast<size_t>(t.size)) == 0) return StreamEnd::kTag;
    } else if (std::memcmp(next, t.name, static_cast<size_t>(after)) == 0) {
      undecided = true;  // the start of a tag's name: more bytes tell
    }
  }
  if (undecided && !ends) return StreamEnd::kNeedMore;
  // Junk: a frame's length of bytes that holds no header of the stream. The frame itself must
  // hold none either: a frame cut short by a new start of the stream would hold its header.
  if (streamHeaderIn(reference, frame, 1, frameLength, available)) return StreamEnd::kNo;
  if (streamHeaderIn(reference, next, 0, frameLength, after)) return StreamEnd::kNo;
  if (!ends && frameLength + 3 > after) return StreamEnd::kNeedMore;
  return StreamEnd::kJunk;
}

bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength) {
  return checkRun(candidate, available, freeFormatLength, DataEnd::kStreamEnds, kSyncMinimumRun,
                  kSyncMinimumRunBeforeJunk) == Verdict::kYes;
}

SyncResult findFrame(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                     int32_t* freeFormatLength) {
  return findFrameWithMinimumRuns(data, length, end, resumed, freeFormatLength, kSyncMinimumRun,
                                  kSyncMinimumRunBeforeJunk);
}

SyncResult findFrameWithMinimumRuns(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                                    int32_t* freeFormatLength, int minimumRun,
                                    int minimumRunBeforeJunk) {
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
      const Verdict run = checkRun(h, length - i, frame, end, minimumRun, minimumRunBeforeJunk);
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
