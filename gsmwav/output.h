// SPDX-License-Identifier: MIT OR Apache-2.0
// Small pieces the GSM library's writers share: little-endian header fields and giving up on
// an output that could not be completed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace gsmwav {

inline uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

inline uint8_t* put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
  return p + 4;
}

inline uint8_t* putTag(uint8_t* p, const char* tag) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

// Closes an output that could not be completed and removes it when it is a regular file;
// devices (a user may write to one) are left alone.
void discardOutput(std::FILE* output, const char16_t* outputPath);

}  // namespace gsmwav
