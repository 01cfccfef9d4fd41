// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer12/layer12.h"

#include <cstring>

#include "mp3/frame/header.h"
#include "mp3/simd.h"

namespace mp3 {

// The Layer II bit-allocation tables of ISO/IEC 11172-3 (Table 3-B.2a to d) and ISO/IEC 13818-3
// (Table B.1), and the Layer I rule (code n gives n + 1 bits), as plans over this class table.
const uint8_t kLayer12Classes[92] = {
    0, 17, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,    // 0: 3-B.2a/b subbands 0-2
    0, 17, 18, 3, 19, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 16,    // 16: 3-B.2a/b subbands 3-10
    0, 17, 18, 3, 19, 4, 5, 16,                                // 32: 3-B.2a/b subbands 11-22
    0, 17, 18, 16,                                             // 40: 3-B.2a/b subbands 23-29
    0, 17, 18, 19, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,   // 44: 3-B.2c/d, lower rates
    0, 17, 18, 3, 19, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14,    // 60: lower rates subbands 0-3
    0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,     // 76: Layer I
};

const float kLayer12Steps[54] = {
    0x1.555556p-22f, 0x1.0eea9cp-22f, 0x1.ae0d94p-23f,  // class 2, 3 levels
    0x1.24924ap-23f, 0x1.d06d9ep-24f, 0x1.709deep-24f,  // class 3, 7 levels
    0x1.111112p-24f, 0x1.b1776p-25f, 0x1.580adep-25f,   // class 4, 15 levels
    0x1.08421p-25f, 0x1.a37bc8p-26f, 0x1.4cf1bep-26f,   // class 5, 31 levels
    0x1.041042p-26f, 0x1.9cd338p-27f, 0x1.47a8d2p-27f,  // class 6, 63 levels
    0x1.020408p-27f, 0x1.99931p-28f, 0x1.451458p-28f,   // class 7, 127 levels
    0x1.010102p-28f, 0x1.97f7e2p-29f, 0x1.43cdfep-29f,  // class 8, 255 levels
    0x1.00804p-29f, 0x1.972b8p-30f, 0x1.432bc6p-30f,    // class 9, 511 levels
    0x1.00401p-30f, 0x1.96c59cp-31f, 0x1.42dae6p-31f,   // class 10, 1023 levels
    0x1.002004p-31f, 0x1.9692bcp-32f, 0x1.42b286p-32f,  // class 11, 2047 levels
    0x1.001002p-32f, 0x1.967952p-33f, 0x1.429e5ap-33f,  // class 12, 4095 levels
    0x1.0008p-33f, 0x1.966c9ep-34f, 0x1.429444p-34f,    // class 13, 8191 levels
    0x1.0004p-34f, 0x1.966644p-35f, 0x1.428f3ap-35f,    // class 14, 16383 levels
    0x1.0002p-35f, 0x1.966318p-36f, 0x1.428cb4p-36f,    // class 15, 32767 levels
    0x1.0001p-36f, 0x1.96618p-37f, 0x1.428b72p-37f,     // class 16, 65535 levels
    0x1.555556p-22f, 0x1.0eea9cp-22f, 0x1.ae0d94p-23f,  // class 17, 3 levels
    0x1.99999ap-23f, 0x1.451988p-23f, 0x1.020826p-23f,  // class 18, 5 levels
    0x1.c71c72p-24f, 0x1.6938dp-24f, 0x1.1eb3b8p-24f,   // class 19, 9 levels
};

namespace {

constexpr Layer12PlanEntry kPlanLayer1[] = {{76, 4, 32}};
constexpr Layer12PlanEntry kPlanHighRate[] = {{0, 4, 3}, {16, 4, 8}, {32, 3, 12}, {40, 2, 7}};
constexpr Layer12PlanEntry kPlanLowRate[] = {{44, 4, 2}, {44, 3, 10}};
constexpr Layer12PlanEntry kPlanLowerSampleRates[] = {{60, 4, 4}, {44, 3, 7}, {44, 2, 19}};

// Grouped classes 17, 18, 19 (3, 5 and 9 levels): code width (ISO/IEC 11172-3 Table 3-B.4).
constexpr int kGroupBits[3] = {5, 7, 10};

}  // namespace

const Layer12PlanEntry* selectLayer12Table(const uint8_t* header, Layer12Alloc* alloc) {
  int mode = header[3] >> 6;
  int bound = mode == 3 ? 0 : mode == 1 ? 4 * (((header[3] >> 4) & 3) + 1) : 32;
  const Layer12PlanEntry* plan;
  int sblimit;
  if (headerLayer(header) == 1) {
    plan = kPlanLayer1;
    sblimit = 32;
  } else if (!headerIsMpeg1(header)) {
    plan = kPlanLowerSampleRates;
    sblimit = 30;
  } else {
    // ISO/IEC 11172-3 Table 3-B.2: the table follows the bitrate per channel and the sample rate.
    int perChannel = headerBitrateKbps(header);
    if (perChannel == 0) perChannel = 192;  // free format
    else if (mode != 3) perChannel >>= 1;
    int rateIndex = (header[2] >> 2) & 3;
    if (perChannel >= 56) {
      plan = kPlanHighRate;
      sblimit = perChannel >= 96 && rateIndex != 1 ? 30 : 27;
    } else {
      plan = kPlanLowRate;
      sblimit = rateIndex == 2 ? 12 : 8;
    }
  }
  alloc->sblimit = static_cast<uint8_t>(sblimit);
  alloc->jsbound = static_cast<uint8_t>(bound < sblimit ? bound : sblimit);
  return plan;
}

namespace {

// The multiplier of every scale-factor index for every class: steps[index % 3] x 2^(21 -
// index / 3) as readLayer12Scales works it out, once (class 2 at row 0).
struct ScaleMultipliers {
  float of[18][64];
};

ScaleMultipliers makeScaleMultipliers() {
  ScaleMultipliers t;
  for (int cls = 2; cls < 20; ++cls) {
    const float* steps = kLayer12Steps + 3 * (cls - 2);
    for (uint32_t index = 0; index < 64; ++index) {
      t.of[cls - 2][index] = steps[index % 3] * static_cast<float>((1u << 21) >> (index / 3));
    }
  }
  return t;
}

const ScaleMultipliers kScaleMultipliers = makeScaleMultipliers();

// The side data's reads: far enough from the frame's end (`roomy`) each is one unchecked 8-byte
// load, otherwise bitReaderRead's (a read past the end gives 0 and still advances).
template <bool roomy>
inline uint32_t sideRead(BitReader* reader, int n) {
  if (!roomy) return bitReaderRead(reader, n);
  const int32_t p = reader->bitPos;
  uint64_t word;
  std::memcpy(&word, reader->data + (p >> 3), sizeof word);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  word = __builtin_bswap64(word);
#endif
  reader->bitPos = p + n;
  return static_cast<uint32_t>(((word << (p & 7)) >> 1) >> (63 - n));
}

// Per scale-factor selection 0..3: the bits of the scale factors coded (6 each), and where in
// them the factors of parts 0 and 1 lie; part 2 takes the last.
constexpr uint8_t kScaleBits[4] = {18, 12, 6, 12};
constexpr uint8_t kFirstPartAt[4] = {12, 6, 0, 6};
constexpr uint8_t kSecondPartAt[4] = {6, 6, 0, 0};

template <bool roomy>
void readScales(BitReader* reader, const uint8_t* classes, const uint8_t* scfsi, int count, float* out) {
  for (int e = 0; e < count; ++e, out += 3) {
    int cls = classes[e];
    if (cls == 0) {
      out[0] = out[1] = out[2] = 0.0f;
      continue;
    }
    const float* multipliers = kScaleMultipliers.of[cls - 2];
    if (roomy) {
      // All factors of the entry in one read.
      const int s = scfsi[e];
      const uint32_t bits = sideRead<true>(reader, kScaleBits[s]);
      out[0] = multipliers[(bits >> kFirstPartAt[s]) & 63];
      out[1] = multipliers[(bits >> kSecondPartAt[s]) & 63];
      out[2] = multipliers[bits & 63];
      continue;
    }
    // Parts with a scale factor of their own, bit 2 = part 0 (ISO/IEC 11172-3 2.4.2.7, scfsi);
    // the others repeat the part before.
    int readParts = ((19 >> scfsi[e]) & 3) + 4;
    float previous = 0.0f;
    for (int part = 0; part < 3; ++part) {
      if (readParts & (4 >> part)) previous = multipliers[sideRead<roomy>(reader, 6)];
      out[part] = previous;
    }
  }
}

// Allocation, selection information and scale factors of one frame: at most 32 x 2 x 4 +
// 32 x 2 x 2 + 32 x 2 x 3 x 6 bits (1536, 192 bytes).
constexpr int32_t kSideBytes = 192;

template <bool roomy>
void readAllocation(const uint8_t* header, BitReader* reader, Layer12Alloc* alloc) {
  const Layer12PlanEntry* entry = selectLayer12Table(header, alloc);
  const int sblimit = alloc->sblimit;
  const int jsbound = alloc->jsbound;

  for (int sb = 0; sb < sblimit; ++entry) {
    const uint8_t* classes = kLayer12Classes + entry->classOffset;
    const int bits = entry->codeBits;
    const int end = sb + entry->subbands < sblimit ? sb + entry->subbands : sblimit;
    for (; sb < end && sb < jsbound; ++sb) {
      // A code for each channel; both in one read.
      const uint32_t codes = roomy ? sideRead<true>(reader, 2 * bits) : 0;
      alloc->alloc[sb][0] = classes[roomy ? codes >> bits : sideRead<false>(reader, bits)];
      alloc->alloc[sb][1] = classes[roomy ? codes & ((1u << bits) - 1) : sideRead<false>(reader, bits)];
    }
    for (; sb < end; ++sb) {
      const uint8_t first = classes[sideRead<roomy>(reader, bits)];
      alloc->alloc[sb][0] = first;
      alloc->alloc[sb][1] = jsbound == 0 ? 0 : first;
    }
  }

  const bool layer1 = headerLayer(header) == 1;
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      uint8_t s = 6;
      if (alloc->alloc[sb][c] != 0) s = layer1 ? 2 : static_cast<uint8_t>(sideRead<roomy>(reader, 2));
      alloc->scfsi[sb][c] = s;
    }
  }

  readScales<roomy>(reader, &alloc->alloc[0][0], &alloc->scfsi[0][0], 2 * sblimit, &alloc->scale[0][0][0]);

  // Jointly coded subbands carry their samples once, in channel 0.
  for (int sb = jsbound; sb < sblimit; ++sb) alloc->alloc[sb][1] = 0;

  // Subbands above the limit carry nothing.
  std::memset(&alloc->alloc[0][0] + 2 * sblimit, 0, 2 * (32 - sblimit));
  std::memset(&alloc->scfsi[0][0] + 2 * sblimit, 6, 2 * (32 - sblimit));
  for (int i = 6 * sblimit; i < 6 * 32; ++i) (&alloc->scale[0][0][0])[i] = 0.0f;
}

}  // namespace

void readLayer12Allocation(const uint8_t* header, BitReader* reader, Layer12Alloc* alloc) {
  // The reader is worked on in a copy, so that its position stays in a register.
  BitReader r = *reader;
  if ((r.bitPos >> 3) + kSideBytes + 8 <= (r.bitCount >> 3)) {
    readAllocation<true>(header, &r, alloc);
  } else {
    readAllocation<false>(header, &r, alloc);
  }
  *reader = r;
}

void readLayer12Scales(BitReader* reader, const uint8_t* classes, const uint8_t* scfsi, int count,
                       float* out) {
  readScales<false>(reader, classes, scfsi, count, out);
}

namespace {

// The three samples of every grouped code, least significant digit first (ISO/IEC 11172-3
// 2.4.3.3.4): digit = code mod levels, then code = code / levels, three times; codes beyond
// levels^3 - 1 still give digits in range. Worked out once for all codes of the three grouped
// classes: 32 codes of 5 bits from 0, 128 of 7 bits from 32, 1024 of 10 bits from 160.
struct GroupedSamples {
  int8_t value[1184][4];  // three samples and a pad
};

constexpr GroupedSamples makeGroupedSamples() {
  GroupedSamples t{};
  const uint32_t levels[3] = {3, 5, 9};
  int base = 0;
  for (int g = 0; g < 3; ++g) {
    for (int code = 0; code < (1 << kGroupBits[g]); ++code) {
      uint32_t c = static_cast<uint32_t>(code);
      for (int k = 0; k < 3; ++k) {
        t.value[base + code][k] = static_cast<int8_t>(static_cast<int>(c % levels[g]) -
                                                      static_cast<int>(levels[g] / 2));
        c /= levels[g];
      }
    }
    base += 1 << kGroupBits[g];
  }
  return t;
}

constexpr GroupedSamples kGroupedSamples = makeGroupedSamples();
constexpr int kGroupBase[3] = {0, 32, 160};

}  // namespace

namespace {

// The grouped codes' samples as floats (the pad lane +0), for one load per code; after them, from
// 1184, the same for the three 3-bit codes of a Layer II pass of class 3 (7 levels) read as one
// 9-bit value, the first code in its top bits.
struct GroupedFloats {
  alignas(16) float value[1184 + 512][4];
};

GroupedFloats makeGroupedFloats() {
  GroupedFloats t;
  for (int i = 0; i < 1184; ++i) {
    for (int k = 0; k < 4; ++k) t.value[i][k] = static_cast<float>(kGroupedSamples.value[i][k]);
  }
  for (int i = 0; i < 512; ++i) {
    for (int k = 0; k < 3; ++k) t.value[1184 + i][k] = static_cast<float>(((i >> (6 - 3 * k)) & 7) - 3);
    t.value[1184 + i][3] = 0.0f;
  }
  return t;
}

const GroupedFloats kGroupedFloats = makeGroupedFloats();

// 64 bits from bit position p on; p / 8 + 8 within the buffer.
inline uint64_t bitsAt(const uint8_t* data, uint32_t p) {
  uint64_t window;
  std::memcpy(&window, data + (p >> 3), sizeof window);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  window = __builtin_bswap64(window);
#endif
  return window << (p & 7);
}

// The three codes of an ungrouped Layer II entry from a window that starts with its bits, as
// the samples' values (code - offset) in lanes 0..2 and +0 in lane 3. The codes are taken apart
// in the lanes of a vector where there is one (the values are integers, the same on every path).
struct ThreeCodes {
  int top;  // 64 - 3 x width: the entry's bits at the bottom of the window
#if defined(QUENBAR_SIMD_SSE2)
  __m128i width, twoWidths;  // shift counts
  __m128i mask;    // (1 << width) - 1 in lanes 0..2, 0 in lane 3
  __m128i offset;  // in lanes 0..2, 0 in lane 3
#elif defined(QUENBAR_SIMD_NEON)
  int64x2_t shifts;  // -2 x width, -width
  uint32x4_t mask;
  int32x4_t offset;
#else
  int width;
  uint32_t mask;
  int32_t offset;
#endif
};

ThreeCodes makeThreeCodes(int width, int32_t offset) {
  ThreeCodes t;
  t.top = 64 - 3 * width;
  const int32_t mask = (1 << width) - 1;
#if defined(QUENBAR_SIMD_SSE2)
  t.width = _mm_cvtsi32_si128(width);
  t.twoWidths = _mm_cvtsi32_si128(2 * width);
  t.mask = _mm_setr_epi32(mask, mask, mask, 0);
  t.offset = _mm_setr_epi32(offset, offset, offset, 0);
#elif defined(QUENBAR_SIMD_NEON)
  const int64_t shifts[2] = {-2 * width, -width};
  t.shifts = vld1q_s64(shifts);
  const uint32_t masks[4] = {static_cast<uint32_t>(mask), static_cast<uint32_t>(mask),
                             static_cast<uint32_t>(mask), 0};
  t.mask = vld1q_u32(masks);
  const int32_t offsets[4] = {offset, offset, offset, 0};
  t.offset = vld1q_s32(offsets);
#else
  t.width = width;
  t.mask = static_cast<uint32_t>(mask);
  t.offset = offset;
#endif
  return t;
}

// Per ungrouped class (2..16, the code width): its codes' layout.
struct ClassCodes {
  ThreeCodes of[17];
};

ClassCodes makeClassCodes() {
  ClassCodes t;
  for (int width = 0; width < 17; ++width) {
    t.of[width] = makeThreeCodes(width, width >= 2 ? (1 << (width - 1)) - 1 : 0);
  }
  return t;
}

const ClassCodes kClassCodes = makeClassCodes();

inline simd::F4 codeValues(uint64_t window, const ThreeCodes& t) {
  const uint64_t bits = window >> t.top;
#if defined(QUENBAR_SIMD_SSE2)
  const __m128i v = _mm_set1_epi64x(static_cast<long long>(bits));
  const __m128i first = _mm_srl_epi64(v, t.twoWidths);
  const __m128i second = _mm_srl_epi64(v, t.width);
  const __m128i third = _mm_unpacklo_epi32(v, _mm_setzero_si128());
  const __m128i codes = _mm_unpacklo_epi64(_mm_unpacklo_epi32(first, second), third);
  return _mm_cvtepi32_ps(_mm_sub_epi32(_mm_and_si128(codes, t.mask), t.offset));
#elif defined(QUENBAR_SIMD_NEON)
  const uint32x2_t firstTwo = vmovn_u64(vshlq_u64(vdupq_n_u64(bits), t.shifts));
  const uint32x2_t third = vcreate_u32(bits & 0xFFFFFFFFu);
  const uint32x4_t codes = vandq_u32(vcombine_u32(firstTwo, third), t.mask);
  return vcvtq_f32_s32(vsubq_s32(vreinterpretq_s32_u32(codes), t.offset));
#else
  const uint32_t b = static_cast<uint32_t>(bits);  // 3 x width <= 48: the codes below bit 48
  const int w = t.width;
  return simd::fromInts(static_cast<int32_t>((bits >> (2 * w)) & t.mask) - t.offset,
                        static_cast<int32_t>((bits >> w) & t.mask) - t.offset,
                        static_cast<int32_t>(b & t.mask) - t.offset, 0);
#endif
}

// The samples of one Layer II pass of an entry, from a window that starts with its bits.
template <bool looked>
inline simd::F4 passSamples(uint64_t window, const float* table, int tableShift, const ThreeCodes& codes) {
  if (looked) return simd::load4Aligned(table + 4 * static_cast<size_t>(window >> tableShift));
  return codeValues(window, codes);
}

// The passes of the entries ofKind[from..to), which are of one kind (`looked`: a pass's samples
// looked up in a table), entry by entry: an entry's bits in pass k start at base + k x passBits +
// its start. The first `passes` passes lie at least 8 bytes before the end (`limit` bytes); of
// the others each entry reads those that do too, and the rest of them is left to
// readSamples. Layer II (count 3) writes three samples a pass with a fourth lane of +0, at the
// next pass's first slot, which that pass writes, or after the last pass at slot 12, which stays
// +0; Layer I (count 1) writes the four samples of four passes together, or one at a time.
template <int count, bool looked, bool joint>
void readEntries(float* out, const uint8_t* data, const Layer12Plan& plan, const uint8_t* entries,
                 int n, int32_t base, int passes, int32_t limit, const float* multipliers) {
  const uint32_t passBits = static_cast<uint32_t>(plan.passBits);
  const uint32_t last = static_cast<uint32_t>(limit) - 8;  // the last byte a load may start at
  for (int i = 0; i < n; ++i) {
    const Layer12Coded& entry = plan.coded[entries[i]];
    const Layer12Codes& layout = *entry.codes;
    const int shift = layout.shift;
    const int32_t offset = layout.offset;
    const float* table = layout.table;
    const int tableShift = layout.tableShift;
    const ThreeCodes& codes = kClassCodes.of[layout.width];
    const float f0 = multipliers[entry.multiplier];
    const float f1 = joint ? multipliers[entry.multiplier + 3] : 0.0f;
    float* row = out + entry.row;
    float* jointRow = joint ? out + entry.joint : nullptr;
    uint32_t p = static_cast<uint32_t>(base + entry.start);
    if (count == 1) {
      if (passes == 4) {
        int32_t code[4];
        for (int k = 0; k < 4; ++k, p += passBits) {
          code[k] = static_cast<int32_t>(bitsAt(data, p) >> shift) - offset;
        }
        const simd::F4 v = simd::fromInts(code[0], code[1], code[2], code[3]);
        simd::store4(row, simd::mul(v, simd::splat(f0)));
        if (joint) simd::store4(jointRow, simd::mul(v, simd::splat(f1)));
        continue;
      }
      for (int k = 0; k < 4 && (k < passes || (p >> 3) <= last); ++k, p += passBits) {
        const float v = static_cast<float>(static_cast<int32_t>(bitsAt(data, p) >> shift) - offset);
        row[k] = v * f0;
        if (joint) jointRow[k] = v * f1;
      }
      continue;
    }
    const simd::F4 m0 = simd::splat(f0);
    const simd::F4 m1 = simd::splat(f1);
    if (passes == 4) {
      // All four passes (most entries): a loop of a fixed count, unrolled.
      for (int k = 0; k < 4; ++k) {
        const simd::F4 v = passSamples<looked>(bitsAt(data, p + k * passBits), table, tableShift, codes);
        simd::store4(row + 3 * k, simd::mul(v, m0));
        if (joint) simd::store4(jointRow + 3 * k, simd::mul(v, m1));
      }
      continue;
    }
    int k = 0;
    for (; k < passes; ++k, p += passBits) {
      const simd::F4 v = passSamples<looked>(bitsAt(data, p), table, tableShift, codes);
      simd::store4(row + 3 * k, simd::mul(v, m0));
      if (joint) simd::store4(jointRow + 3 * k, simd::mul(v, m1));
    }
    for (; k < 4 && (p >> 3) <= last; ++k, p += passBits) {
      const simd::F4 v = passSamples<looked>(bitsAt(data, p), table, tableShift, codes);
      simd::store4(row + 3 * k, simd::mul(v, m0));
      if (joint) simd::store4(jointRow + 3 * k, simd::mul(v, m1));
    }
  }
}

// Count samples per pass and ungrouped entry: 1 (Layer I) or 3 (Layer II). Each sample is
// written scaled: its integer value as a float times the multiplier of its subband and channel;
// a jointly coded subband's samples go to both channels, each with its own multiplier.
template <int count>
void readSamples(float* out, BitReader* reader, Layer12Plan* plan, const float* multipliers) {
  // The reader is worked on in a copy, so that its position stays in a register.
  BitReader r = *reader;
  const int32_t byteCount = r.bitCount >> 3;
  const int32_t passBits = plan->passBits;
  // Every read at least 8 bytes before the end is one 8-byte load, entry by entry: all of the
  // first `fast` passes, and of the others as much as lies there.
  int fast = 0;
  while (fast < 4 && ((r.bitPos + fast * passBits) >> 3) + (passBits >> 3) + 9 <= byteCount) ++fast;
  if (byteCount >= 8) {
    const int32_t base = r.bitPos;
    const uint8_t(*kind)[64] = plan->ofKind;
    const int32_t* n = plan->kindCount;
    readEntries<count, false, false>(out, r.data, *plan, kind[0], n[0], base, fast, byteCount, multipliers);
    readEntries<count, false, true>(out, r.data, *plan, kind[1], n[1], base, fast, byteCount, multipliers);
    if (count == 3) {
      readEntries<count, true, false>(out, r.data, *plan, kind[2], n[2], base, fast, byteCount, multipliers);
      readEntries<count, true, true>(out, r.data, *plan, kind[3], n[3], base, fast, byteCount, multipliers);
    }
  }
  r.bitPos += fast * passBits;
  // The rest in the last 8 bytes: each code read alone; a code that passes the end reads as 0.
  const int n = plan->count;
  for (int pass = fast; pass < 4; ++pass) {
    for (int e = 0; e < n; ++e) {
      const Layer12Coded& entry = plan->coded[e];
      const Layer12Codes& layout = *entry.codes;
      if ((r.bitPos >> 3) + 8 <= byteCount) {
        r.bitPos += layout.bits;  // read above
        continue;
      }
      const float m0 = multipliers[entry.multiplier];
      const float m1 = entry.joint >= 0 ? multipliers[entry.multiplier + 3] : 0.0f;
      float v[3];
      if (layout.group != nullptr) {
        const uint32_t code = bitReaderRead(&r, layout.width);
        for (int k = 0; k < 3; ++k) v[k] = layout.group[4 * code + k];
      } else {
        for (int j = 0; j < count; ++j) {
          v[j] = static_cast<float>(static_cast<int>(bitReaderRead(&r, layout.width)) - layout.offset);
        }
      }
      const int samples = layout.group != nullptr ? 3 : count;
      float* dest = out + entry.row + samples * pass;
      for (int k = 0; k < samples; ++k) dest[k] = v[k] * m0;
      if (entry.joint >= 0) {
        float* dest1 = out + entry.joint + samples * pass;
        for (int k = 0; k < samples; ++k) dest1[k] = v[k] * m1;
      }
    }
  }
  *reader = r;
}

// How each class's samples are coded, for Layer I (count 1) and Layer II (count 3).
struct ClassLayouts {
  Layer12Codes of[2][20];
};

ClassLayouts makeClassLayouts() {
  ClassLayouts t{};
  for (int layer2 = 0; layer2 < 2; ++layer2) {
    const int count = layer2 ? 3 : 1;
    for (int cls = 2; cls < 20; ++cls) {
      Layer12Codes& c = t.of[layer2][cls];
      if (cls >= 17) {
        c.group = kGroupedFloats.value[kGroupBase[cls - 17]];
        c.width = kGroupBits[cls - 17];
        c.offset = 0;
        c.bits = c.width;
      } else {
        c.group = nullptr;
        c.width = cls;
        c.offset = (1 << (cls - 1)) - 1;
        c.bits = count * cls;
      }
      c.shift = 64 - c.width;
      // Layer II's passes of 7-level codes are looked up like grouped codes, all three together.
      c.table = c.group;
      if (count == 3 && cls == 3) c.table = kGroupedFloats.value[1184];
      c.tableShift = 64 - c.bits;
    }
  }
  return t;
}

const ClassLayouts kClassLayouts = makeClassLayouts();

}  // namespace

int32_t layer12SampleBits(const Layer12Alloc* alloc, int count) {
  int32_t bits = 0;
  for (int sb = 0; sb < alloc->sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      const int cls = alloc->alloc[sb][c];
      if (cls == 0) continue;
      bits += cls >= 17 ? kGroupBits[cls - 17] : cls * count;
    }
  }
  return 4 * bits;  // four passes
}

void planLayer12Samples(const Layer12Alloc* alloc, int count, Layer12Plan* plan, float* samples) {
  int n = 0;
  int32_t passBits = 0;
  int32_t kinds[4] = {};
  const Layer12Codes* layouts = kClassLayouts.of[count == 3 ? 1 : 0];
  const int joint = alloc->jsbound;  // 0: one channel
  for (int sb = 0; sb < alloc->sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      const int cls = alloc->alloc[sb][c];
      if (cls == 0) {
        // Channel 1 of a jointly coded subband is written with channel 0.
        const bool written = c == 1 && joint != 0 && sb >= joint && alloc->alloc[sb][0] != 0;
        if (!written) std::memset(samples + 576 * c + 18 * sb, 0, 12 * sizeof(float));
        continue;
      }
      const bool both = c == 0 && joint != 0 && sb >= joint;
      Layer12Coded& entry = plan->coded[n];
      entry.start = passBits;
      entry.row = 576 * c + 18 * sb;
      entry.joint = both ? 576 + 18 * sb : -1;
      entry.multiplier = 3 * (2 * sb + c);
      entry.codes = layouts + cls;
      passBits += layouts[cls].bits;
      const int kind = (layouts[cls].table != nullptr ? 2 : 0) + (both ? 1 : 0);
      plan->ofKind[kind][kinds[kind]++] = static_cast<uint8_t>(n);
      ++n;
    }
  }
  for (int sb = alloc->sblimit; sb < 32; ++sb) {
    for (int c = 0; c < 2; ++c) std::memset(samples + 576 * c + 18 * sb, 0, 12 * sizeof(float));
  }
  for (int k = 0; k < 4; ++k) plan->kindCount[k] = kinds[k];
  plan->count = n;
  plan->passBits = passBits;
}

int readLayer12Samples(float* out, BitReader* reader, Layer12Plan* plan, int count,
                       const float* multipliers) {
  if (count == 3) {
    readSamples<3>(out, reader, plan, multipliers);
  } else {
    readSamples<1>(out, reader, plan, multipliers);
  }
  return 4 * count;
}

}  // namespace mp3
