// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/huffman.h"

#include <cstring>

#include "mp3/layer3/tables.h"
#include "mp3/simd.h"

namespace mp3 {

namespace {

using simd::F4;

// Escape bits of each pair table (ISO/IEC 11172-3 Table B.7).
const uint8_t kLinbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                              1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};

// The main data's next bits at the top of a 64-bit word, and their position. A refill loads the
// eight bytes around the position again, which leaves 57 to 64 valid bits whatever was left; a
// pair or quadruple needs at most 47 (a 19-bit codeword, escape bits and signs 2 x (13 + 1)), two
// pairs or quadruples from the one-lookup tables 2 x 10.
struct BitBuffer {
  const uint8_t* data;
  int32_t byteCount;
  int32_t pos;  // bits consumed
  uint64_t bits;
};

// Away from the end of the buffer one 8-byte load serves; bytes past the end read as zeros.
inline uint64_t loadWord(const BitBuffer& b, int32_t at) {
  uint64_t word = 0;
  if (at + 8 <= b.byteCount) {
    std::memcpy(&word, b.data + at, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
  } else {
    for (int32_t i = at; i < at + 8; ++i) word = (word << 8) | (i < b.byteCount ? b.data[i] : 0u);
  }
  return word;
}

inline void refill(BitBuffer* b) { b->bits = loadWord(*b, b->pos >> 3) << (b->pos & 7); }

inline void consume(BitBuffer* b, int n) {
  b->bits <<= n;
  b->pos += n;
}

inline int32_t bitPosition(const BitBuffer& b) { return b.pos; }

inline void start(BitBuffer* b, const BitReader* reader) {
  b->data = reader->data;
  b->byteCount = reader->bitCount >> 3;
  b->pos = reader->bitPos;
  refill(b);
}

// The lookup entry of the next pair codeword of a table with `k` first-level bits.
inline uint32_t pairEntry(const BitBuffer& b, const uint16_t* table, int k) {
  uint32_t e = table[b.bits >> (64 - k)];
  if (e & 0x8000) {
    const int w = static_cast<int>((e >> 11) & 15);
    e = table[(e & 0x7FF) + ((b.bits << k) >> (64 - w))];
  }
  return e;
}

// One pair of a table without escape bits, sign bits included. A value v with sign bit s is
// pow43Table[v - 16 s] x gain (the entry for -0 is +0, so a zero value needs no test).
inline void decodePair(BitBuffer* b, const uint16_t* table, int k, float gain, float* out) {
  const uint32_t e = pairEntry(*b, table, k);
  const uint64_t bits = b->bits;
  const int total = static_cast<int>(e & 63);
  consume(b, total);
  const int x = static_cast<int>((e >> 6) & 15);
  const int y = static_cast<int>((e >> 10) & 15);
  // The last two bits of the pair: the signs of x and y when both are non-zero, else the one sign
  // in the low bit (and a codeword bit, or nothing, above it).
  const uint32_t tail = static_cast<uint32_t>((bits << ((total - 2) & 63)) >> 62);
  const uint32_t signY = tail & 1;
  const uint32_t signX = (tail >> (y != 0)) & 1;
  out[0] = pow43Table[x - 16 * static_cast<int>(signX)] * gain;
  out[1] = pow43Table[y - 16 * static_cast<int>(signY)] * gain;
}

// sign x |value|^(4/3) x gain, the sign applied to the product (the same bits as applying it to
// the magnitude first).
inline float escapedValue(int32_t value, uint32_t sign, float gain) {
  const float magnitude = value < 129 ? pow43Table[value] : pow43(value);
  float result = magnitude * gain;
  uint32_t resultBits;
  std::memcpy(&resultBits, &result, sizeof resultBits);
  resultBits ^= (sign & static_cast<uint32_t>(value != 0)) << 31;
  std::memcpy(&result, &resultBits, sizeof result);
  return result;
}

// One pair of a table with escape bits: codeword, then for x and y in turn the escape bits of a
// 15 and the sign of a non-zero value.
inline void decodeEscapedPair(BitBuffer* b, const uint16_t* table, int k, int linbits, float gain,
                              float* out) {
  const uint32_t e = pairEntry(*b, table, k);
  const uint64_t bits = b->bits;
  const int x = static_cast<int>((e >> 6) & 15);
  const int y = static_cast<int>((e >> 10) & 15);
  const int escapeX = x == 15 ? linbits : 0;
  const int escapeY = y == 15 ? linbits : 0;
  const int total = static_cast<int>(e & 63);
  consume(b, total + escapeX + escapeY);
  uint64_t rest = bits << (total - (x != 0) - (y != 0));  // the bits after the codeword
  const int32_t valueX = x + static_cast<int32_t>((rest >> (64 - linbits)) & (0u - (x == 15)));
  rest <<= escapeX;
  const uint32_t signX = static_cast<uint32_t>(rest >> 63);
  rest <<= (x != 0);
  const int32_t valueY = y + static_cast<int32_t>((rest >> (64 - linbits)) & (0u - (y == 15)));
  rest <<= escapeY;
  const uint32_t signY = static_cast<uint32_t>(rest >> 63);
  out[0] = escapedValue(valueX, signX, gain);
  out[1] = escapedValue(valueY, signY, gain);
}

// The tables of one region's pairs: the one-lookup table (pairFastLookup) and the two-level
// table (pairLookup) for the codewords that the first does not decode.
struct PairTables {
  const uint16_t* fast;
  int fastBits;
  const uint16_t* lookup;
  int k;
  int linbits;
};

// The signed values of the one-lookup pair entries: x + 16 sx | (y + 16 sy) << 5 to
// (pow43Table[x - 16 sx], pow43Table[y - 16 sy]).
struct PairValues {
  alignas(8) float v[1024][2];
};

PairValues makePairValues() {
  PairValues t;
  for (int i = 0; i < 1024; ++i) {
    t.v[i][0] = pow43Table[(i & 15) - ((i >> 4) & 1) * 16];
    t.v[i][1] = pow43Table[((i >> 5) & 15) - (i >> 9) * 16];
  }
  return t;
}

const PairValues kPairValues = makePairValues();

alignas(8) constexpr float kZeroPair[2] = {0.0f, 0.0f};

// One pair into out[0..1], each value times the gain of its band entry, given as (gain, gain) at
// gains2. A codeword that fits the one-lookup table with its signs takes one lookup and one
// multiplication (the same products as decodePair's); the others go through decodePair or
// decodeEscapedPair. The buffer holds the one-lookup table's bits on entry; a pair of the
// two-level tables refills before and after it.
template <bool escapes>
inline void decodeFastPair(BitBuffer* b, const PairTables& t, const float* gains2, float* out) {
  const uint32_t e = t.fast[b->bits >> (64 - t.fastBits)];
  if (__builtin_expect((e & 0x8000) != 0, 0)) {
    // A codeword of up to 19 bits and two signs, with escape bits up to 19 + 2 x (13 + 1); then
    // the bits for the next pair.
    refill(b);
    if (escapes) {
      decodeEscapedPair(b, t.lookup, t.k, t.linbits, gains2[0], out);
    } else {
      decodePair(b, t.lookup, t.k, gains2[0], out);
    }
    refill(b);
    return;
  }
  consume(b, static_cast<int>(e & 15));
  simd::storeLo2(out, simd::mul(simd::load2(kPairValues.v[e >> 4]), simd::load2(gains2)));
}

// Pairs p..stop - 1, two per refill of the bit buffer (two one-lookup codewords take at most
// 2 x 10 bits). Returns stop.
template <bool escapes>
inline int decodePairs(BitBuffer* b, const PairTables& t, int p, int stop, const uint8_t* entryOf,
                       const float (*gains2)[2], float* out) {
  for (; p + 2 <= stop; p += 2) {
    refill(b);
    decodeFastPair<escapes>(b, t, gains2[entryOf[p]], out + 2 * p);
    decodeFastPair<escapes>(b, t, gains2[entryOf[p + 1]], out + 2 * p + 2);
  }
  if (p < stop) {
    refill(b);
    decodeFastPair<escapes>(b, t, gains2[entryOf[p]], out + 2 * p);
    ++p;
  }
  return p;
}

// The count1 values -1, 0, 1 of every entry of quadFastLookup, in lanes v, w, x, y.
struct QuadValues {
  alignas(16) float v[81][4];
};

constexpr QuadValues makeQuadValues() {
  QuadValues t{};
  for (int i = 0; i < 81; ++i) {
    int digits = i;
    for (int lane = 0; lane < 4; ++lane) {
      t.v[i][lane] = static_cast<float>(digits % 3 - 1);
      digits /= 3;
    }
  }
  return t;
}

constexpr QuadValues kQuadValues = makeQuadValues();

// One count1 quadruple into out[0..3], each value (-1, 0 or 1) times its lane of `gains`: false,
// consuming nothing, when its codeword is longer than the `left` bits up to the channel's end.
// A value with its flag set is then the gain with the sign of its own sign bit, one without +0.
// The buffer holds at least 10 bits on entry.
inline bool decodeQuad(BitBuffer* b, const uint16_t* quads, int32_t* left, F4 gains, float* out) {
  const uint32_t e = quads[b->bits >> 54];
  if (static_cast<int32_t>((e >> 4) & 7) > *left) return false;
  const int total = static_cast<int>(e & 15);
  consume(b, total);
  *left -= total;
  simd::store4(out, simd::mul(simd::load4Aligned(kQuadValues.v[e >> 7]), gains));
  return true;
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
  BitBuffer b;
  start(&b, reader);
  const uint8_t* entryOf = granule->bandPairs->entryOfPair;
  const uint16_t* firstPair = granule->bandPairs->firstPair;
  // Each entry's gain twice, for the two values of a pair.
  alignas(16) float gains2[kMaxBandEntries + 1][2];
  for (int e = 0; e < kMaxBandEntries; e += 2) {
    const F4 g = simd::load2(gains + e);
    simd::store4(gains2[e], simd::unpackLo(g, g));
  }

  // Big values: three regions of table selections, the first two ending at band boundaries
  // (region_count + 1 entries each). Every pair takes the gain of its band entry.
  const int bigValues = granule->bigValues;
  const int entries0 = granule->regionCount[0] + 1;
  const int entries1 = entries0 + granule->regionCount[1] + 1;
  int regionEnd[3] = {firstPair[entries0 < 40 ? entries0 : 40], firstPair[entries1 < 40 ? entries1 : 40],
                      bigValues};
  int p = 0;
  for (int region = 0; region < 3; ++region) {
    const int stop = regionEnd[region] < bigValues ? regionEnd[region] : bigValues;
    if (p >= stop) continue;
    const int table = granule->tableSelect[region];
    const int k = pairLookupBits[table];
    if (k == 0) {  // no codewords: zeros, no bits
      for (; p < stop; ++p) out[2 * p] = out[2 * p + 1] = 0.0f;
      continue;
    }
    const PairTables tables = {pairFastLookup + pairFastStart[table], pairFastBits[table],
                               pairLookup + pairLookupStart[table], k, kLinbits[table]};
    if (tables.linbits == 0) {
      p = decodePairs<false>(&b, tables, p, stop, entryOf, gains2, out);
    } else {
      p = decodePairs<true>(&b, tables, p, stop, entryOf, gains2, out);
    }
  }

  // count1 region: quadruples of magnitude 0 or 1 up to `end` or the end of the row (a
  // quadruple that starts in the row's last pair keeps only its first two values), four per
  // refill of the bit buffer (four codewords with their signs take at most 4 x 10 bits); each
  // pair of a quadruple takes the gain of its own band entry.
  const uint16_t* quads = quadFastLookup[granule->count1Table ? 1 : 0];
  int32_t left = end - bitPosition(b);  // bits the codewords may still take
  auto quad = [&](int q) {
    return decodeQuad(&b, quads, &left, simd::load2x2(gains2[entryOf[q]], gains2[entryOf[q + 1]]), out + 2 * q);
  };
  for (; p + 8 <= 288; p += 8) {
    refill(&b);
    if (!quad(p)) goto done;
    if (!quad(p + 2)) {
      p += 2;
      goto done;
    }
    if (!quad(p + 4)) {
      p += 4;
      goto done;
    }
    if (!quad(p + 6)) {
      p += 6;
      goto done;
    }
  }
  refill(&b);
  for (; p + 2 <= 288; p += 2) {
    if (!quad(p)) goto done;
  }
  if (p == 287) {
    float last[4];
    refill(&b);
    if (decodeQuad(&b, quads, &left, simd::load2x2(gains2[entryOf[287]], kZeroPair), last)) {
      out[574] = last[0];
      out[575] = last[1];
      p = 288;
    }
  }
done:
  // The rest of the row is zero.
  for (int i = 2 * p; i < 576; ++i) out[i] = 0.0f;
  reader->bitPos = end;
}

}  // namespace mp3
