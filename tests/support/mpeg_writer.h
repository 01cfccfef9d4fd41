// SPDX-License-Identifier: MIT OR Apache-2.0
// A small MPEG audio bitstream writer for the tests: frame headers, CRC words and Layer I/II
// frames from chosen allocation codes, selection information, scale-factor indexes and sample
// codes (ISO/IEC 11172-3 2.4.1, ISO/IEC 13818-3 2.4.1). It makes the streams that no encoder
// makes: Layer I, every quantiser, every selection pattern and joint-stereo bound, codes the
// standard forbids. Its tables are written from the standards, independently of the decoder's.
//
// The bit writer, the header and the CRC are layer-independent, so that Layer III frames can be
// written on top of them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace testsupport {

// Bits appended most significant first.
struct BitWriter {
  std::vector<uint8_t> bytes;
  size_t bitCount = 0;
};

// Appends the low `bits` bits (0..32) of value.
void putBits(BitWriter* writer, uint32_t value, int bits);
// Appends zero bits up to the next byte boundary.
void padToByte(BitWriter* writer);

// The CRC of ISO/IEC 11172-3 2.4.3.1 (generator x^16 + x^15 + x^2 + 1, start value 0xFFFF), run
// over `count` bits of `data` from bit `first` on, continuing from `crc`.
uint16_t mpegCrc16(const uint8_t* data, size_t first, size_t count, uint16_t crc = 0xFFFF);

enum MpegVersion { kMpeg1 = 1, kMpeg2 = 2, kMpeg25 = 25 };

enum MpegMode { kStereo = 0, kJointStereo = 1, kDualChannel = 2, kSingleChannel = 3 };

struct FrameHeader {
  int version = kMpeg1;  // kMpeg1, kMpeg2 (lower sample rates) or kMpeg25
  int layer = 2;         // 1, 2, 3
  bool crc = false;      // a CRC word follows the header (protection bit 0)
  int bitrateIndex = 0;  // 0 free format, 1..14
  int sampleRateIndex = 0;
  bool padding = false;
  bool privateBit = false;
  int mode = kStereo;
  int modeExtension = 0;
  bool copyright = false;
  bool original = false;
  int emphasis = 0;
};

std::array<uint8_t, 4> headerBytes(const FrameHeader& header);
void putHeader(BitWriter* writer, const FrameHeader& header);
int headerKbps(const FrameHeader& header);  // 0 for free format
int headerHz(const FrameHeader& header);
int headerChannelCount(const FrameHeader& header);
int headerSamples(const FrameHeader& header);  // per frame and channel
// The whole frame in bytes, header and padding included; for free format the length without
// padding is `freeFormatBytes`.
int frameByteCount(const FrameHeader& header, int freeFormatBytes = 0);

// ---- Layer I and II -------------------------------------------------------------------------

// What the standard's allocation table says for a frame with this header: the subbands coded,
// the first jointly coded subband, the allocation code width and, per code, the number of
// quantisation levels (0 = nothing coded).
struct Layer12Layout {
  int sblimit = 0;
  int bound = 0;  // equals sblimit unless joint stereo; 0 for single channel
  int channels = 2;
  bool grouping = false;  // Layer II: 3, 5 and 9 levels take one code per three samples
  int nbal[32] = {};
  int levels[32][16] = {};
};

Layer12Layout layer12Layout(const FrameHeader& header);
// Bits of one sample code, or of one grouped code of three samples.
int layer12CodeBits(const Layer12Layout& layout, int levels);
bool layer12Grouped(const Layer12Layout& layout, int levels);

struct Layer12Frame {
  FrameHeader header;
  int freeFormatBytes = 0;          // frame length without padding when bitrateIndex is 0
  uint16_t allocation[32][2] = {};  // codes as written; channel 1 is not written in jointly
                                    // coded subbands nor in single-channel frames
  uint8_t scfsi[32][2] = {};        // Layer II selection information 0..3
  uint8_t scalefactor[32][2][3] = {};  // indexes per part; those that scfsi (Layer I: parts 1
                                       // and 2) does not transmit are not written
  // Sample codes per channel, subband and slot: Layer I slots 0..11; Layer II 36 slots, but a
  // grouped quantiser takes one code per three slots, at codes[c][sb][3g]. Channel 1 is not
  // written where it is not coded.
  uint32_t codes[2][32][36] = {};
  bool corruptCrc = false;   // write the CRC word inverted
  uint8_t ancillaryByte = 0;  // fills the bits after the audio data
};

// The allocation code of channel c as the decoder sees it: channel 0's in jointly coded subbands,
// 0 for channel 1 of a single-channel frame.
int layer12EffectiveAllocation(const Layer12Frame& frame, const Layer12Layout& layout, int sb,
                               int c);
// Bits the frame needs from the header to the end of its samples.
size_t layer12FrameBits(const Layer12Frame& frame);
// Appends the frame to `out`; false (nothing appended) when it does not fit its length.
bool writeLayer12Frame(const Layer12Frame& frame, std::vector<uint8_t>* out);

// A frame of legal codes only (no forbidden allocation, scale-factor or sample code) with random
// allocation that fits its length, random selection information, scale-factor indexes from
// `loudestScale` to 62 and random samples. When not even the allocation fields fit the length,
// every allocation is 0 and writeLayer12Frame refuses the frame.
Layer12Frame randomLayer12Frame(std::mt19937* rng, const FrameHeader& header,
                                int freeFormatBytes = 0, int loudestScale = 9);

}  // namespace testsupport
