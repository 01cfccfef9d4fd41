#include "mp3/layer3/huffman.h"

#include <cstring>

#include "mp3/layer3/tables.h"

namespace mp3 {

namespace {

// Escape bits of each pair table (ISO/IEC 11172-3 Table B.7).
const uint8_t kLinbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};

// A 64-bit look-ahead window over the main data: the next bit is the top bit. It is loaded afresh
// from the bit position at fixed points, with at least 57 valid bits: before every pair with
// escape bits (at most 11 codeword bits for a 15, 13 escape bits and a sign, twice), before
// every second pair without (21 bits each at most) and before every fourth quadruple (10 bits
// each at most). Away from the end of the buffer one 8-byte load serves; bytes past the end read
// as zeros.
struct BitWindow {
  const uint8_t* data;
  int32_t byteCount;
  int32_t pos;    // bit position of the window's top bit
  uint64_t bits;
};

inline void windowLoad(BitWindow* w) {
  const int32_t byte = w->pos >> 3;
  uint64_t word = 0;
  if (byte + 8 <= w->byteCount) {
    std::memcpy(&word, w->data + byte, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
  } else {
    for (int32_t i = byte; i < byte + 8; ++i) word = (word << 8) | (i < w->byteCount ? w->data[i] : 0u);
  }
  w->bits = word << (w->pos & 7);
}

inline void windowStart(BitWindow* w, const BitReader* reader) {
  w->data = reader->data;
  w->byteCount = reader->bitCount >> 3;
  w->pos = reader->bitPos;
  windowLoad(w);
}

// n >= 1
inline uint32_t windowPeek(const BitWindow& w, int n) { return static_cast<uint32_t>(w.bits >> (64 - n)); }

inline void windowSkip(BitWindow* w, int n) {
  w->bits <<= n;
  w->pos += n;
}

inline uint32_t windowRead(BitWindow* w, int n) {
  uint32_t value = windowPeek(*w, n);
  windowSkip(w, n);
  return value;
}

// One pair codeword of the table block `tree`: returns the leaf (y in bits 7..4, x in 3..0).
inline int decodePair(BitWindow* w, const int16_t* tree) {
  int width = 5;
  int entry = tree[windowPeek(*w, 5)];
  while (entry < 0) {
    windowSkip(w, width);
    width = entry & 7;
    entry = tree[-(entry >> 3) + static_cast<int>(windowPeek(*w, width))];
  }
  windowSkip(w, entry >> 8);
  return entry;
}

// A value below 16 with its sign bit, if it has one: the table holds sign and magnitude (the
// entry for -0 is +0, so a zero value needs no test before the lookup).
inline float smallValue(BitWindow* w, int value, float gain) {
  const float result = pow43Table[value - 16 * static_cast<int>(windowPeek(*w, 1))] * gain;
  windowSkip(w, value != 0);
  return result;
}

// n pairs of a table without escape bits.
inline float* decodePairs(BitWindow* w, const int16_t* tree, int n, float gain, float* out) {
  // A pair without escape bits takes at most 21 bits (a 19-bit codeword and two signs), so one
  // load of the window serves two pairs.
  for (int i = 0; i < n; ++i) {
    if ((i & 1) == 0) windowLoad(w);
    int leaf = decodePair(w, tree);
    out[0] = smallValue(w, leaf & 15, gain);
    out[1] = smallValue(w, (leaf >> 4) & 15, gain);
    out += 2;
  }
  return out;
}

inline float escapedValue(BitWindow* w, int value, int linbits, float gain) {
  if (value == 15) {
    value += static_cast<int>(windowRead(w, linbits));
    float magnitude = pow43(value);
    float sign = windowRead(w, 1) ? -1.0f : 1.0f;
    return sign * magnitude * gain;
  }
  return smallValue(w, value, gain);
}

// n pairs of a table with escape bits.
inline float* decodeEscapedPairs(BitWindow* w, const int16_t* tree, int linbits, int n, float gain,
                                 float* out) {
  for (int i = 0; i < n; ++i) {
    windowLoad(w);
    int leaf = decodePair(w, tree);
    out[0] = escapedValue(w, leaf & 15, linbits, gain);
    out[1] = escapedValue(w, (leaf >> 4) & 15, linbits, gain);
    out += 2;
  }
  return out;
}

}  // namespace

float pow43(int32_t n) {
  if (n < 129) return pow43Table[n];
  // m = 8n (then n^(4/3) = m^(4/3) / 16) or m = n is written as b (1 + t) with b the nearest
  // multiple of 64: m^(4/3) = (b / 64)^(4/3) x 256 x (1 + t)^(4/3), the last factor taken to
  // second order.
  int32_t m, scale;
  if (n < 1024) {
    m = 8 * n;
    scale = 16;
  } else {
    m = n;
    scale = 256;
  }
  int32_t h = (m % 64) >= 32 ? 64 : 0;
  int32_t d = (m % 64) - h;
  int32_t b = m - (m % 64) + h;
  float t = static_cast<float>(d) / static_cast<float>(b);
  float p = ((t * (2.0f / 9.0f)) + (4.0f / 3.0f)) * t + 1.0f;
  return p * pow43Table[b / 64] * static_cast<float>(scale);
}

void decodeSpectrum(float* out, BitReader* reader, const GranuleInfo* granule, const float* gains,
                    int32_t end) {
  BitWindow w;
  windowStart(&w, reader);
  const uint8_t* widths = granule->bandWidths;
  float* pos = out;
  int entry = 0;
  float gain = 0.0f;
  int pairsLeft = 1;  // pairs of the current entry left for the count1 region, plus one

  int remaining = granule->bigValues;
  if (remaining > 0) {
    int region = 0;
    int table = granule->tableSelect[0];
    int count = granule->regionCount[0];
    for (;;) {
      int width = widths[entry] / 2;
      if (width == 0) break;  // end of the row; bigValues <= 288 never gets here
      int n = remaining < width ? remaining : width;
      gain = gains[entry];
      ++entry;
      const int16_t* tree = huffmanTrees + huffmanTreeStart[table];
      if (kLinbits[table] == 0) {
        pos = decodePairs(&w, tree, n, gain, pos);
      } else {
        pos = decodeEscapedPairs(&w, tree, kLinbits[table], n, gain, pos);
      }
      remaining -= width;
      if (remaining <= 0) {
        pairsLeft = 1 - remaining;
        break;
      }
      if (--count < 0 && region < 2) {
        ++region;
        table = granule->tableSelect[region];
        count = granule->regionCount[region];
      }
    }
  }

  // count1 region: quadruples of magnitude 0 or 1 up to `end` or the end of the row.
  const uint8_t* quads = granule->count1Table ? quadTableB : quadTableA;
  for (int quad = 0;; ++quad) {
    if ((quad & 3) == 0) windowLoad(&w);
    // Codewords of table A longer than 4 bits: the second lookup without a branch, as above.
    const uint32_t first = quads[windowPeek(w, 4)];
    const uint32_t pointer = ((first >> 3) & 1) - 1;  // all ones for a pointer
    const int width = static_cast<int>((first & 3) | (~pointer & 1));
    const uint32_t next = static_cast<uint32_t>((w.bits << 4) >> (64 - width));
    const uint32_t code = (quads[((first >> 3) + next) & pointer] & pointer) | (first & ~pointer);
    windowSkip(&w, code & 7);
    if (w.pos > end) break;
    for (int half = 0; half < 2; ++half) {
      if (--pairsLeft == 0) {
        const int bandPairs = widths[entry] / 2;
        if (bandPairs == 0) goto done;
        pairsLeft = bandPairs;
        gain = gains[entry];
        ++entry;
      }
      // v, w then x, y in the top two bits of the flags. A value with its flag set is the gain
      // with the sign of its own sign bit; one without keeps the position as it is and takes no
      // bit. Flags carry no pattern, so both are chosen without branches.
      const uint32_t flags = code >> (6 - 2 * half);
      uint32_t gainBits;
      std::memcpy(&gainBits, &gain, sizeof gainBits);
      for (int k = 0; k < 2; ++k) {
        const uint32_t set = (flags >> (1 - k)) & 1;
        const uint32_t mask = 0u - set;
        uint32_t old;
        std::memcpy(&old, &pos[k], sizeof old);
        const uint32_t value = gainBits ^ (static_cast<uint32_t>(w.bits >> 63) << 31);
        const uint32_t result = (value & mask) | (old & ~mask);
        std::memcpy(&pos[k], &result, sizeof result);
        windowSkip(&w, static_cast<int>(set));
      }
      pos += 2;
    }
  }
done:
  reader->bitPos = end;
}

}  // namespace mp3
