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

// The most bytes, counted from a candidate's first header byte, that any decision of the
// synchroniser or of the driver reads (with the free-format lengths they discover themselves):
// the run of kSyncRunLength frames of the longest length and the header after them. The
// free-format search reads at most 2303 + 2 x 2307 bytes, less. A caller that feeds a stream
// in pieces and holds this many bytes from where it was told to keep them (or the stream's end)
// always gets a decision; this bounds its window.
constexpr int32_t kSyncLookahead = kSyncRunLength * kLongestFrame + 4;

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

// The run check of the synchroniser: true when the headers that follow the candidate at
// `candidate` (with `available` bytes from there) match it, ten of them or as many as the bytes
// hold (at least one), using `freeFormatLength` for free-format frames. False when the
// candidate is not a valid header or its frame does not fit in `available`.
bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength);

}  // namespace mp3
