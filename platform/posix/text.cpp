// SPDX-License-Identifier: MIT OR Apache-2.0
#include "platform/text.h"

#include <cstring>

namespace platform {
namespace {

// Decodes one code point from UTF-16; returns false on an unpaired surrogate.
bool nextWide(const char16_t*& p, uint32_t& cp) {
  // A high surrogate must be followed by a low one; the string's terminator, 0, fails that test,
  // so a pair cut short is refused without reading past the end. Example: D83D DE00 gives 0x10000
  // + (0x3D << 10) + 0x200 = U+1F600.
  uint32_t u = *p++;
  if (u >= 0xD800 && u <= 0xDBFF) {
    uint32_t low = *p;
    if (low < 0xDC00 || low > 0xDFFF) return false;
    ++p;
    cp = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
    return true;
  }
  if (u >= 0xDC00 && u <= 0xDFFF) return false;
  cp = u;
  return true;
}

// The code point is at most U+10FFFF and `out` has room for four bytes. Example: U+00E9 is below
// 0x800, so it becomes 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
int encodeUtf8(uint32_t cp, char* out) {
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

// Decodes one code point from UTF-8, rejecting overlong forms, surrogates and values past
// U+10FFFF.
bool nextUtf8(const unsigned char*& p, uint32_t& cp) {
  uint32_t b = *p++;
  int extra;
  uint32_t minimum;
  if (b < 0x80) {
    cp = b;
    return true;
  } else if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
    minimum = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
    minimum = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
    minimum = 0x10000;
  } else {
    return false;
  }
  // A terminator among the continuation bytes fails the 10xxxxxx test, so a sequence cut short
  // never reads past the end. The checks after the loop refuse forms such as C0 80, which decodes
  // to 0, below its minimum of 0x80.
  for (int i = 0; i < extra; ++i) {
    uint32_t c = *p;
    if ((c & 0xC0) != 0x80) return false;
    ++p;
    cp = (cp << 6) | (c & 0x3F);
  }
  return cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
}

}  // namespace

// With destBytes 0 it only counts. It returns the bytes needed, terminator included, so a success
// is at least 1; 0 means null input, an unpaired surrogate or a buffer too small.
int32_t wideToMultiByte(const char16_t* source, char* dest, int32_t destBytes) {
  if (source == nullptr || destBytes < 0) return 0;
  int64_t needed = 0;
  char unit[4];
  for (const char16_t* p = source;;) {
    if (*p == 0) {
      needed += 1;
      break;
    }
    uint32_t cp;
    if (!nextWide(p, cp)) return 0;
    int n = encodeUtf8(cp, unit);
    if (destBytes > 0) {
      if (needed + n > destBytes) return 0;
      std::memcpy(dest + needed, unit, n);
    }
    needed += n;
    // Bounds the count so that it still fits int32_t after one more code point and the terminator.
    if (needed > INT32_MAX - 4) return 0;
  }
  if (destBytes > 0) {
    if (needed > destBytes) return 0;
    dest[needed - 1] = '\0';
  }
  return static_cast<int32_t>(needed);
}

int32_t multiByteToWide(const char* source, char16_t* dest, int32_t destUnits) {
  if (source == nullptr || destUnits < 0) return 0;
  int64_t needed = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(source);;) {
    if (*p == 0) {
      needed += 1;
      break;
    }
    uint32_t cp;
    if (!nextUtf8(p, cp)) return 0;
    // U+10000 and above take a surrogate pair: U+1F600 less 0x10000 is 0xF600, which gives D800 +
    // 0x3D and DC00 + 0x200.
    int n = cp >= 0x10000 ? 2 : 1;
    if (destUnits > 0) {
      if (needed + n > destUnits) return 0;
      if (n == 2) {
        dest[needed] = static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        dest[needed + 1] = static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        dest[needed] = static_cast<char16_t>(cp);
      }
    }
    needed += n;
    if (needed > INT32_MAX - 4) return 0;
  }
  if (destUnits > 0) {
    if (needed > destUnits) return 0;
    dest[needed - 1] = 0;
  }
  return static_cast<int32_t>(needed);
}

// Counts first, then converts into a string of exactly that size and drops the terminator's slot;
// an empty source gives n = 1 and an empty string.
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
