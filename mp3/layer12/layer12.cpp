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

template <bool roomy>
void readScales(BitReader* reader, const uint8_t* classes, const uint8_t* scfsi, int count, float* out) {
  for (int e = 0; e < count; ++e, out += 3) {
    int cls = classes[e];
    if (cls == 0) {
      out[0] = out[1] = out[2] = 0.0f;
      continue;
    }
    // Parts with a scale factor of their own, bit 2 = part 0 (ISO/IEC 11172-3 2.4.2.7, scfsi);
    // the others repeat the part before.
    int readParts = ((19 >> scfsi[e]) & 3) + 4;
    const float* multipliers = kScaleMultipliers.of[cls - 2];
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

  int left = entry->subbands;
  for (int sb = 0; sb < sblimit; ++sb) {
    if (left == 0) {
      ++entry;
      left = entry->subbands;
    }
    --left;
    const uint8_t* classes = kLayer12Classes + entry->classOffset;
    uint8_t first = classes[sideRead<roomy>(reader, entry->codeBits)];
    alloc->alloc[sb][0] = first;
    alloc->alloc[sb][1] = sb < jsbound ? classes[sideRead<roomy>(reader, entry->codeBits)] : first;
    if (jsbound == 0) alloc->alloc[sb][1] = 0;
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
  if ((reader->bitPos >> 3) + kSideBytes + 8 <= (reader->bitCount >> 3)) {
    readAllocation<true>(header, reader, alloc);
  } else {
    readAllocation<false>(header, reader, alloc);
  }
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

// The grouped codes' samples as floats (the pad lane +0), for one load per code.
struct GroupedFloats {
  alignas(16) float value[1184][4];
};

GroupedFloats makeGroupedFloats() {
  GroupedFloats t;
  for (int i = 0; i < 1184; ++i) {
    for (int k = 0; k < 4; ++k) t.value[i][k] = static_cast<float>(kGroupedSamples.value[i][k]);
  }
  return t;
}

const GroupedFloats kGroupedFloats = makeGroupedFloats();

// 64 bits from bit position p on; p / 8 + 8 within the buffer.
inline uint64_t bitsAt(const uint8_t* data, int32_t p) {
  uint64_t window;
  std::memcpy(&window, data + (p >> 3), sizeof window);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  window = __builtin_bswap64(window);
#endif
  return window << (p & 7);
}

// The three samples of one Layer II pass of an entry, from a window that starts with its bits.
inline simd::F4 passSamples(const Layer12Coded& entry, uint64_t window) {
  const int shift = entry.shift;
  if (entry.group != nullptr) return simd::load4Aligned(entry.group + 4 * static_cast<int32_t>(window >> shift));
  const int w = entry.width;
  return simd::fromInts(static_cast<int32_t>(window >> shift) - entry.offset,
                        static_cast<int32_t>((window << w) >> shift) - entry.offset,
                        static_cast<int32_t>((window << (2 * w)) >> shift) - entry.offset, 0);
}

// Count samples per pass and ungrouped entry: 1 (Layer I) or 3 (Layer II). Each sample is
// written scaled: its integer value as a float times the multiplier of its subband and channel;
// a jointly coded subband's samples go to both channels, each with its own multiplier.
template <int count>
void readSamples(float* out, BitReader* reader, Layer12Plan* plan, const float* multipliers) {
  const int n = plan->count;
  const int single = plan->single;
  for (int e = 0; e < n; ++e) {
    Layer12Coded& entry = plan->coded[e];
    entry.m0 = multipliers[entry.multiplier];
    entry.m1 = entry.joint >= 0 ? multipliers[entry.multiplier + 3] : 0.0f;
  }
  // The reader is worked on in a copy, so that its position stays in a register.
  BitReader r = *reader;
  const int32_t byteCount = r.bitCount >> 3;
  for (int pass = 0; pass < 4; ++pass) {
    if (count == 3 && (r.bitPos >> 3) + (plan->passBits >> 3) + 9 <= byteCount) {
      // The whole pass lies at least 8 bytes before the end: one 8-byte load per entry. Three
      // samples stored with a fourth lane of +0, at the next pass's first slot, which that pass
      // writes, or after the last pass at slot 12, which stays +0.
      int32_t p = r.bitPos;
      int e = 0;
      for (; e < single; ++e) {
        const Layer12Coded& entry = plan->coded[e];
        const simd::F4 v = passSamples(entry, bitsAt(r.data, p));
        p += entry.bits;
        simd::store4(out + entry.row + 3 * pass, simd::mul(v, simd::splat(entry.m0)));
      }
      for (; e < n; ++e) {
        const Layer12Coded& entry = plan->coded[e];
        const simd::F4 v = passSamples(entry, bitsAt(r.data, p));
        p += entry.bits;
        simd::store4(out + entry.row + 3 * pass, simd::mul(v, simd::splat(entry.m0)));
        simd::store4(out + entry.joint + 3 * pass, simd::mul(v, simd::splat(entry.m1)));
      }
      r.bitPos = p;
      continue;
    }
    for (int e = 0; e < n; ++e) {
      const Layer12Coded& entry = plan->coded[e];
      if (count == 3 && (r.bitPos >> 3) + 8 <= byteCount) {
        const simd::F4 v = passSamples(entry, bitsAt(r.data, r.bitPos));
        r.bitPos += entry.bits;
        simd::store4(out + entry.row + 3 * pass, simd::mul(v, simd::splat(entry.m0)));
        if (entry.joint >= 0) simd::store4(out + entry.joint + 3 * pass, simd::mul(v, simd::splat(entry.m1)));
        continue;
      }
      // In the last 8 bytes each code is read alone; a code that passes the end reads as 0.
      float v[3];
      if (entry.group != nullptr) {
        const uint32_t code = bitReaderRead(&r, entry.width);
        for (int k = 0; k < 3; ++k) v[k] = entry.group[4 * code + k];
      } else {
        for (int j = 0; j < count; ++j) {
          v[j] = static_cast<float>(static_cast<int>(bitReaderRead(&r, entry.width)) - entry.offset);
        }
      }
      const int samples = entry.group != nullptr ? 3 : count;
      float* dest = out + entry.row + samples * pass;
      for (int k = 0; k < samples; ++k) dest[k] = v[k] * entry.m0;
      if (entry.joint >= 0) {
        float* dest1 = out + entry.joint + samples * pass;
        for (int k = 0; k < samples; ++k) dest1[k] = v[k] * entry.m1;
      }
    }
  }
  *reader = r;
}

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

void planLayer12Samples(const Layer12Alloc* alloc, int count, Layer12Plan* plan) {
  int n = 0;
  int single = -1;
  int32_t passBits = 0;
  const int joint = alloc->jsbound;  // 0: one channel
  for (int sb = 0; sb < alloc->sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      const int cls = alloc->alloc[sb][c];
      if (cls == 0) continue;
      const bool both = c == 0 && joint != 0 && sb >= joint;
      if (both && single < 0) single = n;
      Layer12Coded& entry = plan->coded[n++];
      entry.row = 576 * c + 18 * sb;
      entry.joint = both ? 576 + 18 * sb : -1;
      entry.multiplier = 3 * (2 * sb + c);
      if (cls >= 17) {
        entry.group = kGroupedFloats.value[kGroupBase[cls - 17]];
        entry.width = kGroupBits[cls - 17];
        entry.offset = 0;
        entry.bits = entry.width;
      } else {
        entry.group = nullptr;
        entry.width = cls;
        entry.offset = (1 << (cls - 1)) - 1;
        entry.bits = count * cls;
      }
      entry.shift = 64 - entry.width;
      passBits += entry.bits;
    }
  }
  plan->count = n;
  plan->single = single < 0 ? n : single;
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
