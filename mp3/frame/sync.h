// SPDX-License-Identifier: MIT OR Apache-2.0
// Frame synchronisation: the first trustworthy frame in a buffer, free format included.
#pragma once

#include <cstdint>

namespace mp3 {

// What a caller knows of the bytes after the ones it hands to the synchroniser or the driver.
enum class DataEnd : uint8_t {
  kStreamEnds,     // data[length) is the true end of the stream
  kMoreMayFollow,  // the stream may go on: a decision that needs later bytes waits for them
};

// Free-format frames are shorter than 2304 bytes (the search never tries a longer distance),
// and the padding of Layer I adds 4.
constexpr int32_t kLongestFrame = 2303 + 4;

// Following headers a candidate's run compares before the candidate is trusted.
constexpr int kSyncRunLength = 10;

// A run that meets something other than its stream where the next header should be confirms
// its candidate after this many matching headers when it is a tag or another stream's header,
// and after kSyncMinimumRunBeforeJunk when it is junk (a frame's length of bytes holding no
// header of the stream), which random bytes give more often. Two: a clip of three frames before
// a tag or a splice decodes; bench/sync_survey counts what fewer or more take from random data
// and from inside real streams.
constexpr int kSyncMinimumRun = 2;
constexpr int kSyncMinimumRunBeforeJunk = 3;

// The most bytes, counted from a candidate's first header byte, that any decision of the
// synchroniser or of the driver reads (with the free-format lengths they discover themselves):
// the run of kSyncRunLength frames of the longest length, then a frame's length of bytes to
// look for a header in, and the 3 more bytes of a header starting in its last byte. The
// free-format search reads at most 2303 + 2 x 2307 bytes, less. A caller that feeds a stream in
// pieces and holds this many bytes from where it was told to keep them (or the stream's end)
// always gets a decision; this bounds its window.
constexpr int32_t kSyncLookahead = (kSyncRunLength + 1) * kLongestFrame + 3;

// True when a tag that may follow a stream begins at p, with `available` bytes there: ID3v1
// ("TAG"), ID3v2 ("ID3"), APEv2 ("APETAGEX") or Lyrics3v2 ("LYRICSBEGIN").
bool tagBeginsAt(const uint8_t* p, int64_t available);

// Returns the offset of the first frame that starts a run of matching headers and writes its
// length with padding to *frameLength; for a free-format stream whose length it discovers,
// *freeFormatLength receives that length (without padding). A positive *freeFormatLength on entry
// is used as the length of free-format frames; 0 (or less) means unknown. When no frame is found,
// writes 0 to both outputs and returns the number of leading bytes the caller may drop
// (max(length - 4, 0)). Reads nothing outside data[0..length). The data ends the stream.
int32_t findFirstFrame(const uint8_t* data, int32_t length, int32_t* freeFormatLength,
                       int32_t* frameLength);

struct SyncResult {
  int32_t offset;       // the frame's offset; without a frame, the leading bytes one may drop
  int32_t frameLength;  // with padding; 0 when no frame was found (or not yet decided)
  bool needMore;        // undecided: the candidate at `offset` needs bytes past the data
};

// findFirstFrame for a caller that may not hold the whole stream. With DataEnd::kStreamEnds it
// decides exactly as findFirstFrame. With kMoreMayFollow, where a decision would look past
// data[length) it stops and reports needMore, with `offset` the leading bytes already rejected
// (the caller may drop them, then calls again with more bytes after the rest). Each decision
// depends only on the bytes from its candidate up to kSyncLookahead further, and on whether the
// stream ends within them; so a caller whose pieces hold that much always gets the frames the
// whole buffer gives.
//
// `resumed` says that offset 0 is not where a search began but where an earlier call stopped
// for more bytes after dropping some: a lone frame that fills the data exactly is then not
// trusted there, as it would not be in the middle of the whole buffer. *freeFormatLength is
// used and updated as in findFirstFrame, also when the call needs more (pass it back as it is).
SyncResult findFrame(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                     int32_t* freeFormatLength);

// The free-format search looks at no more than this many distances at which a header of the
// candidate's stream stands (the first is the next frame's header but for false headers in the
// frame's data); where none of them measures the stream, the candidate is no free-format frame.
// With it, and with the index below, finding frames costs a bounded amount per byte whatever
// the bytes.
constexpr int kFreeFormatTries = 8;

// Where the free-format headers of each kind stand ahead of the searches, so that a search
// visits only the distances at which a header of its stream stands. It changes no decision. A
// caller that walks one stream from start to end may keep one for all its calls: reset it once,
// and before each call set `position` to the stream position of the first byte handed over (the
// bytes at a position must stay the same). Without one, a call makes its own once its searches
// grow long, and forgets it when it returns.
struct SyncIndex {
  int64_t position;       // the caller's: stream position of data[0] of the next call
  // The synchroniser's:
  int64_t start;          // the positions in [start, frontier) are indexed
  int64_t frontier;
  int64_t last[64];       // the last indexed free-format header of each kind, or -1
  uint16_t next[8192];    // for an indexed free-format header at p, entry p mod 8192: the distance
                          // to the next header of its kind, 0 when there is none within 2303
};
void syncIndexReset(SyncIndex* index);

// findFrame with an index kept by the caller (or null).
SyncResult findFrameIndexed(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                            int32_t* freeFormatLength, SyncIndex* index);

// findFrame with other minimum runs (kSyncMinimumRun, kSyncMinimumRunBeforeJunk), for
// measuring the rule.
SyncResult findFrameWithMinimumRuns(const uint8_t* data, int32_t length, DataEnd end, bool resumed,
                                    int32_t* freeFormatLength, int minimumRun,
                                    int minimumRunBeforeJunk);

// A measure of the synchroniser's cost for tests and benchmarks: while a counter is set (for the
// calling thread), every byte position the searches look at, that the index takes in, and every
// header a run compares adds one to it. Null stops counting.
void setSyncWorkCounter(uint64_t* counter);

// For tests, for the calling thread: true makes every search scan every distance without an
// index (the reference that an indexed search must agree with); false, the default, lets them
// use one.
void setSyncPlainSearch(bool plain);

// How a stream whose frame of `frameLength` bytes starts at `frame` goes on, looking where its
// next header would be (frame + frameLength, with `available` bytes from `frame`): it goes on
// (kNo: a header of the stream is there, or a header of it lies within the frame or the frame's
// length after it, so the stream may go on after damage), or it ends with that frame because
// the data ends there (within 3 bytes: no room for a header), or a tag begins there, or another
// stream's header, or junk (a frame's length of bytes that holds no header of the stream).
// kNeedMore when that could only be told from bytes past `available` and more may follow. The
// stream is that of the header at `reference`.
enum class StreamEnd { kNo, kNeedMore, kDataEnds, kTag, kOtherStream, kJunk };
StreamEnd streamEndsAfter(const uint8_t* reference, const uint8_t* frame, int64_t frameLength,
                          int64_t available, DataEnd end);

// The run check of the synchroniser: true when the headers that follow the candidate at
// `candidate` (with `available` bytes from there) match it, ten of them, or as many as the bytes
// hold (at least one), or at least kSyncMinimumRun (or kSyncMinimumRunBeforeJunk) of them before
// the stream ends as streamEndsAfter tells; using `freeFormatLength` for free-format frames.
// False when the candidate is not a valid header or its frame does not fit in `available`. The
// data ends the stream.
bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength);

}  // namespace mp3
