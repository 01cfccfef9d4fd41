// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/text.h"

#include <windows.h>

namespace platform {
namespace {

// The system's own conversions with code page 0, the ANSI code page. A character the code page
// cannot hold fails the conversion instead of becoming the default character or a "best fit"
// look-alike: a path converted that way would name another file. When the ANSI code page is
// UTF-8 the system refuses the default-character query, and invalid input is its error instead.
bool ansiIsUtf8() { return GetACP() == CP_UTF8; }

}  // namespace

int32_t wideToMultiByte(const char16_t* source, char* dest, int32_t destBytes) {
  if (source == nullptr || destBytes < 0) return 0;
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(source);
  if (ansiIsUtf8()) {
    int n = WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, wide, -1, dest, destBytes, nullptr,
                                nullptr);
    return n > 0 ? n : 0;
  }
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, -1, dest, destBytes, nullptr,
                              &usedDefault);
  return n > 0 && !usedDefault ? n : 0;
}

int32_t multiByteToWide(const char* source, char16_t* dest, int32_t destUnits) {
  if (source == nullptr || destUnits < 0) return 0;
  int n = MultiByteToWideChar(CP_ACP, MB_ERR_INVALID_CHARS, source, -1,
                              reinterpret_cast<wchar_t*>(dest), destUnits);
  return n > 0 ? n : 0;
}

bool wideToNarrow(const char16_t* source, std::string& out) {
  int32_t n = wideToMultiByte(source, nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), '\0');
  if (wideToMultiByte(source, &out[0], n) != n) return false;
  out.resize(static_cast<size_t>(n) - 1);
  return true;
}

bool narrowToWide(const char* source, std::u16string& out) {
  int32_t n = multiByteToWide(source, nullptr, 0);
  if (n <= 0) return false;
  out.assign(static_cast<size_t>(n), u'\0');
  if (multiByteToWide(source, &out[0], n) != n) return false;
  out.resize(static_cast<size_t>(n) - 1);
  return true;
}

}  // namespace platform
