// SPDX-License-Identifier: MIT OR Apache-2.0
// Text conversion between UTF-16 (the exports' paths) and the system's multibyte text. On
// Linux the multibyte text is UTF-8.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Converts the zero-terminated UTF-16 string `source` to multibyte text in `dest`, terminator
// included. Returns the number of bytes written (terminator counted). With `destBytes` 0 nothing
// is written and the number of bytes needed is returned. Returns 0 on failure: a null source, an
// unpaired surrogate, or a destination that is too small.
int32_t wideToMultiByte(const char16_t* source, char* dest, int32_t destBytes);

// Converts zero-terminated multibyte text to UTF-16 in `dest`, terminator included. Returns the
// number of UTF-16 units written (terminator counted), the number needed when `destUnits` is 0,
// or 0 on failure: a null source, bytes that are not UTF-8, or a destination that is too small.
int32_t multiByteToWide(const char* source, char16_t* dest, int32_t destUnits);

// Whole-string forms for callers that hold text of any length. Return false when the text
// cannot be converted.
bool wideToNarrow(const char16_t* source, std::string& out);
bool narrowToWide(const char* source, std::u16string& out);

}  // namespace platform
