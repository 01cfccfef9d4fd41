// Frame synchronisation: the first trustworthy frame in a buffer, free format included.
#pragma once

#include <cstdint>

namespace mp3 {

// Returns the offset of the first frame that starts a run of matching headers and writes its
// length with padding to *frameLength; for a free-format stream whose length it discovers,
// *freeFormatLength receives that length (without padding). A positive *freeFormatLength on entry
// is used as the length of free-format frames; 0 (or less) means unknown. When no frame is found,
// writes 0 to both outputs and returns the number of leading bytes the caller may drop
// (max(length - 4, 0)). Reads nothing outside data[0..length).
int32_t findFirstFrame(const uint8_t* data, int32_t length, int32_t* freeFormatLength,
                       int32_t* frameLength);

// The run check of the synchroniser: true when the headers that follow the candidate at
// `candidate` (with `available` bytes from there) match it, ten of them or as many as the bytes
// hold (at least one), using `freeFormatLength` for free-format frames. False when the
// candidate is not a valid header or its frame does not fit in `available`.
bool frameRunMatches(const uint8_t* candidate, int32_t available, int32_t freeFormatLength);

}  // namespace mp3
