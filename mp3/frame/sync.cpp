// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/frame/sync.h"

#include <algorithm>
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

constexpr int64_t kIndexRing = sizeof(SyncIndex::next) / sizeof(SyncIndex::next[0]);
constexpr int64_t kIndexMask = kIndexRing - 1;
static_assert((kIndexRing & kIndexMask) == 0, "the index is a ring of a power of two");
// The live part of an index runs from a search's candidate to at most two free-format distances
// (and a header) further: the second measurement's origin and its distances.
constexpr int64_t kIndexReach = 2 * kFreeFormatMaxDistance + 2 * kHeaderSize;
static_assert(kIndexReach < kIndexRing, "live index entries never share a slot");
// A call makes its own index once plain scans have looked at this many distances.
constexpr int64_t kPlainStepsBeforeIndex = 2 * kFreeFormatMaxDistance;

thread_local uint64_t* tWork = nullptr;
thread_local bool tPlainSearch = false;
inline void addWork(int64_t n) {
  if (tWork != nullptr && n > 0) *tWork += static_cast<uint64_t>(n);
}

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
  addWork(to - from);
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

// A free-format header, and the kind of stream it belongs to: the bits headersMatch compares
// (version and layer, sampling frequency), which identify it among valid free-format headers.
inline bool isFreeFormatHeader(const uint8_t* p) {
  return p[0] == 0xFF && (p[2] & 0xF0) == 0 && headerIsValid(p);
}
inline int freeFormatKind(const uint8_t* h) { return (((h[1] >> 1) & 0x0F) << 2) | ((h[2] >> 2) & 3); }

// What the searches of one findFrame call share.
struct Search {
  const uint8_t* data;
  int32_t length;
  bool ends;
  SyncIndex* index;     // the caller's or the call's own; null while the scans are plain
  int64_t base;         // the index position of data[0]
  int64_t plainSteps;   // distances the plain scans of this call looked at
  SyncIndex* own;       // room for the call's own index
};

void indexFrom(SyncIndex* x, int64_t position) {
  x->start = x->frontier = position;
  for (int64_t& q : x->last) q = -1;
}

// Takes in every position below `to` whose 4 bytes are in the data.
void indexUpTo(Search* s, int64_t to) {
  SyncIndex* x = s->index;
  const int64_t limit = std::min<int64_t>(to, s->base + s->length - 3);
  if (x->frontier >= limit) return;
  addWork(limit - x->frontier);
  for (int64_t p = x->frontier; p < limit; ++p) {
    const uint8_t* h = s->data + (p - s->base);
    if (!isFreeFormatHeader(h)) continue;
    const int kind = freeFormatKind(h);
    x->next[p & kIndexMask] = 0;
    const int64_t q = x->last[kind];
    if (q >= x->start && p - q <= kFreeFormatMaxDistance) {
      x->next[q & kIndexMask] = static_cast<uint16_t>(p - q);
    }
    x->last[kind] = p;
  }
  x->frontier = limit;
}

// Looks for the free-format frame length of the candidate at data[i]: the first distance j at
// which a matching header follows, confirmed by a second matching header one more frame further
// on, among the first kFreeFormatTries distances at which a matching header stands. Returns the
// frame length without padding (the first frame's length with padding is then j), 0 when no
// distance qualifies, or -1 when a distance could only be judged with bytes past the data and
// more may follow.
int32_t searchFreeFormatLength(Search* s, int32_t i, int32_t* distance) {
  const uint8_t* h = s->data + i;
  const int32_t padding = headerPadding(h);
  const int64_t room = int64_t{s->length} - kHeaderSize - i;  // i + 2j must stay below length - 4
  const bool ends = s->ends;
  int tries = 0;
  // The distance j, at which a header of the stream stands: true when it ends the search with
  // *result.
  auto tryDistance = [&](int32_t j, int32_t* result) {
    ++tries;
    const int32_t f = j - padding;
    // A frame without padding holds at least its header: a shorter length (a padded Layer I
    // distance of 4 to 7 bytes, whose padding is a 4-byte slot) is not a frame length.
    if (f >= kHeaderSize) {
      const int64_t k = int64_t{j} + f + headerPadding(h + j);
      if (i + k + kHeaderSize > s->length) {
        if (!ends) {
          *result = -1;
          return true;
        }
      } else if (headersMatch(h, h + k)) {
        *distance = j;
        *result = f;
        return true;
      }
    }
    *result = 0;
    return tries == kFreeFormatTries;
  };
  int32_t result = 0;
  if (s->index != nullptr) {
    const int64_t origin = s->base + i;
    indexUpTo(s, origin + kFreeFormatMaxDistance + 1);
    int64_t at = origin;
    for (;;) {
      const int64_t step = s->index->next[at & kIndexMask];
      if (step == 0 || at - origin + step > kFreeFormatMaxDistance) break;
      at += step;
      const int32_t j = static_cast<int32_t>(at - origin);
      addWork(1);
      // The plain scan starts at the shortest distance: a header nearer than that is no try.
      if (j < kFreeFormatMinDistance) continue;
      if (2 * int64_t{j} >= room) return ends ? 0 : -1;
      if (tryDistance(j, &result)) return result;
    }
    // No header of the stream at the other distances: a plain scan would run on to its end.
    return !ends && 2 * int64_t{kFreeFormatMaxDistance} >= room ? -1 : 0;
  }
  for (int32_t j = kFreeFormatMinDistance; j <= kFreeFormatMaxDistance; ++j) {
    ++s->plainSteps;
    addWork(1);
    if (2 * int64_t{j} >= room) return ends ? 0 : -1;
    if (!headersMatch(h, h + j)) continue;
    if (tryDistance(j, &result)) return result;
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
    addWork(1);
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

namespace {

SyncResult findFrameWith(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                         int32_t* freeFormatLength, int minimumRun, int minimumRunBeforeJunk,
                         SyncIndex* index) {
  const bool ends = end == DataEnd::kStreamEnds;
  SyncIndex own;
  if (tPlainSearch) index = nullptr;
  Search search = {data, length, ends, nullptr, 0, 0,
                   index == nullptr && !tPlainSearch ? &own : nullptr};
  if (index != nullptr) {
    // The caller's index serves where it already covers the call's bytes; else it starts here.
    const int64_t position = index->position;
    if (position < index->start || position > index->frontier ||
        index->frontier - position > kIndexReach) {
      indexFrom(index, position);
    }
    search.index = index;
    search.base = position;
  }
  if (*freeFormatLength < 0) *freeFormatLength = 0;  // only a positive length is a known one
  if (length <= kHeaderSize) {
    if (!ends) return {0, 0, true};
    *freeFormatLength = 0;
    return {0, 0, false};
  }
  int32_t i = 0;
  for (; i < length - kHeaderSize; ++i) {
    const uint8_t* h = data + i;
    if (!headerIsValid(h)) continue;
    int32_t frame = headerFrameLength(h, *freeFormatLength);
    int64_t withPadding = int64_t{frame} + headerPadding(h);
    bool lengthKnown = frame != 0;
    if (!lengthKnown) {
      if (search.index == nullptr && search.own != nullptr &&
          search.plainSteps > kPlainStepsBeforeIndex) {
        // Plain scans have grown long in this call: from this candidate on, an index of its own.
        search.index = search.own;
        search.base = 0;
        indexFrom(search.index, i);
      }
      int32_t distance = 0;
      frame = searchFreeFormatLength(&search, i, &distance);
      // A frame whose following header is damaged would be measured as two frames long, and
      // the stream's headers, spaced by that double length, confirm it: every later frame would
      // be decoded together with the one after it. The next frame measures the stream again;
      // a shorter length from there means this candidate's was not a frame length.
      int32_t nextDistance = 0;
      if (frame > 0) {
        const int32_t next = searchFreeFormatLength(&search, i + distance, &nextDistance);
        if (next < 0) {
          frame = -1;
        } else if (next != 0 && next < frame) {
          frame = 0;
        }
      }
      if (frame < 0) {
        addWork(i);
        return {i, 0, true};
      }
      if (frame != 0) {
        *freeFormatLength = frame;
        withPadding = distance;
        lengthKnown = true;
      }
    }
    if (lengthKnown) {
      const Verdict run = checkRun(h, length - i, frame, end, minimumRun, minimumRunBeforeJunk);
      if (run != Verdict::kNo) addWork(i);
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
  addWork(i);
  const int32_t rest = length - kHeaderSize;
  if (!ends) return {rest, 0, true};
  *freeFormatLength = 0;
  return {rest, 0, false};
}

}  // namespace

void syncIndexReset(SyncIndex* index) {
  index->position = 0;
  indexFrom(index, 0);
}

void setSyncWorkCounter(uint64_t* counter) { tWork = counter; }

void setSyncPlainSearch(bool plain) { tPlainSearch = plain; }

SyncResult findFrame(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                     int32_t* freeFormatLength) {
  return findFrameWith(data, length, end, resumed, freeFormatLength, kSyncMinimumRun,
                       kSyncMinimumRunBeforeJunk, nullptr);
}

SyncResult findFrameIndexed(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                            int32_t* freeFormatLength, SyncIndex* index) {
  return findFrameWith(data, length, end, resumed, freeFormatLength, kSyncMinimumRun,
                       kSyncMinimumRunBeforeJunk, index);
}

SyncResult findFrameWithMinimumRuns(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                                    int32_t* freeFormatLength, int minimumRun,
                                    int minimumRunBeforeJunk) {
  return findFrameWith(data, length, end, resumed, freeFormatLength, minimumRun,
                       minimumRunBeforeJunk, nullptr);
}

int32_t findFirstFrame(const uint8_t* data, int32_t length, int32_t* freeFormatLength,
                       int32_t* frameLength) {
  const SyncResult r = findFrame(data, length, DataEnd::kStreamEnds, false, freeFormatLength);
  *frameLength = r.frameLength;
  return r.offset;
}

}  // namespace mp3
