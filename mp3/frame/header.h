// SPDX-License-Identifier: MIT OR Apache-2.0
// The 4-byte MPEG audio frame header (ISO/IEC 11172-3 2.4.2.3, ISO/IEC 13818-3 2.4.2.3, and the
// MPEG-2.5 halved rates). Every operation works on the raw header bytes; callers make sure the
// 4 bytes are there, and the value operations expect a header that passed headerIsValid.
#pragma once

#include <cstdint>

namespace mp3 {

// Half the bitrate in kbit/s, by row 3 x ID + layer bits - 1 and bitrate index (0 = free format).
extern const uint8_t kBitrateHalfKbps[6][15];

inline bool headerIsValid(const uint8_t* h) {
  return h[0] == 0xFF && ((h[1] & 0xF0) == 0xF0 || (h[1] & 0xFE) == 0xE2) && (h[1] & 0x06) != 0 &&
         (h[2] & 0xF0) != 0xF0 && (h[2] & 0x0C) != 0x0C;
}

// True when `candidate` is valid and belongs to the stream of the accepted `reference`: same
// version, ID and layer, same sample rate, and both free format or both not.
inline bool headersMatch(const uint8_t* reference, const uint8_t* candidate) {
  return headerIsValid(candidate) && (reference[1] & 0xFE) == (candidate[1] & 0xFE) &&
         (reference[2] & 0x0C) == (candidate[2] & 0x0C) &&
         ((reference[2] & 0xF0) == 0) == ((candidate[2] & 0xF0) == 0);
}

inline int headerLayer(const uint8_t* h) { return 4 - ((h[1] >> 1) & 3); }
inline int headerIsMpeg1(const uint8_t* h) { return (h[1] >> 3) & 1; }
inline int headerChannels(const uint8_t* h) { return (h[3] & 0xC0) == 0xC0 ? 1 : 2; }

inline int headerBitrateKbps(const uint8_t* h) {
  int row = 3 * ((h[1] >> 3) & 1) + ((h[1] >> 1) & 3) - 1;
  return 2 * kBitrateHalfKbps[row][h[2] >> 4];
}

inline int headerSampleRate(const uint8_t* h) {
  static const int kRates[3] = {44100, 48000, 32000};
  int rate = kRates[(h[2] >> 2) & 3];
  rate >>= 1 - ((h[1] >> 3) & 1);
  rate >>= 1 - ((h[1] >> 4) & 1);
  return rate;
}

inline int headerSamplesPerFrame(const uint8_t* h) {
  int layerBits = (h[1] >> 1) & 3;
  if (layerBits == 3) return 384;
  if (layerBits == 2 || (h[1] & 0x08)) return 1152;
  return 576;
}

inline int headerPadding(const uint8_t* h) {
  if ((h[2] & 0x02) == 0) return 0;
  return ((h[1] >> 1) & 3) == 3 ? 4 : 1;
}

// Frame length in bytes without padding; for free format (bitrate index 0) the caller's
// free-format length.
inline int32_t headerFrameLength(const uint8_t* h, int32_t freeFormatLength) {
  if ((h[2] >> 4) == 0) return freeFormatLength;
  uint32_t length = 125u * static_cast<uint32_t>(headerBitrateKbps(h)) *
                    static_cast<uint32_t>(headerSamplesPerFrame(h)) /
                    static_cast<uint32_t>(headerSampleRate(h));
  if (((h[1] >> 1) & 3) == 3) length &= ~3u;  // Layer I counts in 4-byte slots
  return length == 0 ? freeFormatLength : static_cast<int32_t>(length);
}

}  // namespace mp3
