// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/mpeg_writer.h"

#include <algorithm>
#include <stdexcept>

namespace testsupport {

// Fills the current byte first, then a fresh one, taking the highest remaining bits each time.
// Example: with bitCount 5 and value 0b101101 over 6 bits, the first pass puts 0b101 into the last
// 3 bits of the current byte, and the second pass opens a new byte and puts 0b101 into its top 3
// bits. Bits of value above `bits` are masked off and never written.
void putBits(BitWriter* writer, uint32_t value, int bits) {
  // A byte's worth (or what is left of the current byte) at a time.
  while (bits > 0) {
    const int used = static_cast<int>(writer->bitCount % 8);
    // A zero byte is appended only at a byte boundary, so bytes.size() stays equal to bitCount
    // rounded up to whole bytes, and the unused low bits of the last byte are zero.
    if (used == 0) writer->bytes.push_back(0);
    const int n = bits < 8 - used ? bits : 8 - used;
    const uint32_t chunk = (value >> (bits - n)) & ((1u << n) - 1);
    writer->bytes.back() |= static_cast<uint8_t>(chunk << (8 - used - n));
    writer->bitCount += static_cast<size_t>(n);
    bits -= n;
  }
}

// The unused bits of the last byte are already zero, so moving bitCount to the end of that byte
// appends zero bits; at a boundary nothing changes.
void padToByte(BitWriter* writer) { writer->bitCount = writer->bytes.size() * 8; }

// Bit-serial shift register over bit indexes (MSB first within each byte): when the outgoing top
// bit differs from the input bit, the low terms of the generator (0x8005) are xored in. Passing a
// previous result as `crc` continues a run over separate bit ranges.
uint16_t mpegCrc16(const uint8_t* data, size_t first, size_t count, uint16_t crc) {
  for (size_t i = first; i < first + count; ++i) {
    int bit = (data[i / 8] >> (7 - i % 8)) & 1;
    int top = (crc >> 15) & 1;
    crc = static_cast<uint16_t>(crc << 1);
    if (top ^ bit) crc ^= 0x8005;
  }
  return crc;
}

namespace {

// ISO/IEC 11172-3 2.4.2.3 and ISO/IEC 13818-3 2.4.2.3, bitrate_index 0..14 in kbit/s.
const int kMpeg1Kbps[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};
// Rates for MPEG-2 and MPEG-2.5 (both lower-sample-rate versions); Layers II and III share one
// row.
const int kLowerRateKbps[2][15] = {
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},  // Layer I
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},       // Layers II, III
};
const int kMpeg1Hz[3] = {44100, 48000, 32000};

void check(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(what);
}

}  // namespace

// Packs the 32 header bits in stream order. Only the low bits of each field are written (putBits
// masks), and any version other than kMpeg1 or kMpeg2 is written as the MPEG-2.5 code 0.
std::array<uint8_t, 4> headerBytes(const FrameHeader& h) {
  check(h.layer >= 1 && h.layer <= 3, "layer");
  check(h.bitrateIndex >= 0 && h.bitrateIndex <= 15, "bitrate index");
  check(h.sampleRateIndex >= 0 && h.sampleRateIndex <= 3, "sample-rate index");
  int versionBits = h.version == kMpeg1 ? 3 : h.version == kMpeg2 ? 2 : 0;
  BitWriter w;
  putBits(&w, 0x7FF, 11);
  putBits(&w, versionBits, 2);
  // Layer is coded inverted: layer 1 becomes 3 and layer 3 becomes 1.
  putBits(&w, 4 - h.layer, 2);
  // The protection bit is 0 when a CRC follows.
  putBits(&w, h.crc ? 0 : 1, 1);
  putBits(&w, h.bitrateIndex, 4);
  putBits(&w, h.sampleRateIndex, 2);
  putBits(&w, h.padding, 1);
  putBits(&w, h.privateBit, 1);
  putBits(&w, h.mode, 2);
  putBits(&w, h.modeExtension, 2);
  putBits(&w, h.copyright, 1);
  putBits(&w, h.original, 1);
  putBits(&w, h.emphasis, 2);
  return {w.bytes[0], w.bytes[1], w.bytes[2], w.bytes[3]};
}

// The header goes in at the writer's current bit position, which need not be byte-aligned.
void putHeader(BitWriter* writer, const FrameHeader& header) {
  for (uint8_t b : headerBytes(header)) putBits(writer, b, 8);
}

int headerKbps(const FrameHeader& h) {
  if (h.version == kMpeg1) return kMpeg1Kbps[h.layer - 1][h.bitrateIndex];
  return kLowerRateKbps[h.layer == 1 ? 0 : 1][h.bitrateIndex];
}

// Lower-rate versions divide the MPEG-1 rate: index 0 gives 44100, 22050 (MPEG-2) or 11025
// (MPEG-2.5).
int headerHz(const FrameHeader& h) {
  int hz = kMpeg1Hz[h.sampleRateIndex];
  return h.version == kMpeg1 ? hz : h.version == kMpeg2 ? hz / 2 : hz / 4;
}

int headerChannelCount(const FrameHeader& h) { return h.mode == kSingleChannel ? 1 : 2; }

// 384 for Layer I, 1152 for Layer II and for MPEG-1 Layer III, 576 for lower-rate Layer III.
int headerSamples(const FrameHeader& h) {
  if (h.layer == 1) return 384;
  if (h.layer == 2 || h.version == kMpeg1) return 1152;
  return 576;
}

int frameByteCount(const FrameHeader& h, int freeFormatBytes) {
  int kbps = headerKbps(h);
  if (h.layer == 1) {
    // Slots of 4 bytes (ISO/IEC 11172-3 2.4.3.1).
    int slots = kbps == 0 ? freeFormatBytes / 4 : 12 * kbps * 1000 / headerHz(h);
    return 4 * (slots + (h.padding ? 1 : 0));
  }
  int bytes = kbps == 0 ? freeFormatBytes : headerSamples(h) / 8 * kbps * 1000 / headerHz(h);
  return bytes + (h.padding ? 1 : 0);
}

// ---- Layer I and II -------------------------------------------------------------------------

namespace {

// Quantisation levels per allocation code of the standards' Layer II tables.
const int kLevelsA0[16] = {0, 3, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383,
                           32767, 65535};
const int kLevelsA3[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191,
                           65535};
const int kLevelsA11[8] = {0, 3, 5, 7, 9, 15, 31, 65535};
const int kLevelsA23[4] = {0, 3, 5, 65535};
const int kLevelsC0[16] = {0, 3, 5, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383,
                           32767};
const int kLevelsC2[8] = {0, 3, 5, 9, 15, 31, 63, 127};
const int kLevelsLsf0[16] = {0, 3, 5, 7, 9, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191,
                             16383};
const int kLevelsLsf11[4] = {0, 3, 5, 9};

// Copies 1 << nbal entries of `levels`, so nbal 4, 3 and 2 need tables of 16, 8 and 4 entries, as
// the tables above have.
void setBand(Layer12Layout* layout, int first, int last, int nbal, const int* levels) {
  for (int sb = first; sb <= last; ++sb) {
    layout->nbal[sb] = nbal;
    for (int k = 0; k < (1 << nbal); ++k) layout->levels[sb][k] = levels[k];
  }
}

}  // namespace

Layer12Layout layer12Layout(const FrameHeader& h) {
  Layer12Layout layout;
  layout.channels = headerChannelCount(h);
  layout.grouping = h.layer == 2;
  // Code k gives 2^(k+1) - 1 levels: k = 1 gives 3 and k = 14 gives 32767. levels[sb][0] stays 0,
  // meaning nothing is coded.
  if (h.layer == 1) {
    // Layer I: allocation n gives n + 1 bits per sample; 15 is forbidden (written as 16 bits).
    layout.sblimit = 32;
    for (int sb = 0; sb < 32; ++sb) {
      layout.nbal[sb] = 4;
      for (int k = 1; k < 16; ++k) layout.levels[sb][k] = (1 << (k + 1)) - 1;
    }
  } else if (h.version != kMpeg1) {
    // ISO/IEC 13818-3 Table B.1.
    layout.sblimit = 30;
    setBand(&layout, 0, 3, 4, kLevelsLsf0);
    setBand(&layout, 4, 10, 3, kLevelsC2);
    setBand(&layout, 11, 29, 2, kLevelsLsf11);
  } else {
    // ISO/IEC 11172-3 Annex B, Table 3-B.2: tables a/b at 56 kbit/s per channel or more (b, 30
    // subbands, at 44.1 and 32 kHz from 96 kbit/s per channel, free format included), c/d below.
    int kbps = headerKbps(h);
    // Free format counts as 192 kbit/s per channel, which selects table b. Dual channel halves the
    // rate like stereo. Example: 128 kbit/s stereo gives 64 per channel, so table a with 27
    // subbands; 192 kbit/s stereo gives 96, so 30 subbands at 44.1 or 32 kHz but 27 at 48 kHz.
    int perChannel = kbps == 0 ? 192 : layout.channels == 1 ? kbps : kbps / 2;
    bool is48 = h.sampleRateIndex == 1;
    if (perChannel >= 56) {
      layout.sblimit = perChannel >= 96 && !is48 ? 30 : 27;
      setBand(&layout, 0, 2, 4, kLevelsA0);
      setBand(&layout, 3, 10, 4, kLevelsA3);
      setBand(&layout, 11, 22, 3, kLevelsA11);
      setBand(&layout, 23, layout.sblimit - 1, 2, kLevelsA23);
    } else {
      // Index 2 is 32 kHz (table d, 12 subbands); the other rates use table c (8 subbands).
      layout.sblimit = h.sampleRateIndex == 2 ? 12 : 8;
      setBand(&layout, 0, 1, 4, kLevelsC0);
      setBand(&layout, 2, layout.sblimit - 1, 3, kLevelsC2);
    }
  }
  if (layout.channels == 1) {
    layout.bound = 0;
  } else if (h.mode == kJointStereo) {
    // Joint-stereo bounds are 4, 8, 12 or 16. The clamp matters for the narrow tables:
    // modeExtension 3 with 8 subbands gives 16, cut to 8.
    layout.bound = 4 * (h.modeExtension + 1);
    if (layout.bound > layout.sblimit) layout.bound = layout.sblimit;
  } else {
    layout.bound = layout.sblimit;
  }
  return layout;
}

bool layer12Grouped(const Layer12Layout& layout, int levels) {
  return layout.grouping && (levels == 3 || levels == 5 || levels == 9);
}

// Grouped triples take 5, 7 or 10 bits (27, 125 and 729 combinations). Otherwise the count is the
// fewest bits whose all-ones value is at least the level count: 7 levels take 3 bits, 15 take 4,
// 65535 take 16.
int layer12CodeBits(const Layer12Layout& layout, int levels) {
  if (layer12Grouped(layout, levels)) return levels == 3 ? 5 : levels == 5 ? 7 : 10;
  int bits = 0;
  while ((1 << bits) - 1 < levels) ++bits;
  return bits;
}

int layer12EffectiveAllocation(const Layer12Frame& frame, const Layer12Layout& layout, int sb,
                               int c) {
  if (c == 1 && layout.channels == 1) return 0;
  if (c == 1 && sb >= layout.bound) return frame.allocation[sb][0];
  return frame.allocation[sb][c];
}

namespace {

// Is channel c of subband sb written with its own allocation code and own samples?
bool ownCoding(const Layer12Layout& layout, int sb, int c) {
  // Channel 0 always has its own coding. Channel 1 has it only in stereo subbands below the bound;
  // above the bound it shares channel 0's allocation and samples.
  return c == 0 || (layout.channels == 2 && sb < layout.bound);
}

// Writes the frame without checking its length; returns the bit position where the audio data
// ends. `crcEnd` receives the end of the bits the CRC protects.
void putLayer12(const Layer12Frame& f, const Layer12Layout& layout, BitWriter* w,
                size_t* crcEnd) {
  const bool layer1 = f.header.layer == 1;
  putHeader(w, f.header);
  // Sixteen zero bits hold the CRC's place; writeLayer12Frame overwrites them at bytes 4 and 5,
  // which works because the header starts at bit 0.
  if (f.header.crc) putBits(w, 0, 16);
  for (int sb = 0; sb < layout.sblimit; ++sb) {
    for (int c = 0; c < layout.channels; ++c) {
      if (ownCoding(layout, sb, c)) putBits(w, f.allocation[sb][c], layout.nbal[sb]);
    }
  }
  if (!layer1) {
    for (int sb = 0; sb < layout.sblimit; ++sb) {
      for (int c = 0; c < layout.channels; ++c) {
        // Selection information is written per channel with a nonzero effective allocation, so
        // channel 1 of a jointly coded subband still gets its own scfsi and scale factors.
        if (layer12EffectiveAllocation(f, layout, sb, c) != 0) putBits(w, f.scfsi[sb][c], 2);
      }
    }
  }
  *crcEnd = w->bitCount;
  for (int sb = 0; sb < layout.sblimit; ++sb) {
    for (int c = 0; c < layout.channels; ++c) {
      if (layer12EffectiveAllocation(f, layout, sb, c) == 0) continue;
      // Parts with a scale factor of their own per scfsi, bit 2 = part 0 (ISO/IEC 11172-3
      // 2.4.2.7): 0 all three, 1 parts 0 and 2, 2 part 0 only, 3 parts 0 and 1.
      static const int kParts[4] = {7, 5, 4, 6};
      int parts = layer1 ? 4 : kParts[f.scfsi[sb][c] & 3];
      for (int p = 0; p < 3; ++p) {
        // 4 >> p tests bit 2 for part 0, bit 1 for part 1 and bit 0 for part 2.
        if (parts & (4 >> p)) putBits(w, f.scalefactor[sb][c][p], 6);
      }
    }
  }
  for (int g = 0; g < 12; ++g) {
    for (int sb = 0; sb < layout.sblimit; ++sb) {
      for (int c = 0; c < layout.channels; ++c) {
        if (!ownCoding(layout, sb, c)) continue;
        int levels = layout.levels[sb][f.allocation[sb][c]];
        if (levels == 0) continue;
        int bits = layer12CodeBits(layout, levels);
        if (layer1) {
          putBits(w, f.codes[c][sb][g], bits);
        } else if (layer12Grouped(layout, levels)) {
          putBits(w, f.codes[c][sb][3 * g], bits);
        } else {
          for (int k = 0; k < 3; ++k) putBits(w, f.codes[c][sb][3 * g + k], bits);
        }
      }
    }
  }
}

}  // namespace

// Must match putLayer12 bit for bit; writeLayer12Frame throws when it does not.
size_t layer12FrameBits(const Layer12Frame& frame) {
  // Counted the way putLayer12 writes.
  Layer12Layout layout = layer12Layout(frame.header);
  const bool layer1 = frame.header.layer == 1;
  size_t bits = 32 + (frame.header.crc ? 16 : 0);
  // Scale factors sent per selection code, the bit counts of kParts in putLayer12: 0 sends 3, 1
  // and 3 send 2, and 2 sends 1.
  static const int kPartCount[4] = {3, 2, 1, 2};
  for (int sb = 0; sb < layout.sblimit; ++sb) {
    for (int c = 0; c < layout.channels; ++c) {
      if (ownCoding(layout, sb, c)) {
        bits += static_cast<size_t>(layout.nbal[sb]);
        int levels = layout.levels[sb][frame.allocation[sb][c]];
        if (levels != 0) {
          int codeBits = layer12CodeBits(layout, levels);
          // Example: Layer I, allocation 3 (15 levels, 4 bits) gives 48 sample bits; with the
          // 4-bit allocation and a 6-bit scale factor, that subband and channel cost 58 bits.
          bits += static_cast<size_t>(layer1 ? 12 * codeBits
                                             : layer12Grouped(layout, levels) ? 12 * codeBits
                                                                              : 36 * codeBits);
        }
      }
      if (layer12EffectiveAllocation(frame, layout, sb, c) != 0) {
        bits += layer1 ? 6 : static_cast<size_t>(2 + 6 * kPartCount[frame.scfsi[sb][c] & 3]);
      }
    }
  }
  return bits;
}

bool writeLayer12Frame(const Layer12Frame& frame, std::vector<uint8_t>* out) {
  Layer12Layout layout = layer12Layout(frame.header);
  BitWriter w;
  size_t crcEnd;
  putLayer12(frame, layout, &w, &crcEnd);
  check(w.bitCount == layer12FrameBits(frame), "layer12FrameBits disagrees with the writer");
  size_t total = static_cast<size_t>(frameByteCount(frame.header, frame.freeFormatBytes));
  // A frame that does not fit is rejected before anything is appended to out.
  if (w.bitCount > total * 8) return false;
  if (frame.header.crc) {
    // The CRC covers the header's last two bytes and everything from the allocation up to the
    // scale-factor selection (ISO/IEC 11172-3 2.4.3.1).
    uint16_t crc = mpegCrc16(w.bytes.data(), 16, 16);
    crc = mpegCrc16(w.bytes.data(), 48, crcEnd - 48, crc);
    if (frame.corruptCrc) crc = static_cast<uint16_t>(~crc);
    // The CRC word is stored high byte first.
    w.bytes[4] = static_cast<uint8_t>(crc >> 8);
    w.bytes[5] = static_cast<uint8_t>(crc);
  }
  padToByte(&w);
  while (w.bytes.size() < total) w.bytes.push_back(frame.ancillaryByte);
  out->insert(out->end(), w.bytes.begin(), w.bytes.end());
  return true;
}

Layer12Frame randomLayer12Frame(std::mt19937* rng, const FrameHeader& header,
                                int freeFormatBytes, int loudestScale) {
  Layer12Frame f;
  f.header = header;
  f.freeFormatBytes = freeFormatBytes;
  Layer12Layout layout = layer12Layout(header);
  auto uniform = [rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(*rng); };
  // Layer I code 15 is forbidden; every Layer II code is legal.
  int maxCode[32];
  for (int sb = 0; sb < layout.sblimit; ++sb) {
    maxCode[sb] = (1 << layout.nbal[sb]) - 1 - (header.layer == 1 ? 1 : 0);
  }
  for (int sb = 0; sb < layout.sblimit; ++sb) {
    // Both channels are filled even where channel 1 is never written; the writer ignores those
    // values.
    for (int c = 0; c < 2; ++c) {
      // Mostly small allocations, as a real encoder's, some large ones and some silent bands.
      int pick = uniform(0, 9);
      // About 20 % silent, 60 % codes 1 to 5 (or up to maxCode when lower), and 20 % any legal
      // code.
      int code = pick < 2 ? 0 : pick < 8 ? uniform(1, std::min(maxCode[sb], 5)) : uniform(1, maxCode[sb]);
      f.allocation[sb][c] = static_cast<uint16_t>(code);
      f.scfsi[sb][c] = static_cast<uint8_t>(uniform(0, 3));
      // Indexes run from loudestScale to 62, so 63 is never drawn.
      for (int p = 0; p < 3; ++p) f.scalefactor[sb][c][p] = static_cast<uint8_t>(uniform(loudestScale, 62));
    }
  }
  // Halve allocations at random until the frame fits; at low bitrates even the allocation
  // fields alone may not fit (Layer I stereo at 32 kbit/s), and the frame then stays too long.
  size_t available = static_cast<size_t>(frameByteCount(header, freeFormatBytes)) * 8;
  // Counts nonzero codes of both channels, including channel 1 entries the writer skips. Picking
  // one of those does not shorten the frame, but the loop still ends because coded falls to 0 at
  // the latest.
  int coded = 0;
  for (int sb = 0; sb < layout.sblimit; ++sb) coded += (f.allocation[sb][0] != 0) + (f.allocation[sb][1] != 0);
  while (coded > 0 && layer12FrameBits(f) > available) {
    int sb = uniform(0, layout.sblimit - 1);
    int c = uniform(0, 1);
    if (f.allocation[sb][c] == 1) --coded;
    // Halving walks a code down, for example 5, 2, 1, 0; only the step from 1 to 0 lowers coded,
    // and picking a code that is already 0 changes nothing.
    f.allocation[sb][c] = static_cast<uint16_t>(f.allocation[sb][c] / 2);
  }
  for (int c = 0; c < 2; ++c) {
    for (int sb = 0; sb < layout.sblimit; ++sb) {
      int levels = layout.levels[sb][f.allocation[sb][c]];
      if (levels == 0) continue;
      if (layer12Grouped(layout, levels)) {
        for (int g = 0; g < 12; ++g) {
          int a = uniform(0, levels - 1), b = uniform(0, levels - 1), d = uniform(0, levels - 1);
          // Three base-`levels` digits in one code. Example with 3 levels: a = 2, b = 1, d = 2
          // gives 2 + 3 * (1 + 3 * 2) = 23, below 27.
          f.codes[c][sb][3 * g] = static_cast<uint32_t>(a + levels * (b + levels * d));
        }
      } else {
        // The all-ones code is forbidden.
        for (int s = 0; s < 36; ++s) f.codes[c][sb][s] = static_cast<uint32_t>(uniform(0, levels - 1));
      }
    }
  }
  return f;
}

}  // namespace testsupport
