// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/hostile_streams.h"

#include <algorithm>

#include "mp3/frame/header.h"

namespace testsupport {

namespace {

using Bytes = std::vector<uint8_t>;

// A valid header drawn at random; free format when `free`, else a bitrate index 1..14.
void randomHeader(std::mt19937* rng, bool free, uint8_t* h) {
  do {
    h[0] = 0xFF;
    h[1] = static_cast<uint8_t>(0xE0 | ((*rng)() & 0x1F));
    h[2] = static_cast<uint8_t>(((free ? 0 : 1 + (*rng)() % 14) << 4) | ((*rng)() & 0x0F));
    h[3] = static_cast<uint8_t>((*rng)());
  } while (!mp3::headerIsValid(h));
}

Bytes headersEvery(std::mt19937* rng, size_t n, int spacing, int freeOneIn) {
  Bytes b;
  b.reserve(n + 8);
  while (b.size() < n) {
    uint8_t h[4];
    randomHeader(rng, (*rng)() % freeOneIn == 0, h);
    b.insert(b.end(), h, h + 4);
    for (int k = 4; k < spacing; ++k) b.push_back(static_cast<uint8_t>((*rng)() & 0x7F));
  }
  b.resize(n);
  return b;
}

// Free-format headers every 4 bytes, of kinds (version, layer, sampling frequency) chosen so
// that no kind stands at three positions evenly spaced: no free-format length can be measured
// anywhere, and a search that tries every distance finds nothing at any of them.
Bytes unmeasurable(std::mt19937* rng, size_t n) {
  std::vector<uint8_t> kinds;  // one per 4 bytes
  std::vector<uint8_t> b1, b2;
  for (int version : {1, 2, 3}) {       // MPEG-2.5 (Layer III only), MPEG-2, MPEG-1
    for (int layer = 1; layer <= 3; ++layer) {
      if (version == 1 && layer != 3) continue;
      for (int rate = 0; rate < 3; ++rate) {
        const uint8_t h1 = version == 1 ? 0xE2 : static_cast<uint8_t>(0xF0 | ((version == 3) << 3) | ((4 - layer) << 1));
        b1.push_back(h1);
        b2.push_back(static_cast<uint8_t>(rate << 2));
      }
    }
  }
  const size_t count = n / 4;
  kinds.resize(count);
  std::vector<uint8_t> forbidden(b1.size());
  for (size_t p = 0; p < count; ++p) {
    std::fill(forbidden.begin(), forbidden.end(), 0);
    for (size_t d = 1; d <= 576 && 2 * d <= p; ++d) {
      if (kinds[p - d] == kinds[p - 2 * d]) forbidden[kinds[p - d]] = 1;
    }
    std::vector<uint8_t> allowed;
    for (size_t k = 0; k < forbidden.size(); ++k) {
      if (!forbidden[k]) allowed.push_back(static_cast<uint8_t>(k));
    }
    kinds[p] = allowed.empty() ? static_cast<uint8_t>((*rng)() % b1.size())
                               : allowed[(*rng)() % allowed.size()];
  }
  Bytes b(n, 0);
  for (size_t p = 0; p < count; ++p) {
    b[4 * p] = 0xFF;
    b[4 * p + 1] = b1[kinds[p]];
    b[4 * p + 2] = b2[kinds[p]];
    b[4 * p + 3] = 0xC4;
  }
  return b;
}

}  // namespace

const std::vector<HostileShape>& hostileShapes() {
  static const std::vector<HostileShape> kShapes = {
    {"free-format header every 4 bytes", [](std::mt19937* r, size_t n) { return headersEvery(r, n, 4, 1); }},
    {"free-format header every 5 bytes", [](std::mt19937* r, size_t n) { return headersEvery(r, n, 5, 1); }},
    {"any valid header every 4 bytes", [](std::mt19937* r, size_t n) { return headersEvery(r, n, 4, 2); }},
    {"one free-format header repeated", [](std::mt19937*, size_t n) {
       Bytes b(n);
       const uint8_t h[4] = {0xFF, 0xFB, 0x00, 0x44};
       for (size_t i = 0; i < n; ++i) b[i] = h[i % 4];
       return b;
     }},
    {"one stream, 1 in 4 unpadded", [](std::mt19937*, size_t n) {
       // Every distance matches, but no second header stands where an unpadded first frame
       // followed by padded ones puts it: the free-format search finds no length.
       Bytes b(n);
       for (size_t i = 0; i < n; ++i) {
         const uint8_t h[4] = {0xFF, 0xFB, static_cast<uint8_t>(i % 16 < 4 ? 0x00 : 0x02), 0x44};
         b[i] = h[i % 4];
       }
       return b;
     }},
    {"fixed-rate headers, 1 in 16 bytes", [](std::mt19937* r, size_t n) {
       Bytes b(n);
       for (uint8_t& x : b) x = static_cast<uint8_t>((*r)());
       for (size_t i = 0; i + 4 <= n; ++i) {
         if ((*r)() % 16 != 0) continue;
         b[i] = 0xFF;
         b[i + 1] = 0xFB;
         b[i + 2] = static_cast<uint8_t>(((1 + (*r)() % 14) << 4) | ((*r)() & 2));
         b[i + 3] = 0x44;
       }
       return b;
     }},
    {"free-format headers measuring nothing", unmeasurable},
    {"all 0xFF", [](std::mt19937*, size_t n) { return Bytes(n, 0xFF); }},
  };
  return kShapes;
}


}  // namespace testsupport
