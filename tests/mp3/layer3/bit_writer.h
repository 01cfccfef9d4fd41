// SPDX-License-Identifier: MIT OR Apache-2.0
// Writes bit fields most significant bit first, for building Layer III test data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace layer3test {

struct BitWriter {
  std::vector<uint8_t> bytes;
  int32_t bits = 0;

  void put(uint32_t value, int n) {
    for (int i = n - 1; i >= 0; --i) putBit((value >> i) & 1);
  }
  void putBit(int bit) {
    if (bits % 8 == 0) bytes.push_back(0);
    if (bit) bytes.back() |= static_cast<uint8_t>(0x80 >> (bits % 8));
    ++bits;
  }
  // A string of '0' and '1' characters.
  void putBits(const std::string& code) {
    for (char c : code) putBit(c == '1');
  }
  // Pads with zero bits to a whole byte and appends `extra` zero bytes.
  std::vector<uint8_t> finish(int extra = 0) {
    std::vector<uint8_t> out = bytes;
    out.insert(out.end(), extra, 0);
    return out;
  }
};

}  // namespace layer3test
