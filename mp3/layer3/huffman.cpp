#include "mp3/layer3/huffman.h"

#include "mp3/layer3/tables.h"

namespace mp3 {

namespace {

// Escape bits of each pair table (ISO/IEC 11172-3 Table B.7).
const uint8_t kLinbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};

// A 32-bit look-ahead window over the main data: the next bit is the top bit. It is refilled
// bytewise at fixed points only; more than 24 valid bits after a refill cover every step between
// two refills (the longest is a codeword of 11 bits, a sign bit and a 13-bit escape). Bytes past
// the end of the buffer read as zeros.
struct BitWindow {
  const uint8_t* data;
  int32_t byteCount;
  int32_t nextByte;  // bytes loaded so far, counted from data
  uint32_t bits;
  int valid;
};

inline uint32_t windowByte(const BitWindow& w, int32_t index) {
  return index < w.byteCount ? w.data[index] : 0u;
}

inline void windowStart(BitWindow* w, const BitReader* reader) {
  w->data = reader->data;
  w->byteCount = reader->bitCount >> 3;
  int32_t byte = reader->bitPos >> 3;
  w->bits = (windowByte(*w, byte) << 24) | (windowByte(*w, byte + 1) << 16) |
            (windowByte(*w, byte + 2) << 8) | windowByte(*w, byte + 3);
  w->bits <<= reader->bitPos & 7;
  w->valid = 32 - (reader->bitPos & 7);
  w->nextByte = byte + 4;
}

inline void windowRefill(BitWindow* w) {
  while (w->valid <= 24) {
    w->bits |= windowByte(*w, w->nextByte++) << (24 - w->valid);
    w->valid += 8;
  }
}

inline uint32_t windowPeek(const BitWindow& w, int n) { return w.bits >> (32 - n); }

inline void windowSkip(BitWindow* w, int n) {
  w->bits <<= n;
  w->valid -= n;
}

inline uint32_t windowRead(BitWindow* w, int n) {
  uint32_t value = windowPeek(*w, n);
  windowSkip(w, n);
  return value;
}

inline int32_t windowPosition(const BitWindow& w) { return w.nextByte * 8 - w.valid; }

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

// n pairs of a table without escape bits.
inline float* decodePairs(BitWindow* w, const int16_t* tree, int n, float gain, float* out) {
  for (int i = 0; i < n; ++i) {
    int leaf = decodePair(w, tree);
    int x = leaf & 15;
    int y = (leaf >> 4) & 15;
    out[0] = pow43Table[x - 16 * static_cast<int>(windowPeek(*w, 1))] * gain;
    if (x) windowSkip(w, 1);
    out[1] = pow43Table[y - 16 * static_cast<int>(windowPeek(*w, 1))] * gain;
    if (y) windowSkip(w, 1);
    out += 2;
    windowRefill(w);
  }
  return out;
}

inline float escapedValue(BitWindow* w, int value, int linbits, float gain) {
  if (value == 15) {
    value += static_cast<int>(windowRead(w, linbits));
    windowRefill(w);
    float magnitude = pow43(value);
    float sign = windowRead(w, 1) ? -1.0f : 1.0f;
    return sign * magnitude * gain;
  }
  float result = pow43Table[value - 16 * static_cast<int>(windowPeek(*w, 1))] * gain;
  if (value) windowSkip(w, 1);
  return result;
}

// n pairs of a table with escape bits.
inline float* decodeEscapedPairs(BitWindow* w, const int16_t* tree, int linbits, int n, float gain,
                                 float* out) {
  for (int i = 0; i < n; ++i) {
    int leaf = decodePair(w, tree);
    out[0] = escapedValue(w, leaf & 15, linbits, gain);
    out[1] = escapedValue(w, (leaf >> 4) & 15, linbits, gain);
    out += 2;
    windowRefill(w);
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
  for (;;) {
    uint32_t code = quads[windowPeek(w, 4)];
    if ((code & 8) == 0) code = quads[(code >> 3) + ((w.bits << 4) >> (32 - (code & 3)))];
    windowSkip(&w, code & 7);
    if (windowPosition(w) > end) break;
    for (int half = 0; half < 2; ++half) {
      if (--pairsLeft == 0) {
        int width = widths[entry] / 2;
        if (width == 0) goto done;
        pairsLeft = width;
        gain = gains[entry];
        ++entry;
      }
      const uint32_t flags = code >> (6 - 2 * half);  // v, w then x, y in the top two bits
      if (flags & 0x2) pos[0] = windowRead(&w, 1) ? -gain : gain;
      if (flags & 0x1) pos[1] = windowRead(&w, 1) ? -gain : gain;
      pos += 2;
    }
    windowRefill(&w);
  }
done:
  reader->bitPos = end;
}

}  // namespace mp3
