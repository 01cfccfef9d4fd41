// SPDX-License-Identifier: MIT OR Apache-2.0
#include "mp3/layer12/layer12.h"

#include <cstring>

#include "mp3/frame/header.h"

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

void readLayer12Allocation(const uint8_t* header, BitReader* reader, Layer12Alloc* alloc) {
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
    uint8_t first = classes[bitReaderRead(reader, entry->codeBits)];
    alloc->alloc[sb][0] = first;
    alloc->alloc[sb][1] = sb < jsbound ? classes[bitReaderRead(reader, entry->codeBits)] : first;
    if (jsbound == 0) alloc->alloc[sb][1] = 0;
  }

  const bool layer1 = headerLayer(header) == 1;
  for (int sb = 0; sb < sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      uint8_t s = 6;
      if (alloc->alloc[sb][c] != 0) s = layer1 ? 2 : static_cast<uint8_t>(bitReaderRead(reader, 2));
      alloc->scfsi[sb][c] = s;
    }
  }

  readLayer12Scales(reader, &alloc->alloc[0][0], &alloc->scfsi[0][0], 2 * sblimit,
                    &alloc->scale[0][0][0]);

  // Jointly coded subbands carry their samples once, in channel 0.
  for (int sb = jsbound; sb < sblimit; ++sb) alloc->alloc[sb][1] = 0;

  // Subbands above the limit carry nothing.
  std::memset(&alloc->alloc[0][0] + 2 * sblimit, 0, 2 * (32 - sblimit));
  std::memset(&alloc->scfsi[0][0] + 2 * sblimit, 6, 2 * (32 - sblimit));
  for (int i = 6 * sblimit; i < 6 * 32; ++i) (&alloc->scale[0][0][0])[i] = 0.0f;
}

void readLayer12Scales(BitReader* reader, const uint8_t* classes, const uint8_t* scfsi, int count,
                       float* out) {
  for (int e = 0; e < count; ++e, out += 3) {
    int cls = classes[e];
    if (cls == 0) {
      out[0] = out[1] = out[2] = 0.0f;
      continue;
    }
    // Parts with a scale factor of their own, bit 2 = part 0 (ISO/IEC 11172-3 2.4.2.7, scfsi);
    // the others repeat the part before.
    int readParts = ((19 >> scfsi[e]) & 3) + 4;
    const float* steps = kLayer12Steps + 3 * (cls - 2);
    float previous = 0.0f;
    for (int part = 0; part < 3; ++part) {
      if (readParts & (4 >> part)) {
        uint32_t index = bitReaderRead(reader, 6);
        previous = steps[index % 3] * static_cast<float>((1u << 21) >> (index / 3));
      }
      out[part] = previous;
    }
  }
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

// Count samples per pass and ungrouped entry: 1 (Layer I) or 3 (Layer II).
template <int count>
void readSamples(float* out, BitReader* reader, const Layer12Alloc* alloc) {
  // The coded entries in bitstream order: where their row starts and their class.
  struct Coded {
    int32_t row;
    int32_t cls;
  };
  Coded coded[64];
  int n = 0;
  for (int sb = 0; sb < alloc->sblimit; ++sb) {
    for (int c = 0; c < 2; ++c) {
      if (alloc->alloc[sb][c] != 0) coded[n++] = {576 * c + 18 * sb, alloc->alloc[sb][c]};
    }
  }
  // The reader is worked on in a copy, so that its position stays in a register.
  BitReader r = *reader;
  const int32_t byteCount = r.bitCount >> 3;
  for (int pass = 0; pass < 4; ++pass) {
    for (int e = 0; e < n; ++e) {
      const int cls = coded[e].cls;
      float* row = out + coded[e].row;
      if (cls >= 17) {
        const uint32_t code = bitReaderRead(&r, kGroupBits[cls - 17]);
        const int8_t* samples = kGroupedSamples.value[kGroupBase[cls - 17] + code];
        float* dest = row + 3 * pass;
        dest[0] = static_cast<float>(samples[0]);
        dest[1] = static_cast<float>(samples[1]);
        dest[2] = static_cast<float>(samples[2]);
        continue;
      }
      const int offset = (1 << (cls - 1)) - 1;
      float* dest = row + count * pass;
      const int32_t p = r.bitPos;
      if ((p >> 3) + 8 <= byteCount) {
        // Away from the end of the frame one 8-byte load holds all `count` codes (at most 48 bits).
        uint64_t window;
        std::memcpy(&window, r.data + (p >> 3), sizeof window);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        window = __builtin_bswap64(window);
#endif
        window <<= p & 7;
        const int shift = 64 - cls;
        dest[0] = static_cast<float>(static_cast<int>(window >> shift) - offset);
        if (count == 3) {
          dest[1] = static_cast<float>(static_cast<int>((window << cls) >> shift) - offset);
          dest[2] = static_cast<float>(static_cast<int>((window << (2 * cls)) >> shift) - offset);
        }
        r.bitPos = p + cls * count;
      } else {
        for (int j = 0; j < count; ++j) {
          dest[j] = static_cast<float>(static_cast<int>(bitReaderRead(&r, cls)) - offset);
        }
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

int readLayer12Samples(float* out, BitReader* reader, const Layer12Alloc* alloc, int count) {
  if (count == 3) {
    readSamples<3>(out, reader, alloc);
  } else {
    readSamples<1>(out, reader, alloc);
  }
  return 4 * count;
}

void applyLayer12Scale(const Layer12Alloc* alloc, const float* multipliers, float* samples) {
  const int sblimit = alloc->sblimit;
  float* ch1 = samples + 576;
  for (int sb = alloc->jsbound; sb < sblimit; ++sb) {
    std::memcpy(ch1 + 18 * sb, samples + 18 * sb, sizeof(float) * 18);
  }
  for (int sb = 0; sb < sblimit; ++sb) {
    float m0 = multipliers[3 * (2 * sb)];
    float m1 = multipliers[3 * (2 * sb + 1)];
    float* row0 = samples + 18 * sb;
    float* row1 = ch1 + 18 * sb;
    for (int t = 0; t < 12; ++t) {
      row0[t] = row0[t] * m0;
      row1[t] = row1[t] * m1;
    }
  }
}

}  // namespace mp3
