// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer3/scalefactors.h"

#include <cstring>

#include "mp3/frame/header.h"
#include "mp3/layer3/tables.h"

namespace mp3 {

namespace {

// slen1 x 4 + slen2 by scalefac_compress (ISO/IEC 11172-3 Table B.6 of 2.4.2.7).
const uint8_t kSlenPairs[16] = {0, 1, 2, 3, 12, 5, 6, 7, 9, 10, 11, 13, 14, 15, 18, 19};

// Value ranges of the four scale-factor lengths (ISO/IEC 13818-3 2.4.3.2): rows 0..2 for
// ordinary channels, 3..5 for the right channel of intensity stereo.
constexpr uint8_t kSlenModuli[6][4] = {
    {5, 5, 4, 4}, {5, 5, 4, 1}, {4, 3, 1, 1}, {5, 6, 6, 1}, {4, 4, 4, 1}, {4, 3, 1, 1},
};

// MPEG-2 scale-factor lengths and the row of kSlenModuli they come from, for every
// scalefac_compress value (9 bits), of an ordinary channel and of the right channel of intensity
// stereo (which splits scalefac_compress / 2).
struct Mpeg2Lengths {
  uint8_t length[4];
  uint8_t row;
};

struct Mpeg2LengthTable {
  Mpeg2Lengths of[2][512];
};

constexpr Mpeg2LengthTable makeMpeg2Lengths() {
  Mpeg2LengthTable t{};
  for (int intensity = 0; intensity < 2; ++intensity) {
    for (int compress = 0; compress < 512; ++compress) {
      int v = intensity ? compress / 2 : compress;
      int row = intensity ? 3 : 0;
      const int lastRow = row + 2;
      Mpeg2Lengths& out = t.of[intensity][compress];
      for (;;) {
        const uint8_t* m = kSlenModuli[row];
        out.length[3] = static_cast<uint8_t>(v % m[3]);
        out.length[2] = static_cast<uint8_t>((v / m[3]) % m[2]);
        out.length[1] = static_cast<uint8_t>((v / (m[3] * m[2])) % m[1]);
        out.length[0] = static_cast<uint8_t>((v / (m[3] * m[2] * m[1])) % m[0]);
        v -= m[0] * m[1] * m[2] * m[3];
        if (v < 0 || row == lastRow) break;
        ++row;
      }
      out.row = static_cast<uint8_t>(row);
    }
  }
  return t;
}

// Scale factors per partition by block kind (long, mixed, short); row 0 MPEG-1, rows 1..6 the
// nr_of_sfb table of ISO/IEC 13818-3.
constexpr uint8_t kPartitionSizes[3][7][4] = {
    {{6, 5, 5, 5}, {6, 5, 5, 5}, {6, 5, 7, 3}, {11, 10, 0, 0}, {7, 7, 7, 0}, {6, 6, 6, 3},
     {8, 8, 5, 0}},
    {{8, 9, 6, 12}, {6, 9, 9, 9}, {6, 9, 12, 6}, {15, 18, 0, 0}, {6, 15, 12, 0}, {6, 12, 9, 6},
     {6, 18, 9, 0}},
    {{9, 9, 9, 9}, {9, 9, 9, 9}, {9, 9, 12, 6}, {18, 18, 0, 0}, {12, 12, 12, 0}, {12, 9, 9, 6},
     {15, 12, 9, 0}},
};

constexpr Mpeg2LengthTable kMpeg2Lengths = makeMpeg2Lengths();

// Pre-emphasis added to long bands 11..20 (ISO/IEC 11172-3 Table B.6).
const uint8_t kPretab[10] = {1, 1, 1, 1, 2, 2, 3, 3, 3, 2};

// The same partitions value by value: the partition of each scale factor and their number.
struct PartitionsByValue {
  uint8_t partition[3][7][40];
  uint8_t count[3][7];
};

constexpr PartitionsByValue makePartitionsByValue() {
  PartitionsByValue p{};
  for (int kind = 0; kind < 3; ++kind) {
    for (int row = 0; row < 7; ++row) {
      int q = 0;
      for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < kPartitionSizes[kind][row][i]; ++j) p.partition[kind][row][q++] = static_cast<uint8_t>(i);
      }
      p.count[kind][row] = static_cast<uint8_t>(q);
    }
  }
  return p;
}

constexpr PartitionsByValue kPartitionsByValue = makePartitionsByValue();

// The factor of one step of scaleByPowerOfTwo for n = 0..119.
struct QuarterSteps {
  float factor[120];
};

QuarterSteps makeQuarterSteps() {
  QuarterSteps q;
  for (int m = 0; m < 120; ++m) q.factor[m] = static_cast<float>((1 << 30) >> (m / 4)) * powerOfTwoSteps[m % 4];
  return q;
}

const QuarterSteps kQuarterSteps = makeQuarterSteps();

// bitReaderRead for n = 0..25 without a test of n: the same value and position.
inline uint32_t readField(BitReader* reader, int n) {
  const int32_t p = reader->bitPos;
  const int32_t first = p >> 3;
  if (first + 8 <= (reader->bitCount >> 3)) {
    uint64_t word;
    std::memcpy(&word, reader->data + first, sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    word = __builtin_bswap64(word);
#endif
    reader->bitPos = p + n;
    return static_cast<uint32_t>(((word << (p & 7)) >> 1) >> (63 - n));
  }
  return bitReaderRead(reader, n);
}

}  // namespace

float scaleByPowerOfTwo(float a, int32_t n) {
  do {
    int32_t m = n < 120 ? n : 120;
    float t = static_cast<float>((1 << 30) >> (m / 4)) * powerOfTwoSteps[m % 4];
    a = t * a;
    n -= m;
  } while (n > 0);
  return a;
}

void readScaleFactors(const uint8_t* header, uint8_t* saved, BitReader* reader,
                      const GranuleInfo* granule, float* gains, int channel) {
  const int kind = granule->shortEntries == 0 ? 0 : (granule->longBands == 0 ? 2 : 1);
  const bool jointStereo = (header[3] & 0xC0) == 0x40;
  int lengths[4];
  int sizeRow;  // row of kPartitionSizes
  unsigned reuse = 0;
  bool intensityRight = false;
  bool markIllegal = false;

  if (headerIsMpeg1(header)) {
    int p = kSlenPairs[granule->scalefacCompress & 15];
    lengths[0] = lengths[1] = p / 4;
    lengths[2] = lengths[3] = p % 4;
    sizeRow = 0;
    reuse = granule->scfsiFlags;
  } else {
    intensityRight = jointStereo && (header[3] & 0x10) && channel == 1;
    const Mpeg2Lengths& split = kMpeg2Lengths.of[intensityRight ? 1 : 0][granule->scalefacCompress & 511];
    for (int i = 0; i < 4; ++i) lengths[i] = split.length[i];
    sizeRow = 1 + split.row;
    markIllegal = true;
  }

  // One scale factor at a time, each with its partition's length and treatment: reused (MPEG-1
  // scfsi, no bits), zero (length 0, no bits) or read. In MPEG-2 the largest value of a 3- or
  // 5-bit length, 7 or 31, is kept as 0xFF, an illegal intensity position (ISO/IEC 13818-3
  // 2.4.3.2: the band is no intensity band). The largest values of 1-, 2- and 4-bit lengths (1, 3,
  // 15) are ordinary positions, as libmpg123 and FFmpeg read them and the streams in use are
  // written for them.
  const uint8_t* partitionOf = kPartitionsByValue.partition[kind][sizeRow];
  const int count = kPartitionsByValue.count[kind][sizeRow];
  int readLength[4];
  uint32_t keep[4], illegal[4];
  for (int i = 0; i < 4; ++i) {
    keep[i] = (reuse >> (3 - i)) & 1;
    readLength[i] = keep[i] ? 0 : lengths[i];
    const bool marked = markIllegal && (lengths[i] == 3 || lengths[i] == 5);
    illegal[i] = marked ? (1u << lengths[i]) - 1 : 0x100u;  // 0x100: none
  }
  uint8_t working[40];
  for (int j = 0; j < count; ++j) {
    const int i = partitionOf[j];
    const uint32_t value = readField(reader, readLength[i]);
    const uint8_t stored = value == illegal[i] ? 0xFF : static_cast<uint8_t>(value);
    working[j] = keep[i] ? saved[j] : static_cast<uint8_t>(value);
    saved[j] = keep[i] ? saved[j] : stored;
  }
  working[count] = working[count + 1] = working[count + 2] = 0;  // bands without a transmitted scale factor
  // Nor do those bands carry an intensity position. The right channel's saved values are read
  // as positions in the left channel's band layout, which has more entries when only the left
  // channel has short blocks: those bands are then no intensity bands.
  std::memset(saved + count, 0xFF, static_cast<size_t>(kMaxBandEntries - count));
  const int entries = granule->longBands + granule->shortEntries;
  if (granule->shortEntries != 0) {
    // Subblock gain: 2^(-2 x gain) per window (ISO/IEC 11172-3 2.4.3.4.7.1), in the
    // quarter-steps of the scale factors.
    const int shift = 2 - granule->scalefacScale;
    for (int k = granule->longBands; k < entries; k += 3) {
      for (int w = 0; w < 3; ++w) working[k + w] += static_cast<uint8_t>(granule->subblockGain[w] << shift);
    }
  } else if (granule->preflag && !intensityRight) {
    for (int j = 0; j < 10; ++j) working[11 + j] += kPretab[j];
  }

  // 2048 x 2^(-(258 - global_gain)/4) = 2^((global_gain - 214)/4), half the standard's scale;
  // two quarter-steps more give the 1/sqrt(2) of mid/side stereo.
  int32_t e = 258 - granule->globalGain;
  if ((header[3] & 0xE0) == 0x60) e += 2;
  const float base = scaleByPowerOfTwo(2048.0f, e);
  const int shift = 1 + granule->scalefacScale;
  for (int k = 0; k < entries; ++k) {
    const int n = working[k] << shift;
    gains[k] = n < 120 ? kQuarterSteps.factor[n] * base : scaleByPowerOfTwo(base, n);
  }
}

}  // namespace mp3
