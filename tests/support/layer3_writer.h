// SPDX-License-Identifier: MIT OR Apache-2.0
// Layer III frames for the tests, written on top of the MPEG audio writer: side information of
// both versions, scale factors with the length coding of ISO/IEC 11172-3 2.4.2.7 and ISO/IEC
// 13818-3 2.4.3.2 (the intensity-stereo right channel included), Huffman coding of chosen
// quantised spectra with every pair table and both count1 tables (Annex B, Table B.7, read from
// scripts/iso-tables), and a bit reservoir that places each frame's main data behind its
// main_data_begin, across earlier frames. What it writes is a valid stream by construction; the
// few ways it can be told to leave the standard's path are named in Layer3Channel.
//
// Its tables are the standards', read or written here independently of the decoder's.
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "tests/support/mpeg_writer.h"

namespace testsupport {

// The band layout of a granule: its band-width entries in transmitted order (long bands, then
// short bands with one entry per window, band-major) and where each begins.
struct Layer3Layout {
  int entries = 0;        // entries of the row, 22 (long), 39 (short) or mixed
  int longBands = 0;      // 22 long, 8 (MPEG-1) or 6 (MPEG-2/2.5) mixed, 0 short
  int scalefactors = 0;   // entries that carry a scale factor: 21, 36 or mixed (35, 33)
  int width[40] = {};     // lines per entry
  int start[41] = {};     // first line of each entry; start[entries] = 576
  bool shortBlocks = false;
};

// Long (22) and short (13) band widths for the header's sample rate; MPEG-2.5 rates use the
// common extension of ISO/IEC 13818-3 (11025 and 12000 Hz as 16000 Hz, 8000 Hz its own rows).
std::array<int, 22> layer3LongWidths(const FrameHeader& header);
std::array<int, 13> layer3ShortWidths(const FrameHeader& header);
// Subbands a mixed block transforms with the long window: 2, or 4 at 8000 Hz, whose long bands
// are twice as wide (the writer's mixed row at 8000 Hz is six long bands of 12 lines, then short
// bands from band 3: the 72 lines of 4 subbands).
int layer3MixedLongSubbands(const FrameHeader& header);
Layer3Layout layer3Layout(const FrameHeader& header, int blockType, bool mixed);

// Largest magnitude a pair table codes (0 for tables 0, 4 and 14), and its escape length.
int layer3TableMax(int table);
int layer3Linbits(int table);
bool layer3TableUsable(int table);  // defined by the standard (not 4 or 14)

// One granule of one channel.
struct Layer3Channel {
  int globalGain = 150;
  int scalefacCompress = 0;  // 4 bits (MPEG-1) or 9 bits (MPEG-2/2.5, the intensity right
                             // channel's meaning when it is one)
  int blockType = 0;         // 0 normal (no window switching), 1 start, 2 short, 3 stop
  bool mixed = false;        // block type 2 only
  int tableSelect[3] = {};   // window switching uses regions 0 and 1
  int region0Count = 7;      // without window switching: bands in region 0 minus 1 (4 bits)
  int region1Count = 0;      // and in region 1 minus 1 (3 bits)
  int subblockGain[3] = {};
  bool preflag = false;      // MPEG-1 only (MPEG-2/2.5: scalefacCompress >= 500)
  bool scalefacScale = false;
  bool count1TableB = false;
  int scalefactors[39] = {};  // per entry that carries one (intensity positions for the right
                              // channel's bands above the intensity bound)
  int values[576] = {};       // quantised lines in transmitted order (short: band, window, line)
  int bigValues = -1;         // pairs coded with the pair tables; -1: the fewest that cover every
                              // magnitude above 1
  int zeroQuads = 0;          // all-zero quadruples coded after those the values need
  int cutQuadBits = 0;        // 1..5: part2_3_length ends this many bits into one more count1
                              // codeword (of cutQuad), which a decoder must drop
  int cutQuad = 0;            // v w x y flags of that codeword, bit 3 = v
};

struct Layer3Frame {
  FrameHeader header;          // layer 3
  int freeFormatBytes = 0;     // frame length without padding for bitrate index 0
  int privateBits = 0;
  int scfsi[2] = {};           // MPEG-1: scale-factor reuse of each channel, first group in bit 3
  Layer3Channel granule[2][2];  // [granule][channel]; MPEG-2/2.5 have granule 0 only
  bool corruptCrc = false;     // write the CRC word inverted
};

int layer3Granules(const FrameHeader& header);    // 2 or 1
int layer3SideInfoBytes(const FrameHeader& header);
// Main-data bytes the frame itself holds: its length minus header, CRC and side information.
int layer3SlotBytes(const Layer3Frame& frame);

// Scale-factor lengths and partition sizes of a granule and channel (0-length partitions end
// the list), per ISO/IEC 11172-3 Table B.6 / 13818-3 2.4.3.2. `intensityRight` tells whether
// channel 1 of the frame is coded as the intensity right channel of MPEG-2/2.5.
struct Layer3ScalefactorPlan {
  int length[4] = {};
  int count[4] = {};
  bool preflag = false;     // MPEG-2/2.5: implied by scalefacCompress
  int intensityScale = 0;   // MPEG-2/2.5 intensity right channel: scalefacCompress mod 2
};
Layer3ScalefactorPlan layer3ScalefactorPlan(const Layer3Frame& frame, int gr, int ch);
bool layer3IntensityRight(const Layer3Frame& frame, int ch);

// MPEG-2/2.5 scalefac_compress for scale-factor lengths of one row of ISO/IEC 13818-3 2.4.3.2:
// ordinary channels rows 0..2 (values 0..399, 400..499, 500..511), the intensity right channel
// rows 0..2 of its own table (values 0..179, 180..243, 244..255 before doubling) with its
// intensity_scale. Lengths outside the row's ranges throw std::invalid_argument.
int layer3Mpeg2Compress(bool intensityRight, int row, const int length[4], int intensityScale = 0);

// The bits of one granule and channel: scale factors and Huffman data, part2_3_length long.
// Throws std::invalid_argument on content the standard cannot code.
BitWriter layer3ChannelBits(const Layer3Frame& frame, int gr, int ch);

// Bits of one granule and channel's main data, without the 4095-bit limit of part2_3_length.
int layer3Part23Bits(const Layer3Frame& frame, int gr, int ch);

// First lines of regions 1 and 2 of the big values: without window switching by region0_count
// and region1_count over the long bands; with it, region 1 starts after 8 band entries of the
// granule's row (9 of a pure short block's) and region 2 does not exist (576).
void layer3RegionStarts(const FrameHeader& header, const Layer3Channel& channel, int* region1,
                        int* region2);
// Length of the count1 codeword of flags v w x y (bit 3 = v) in table A or B.
int layer3Count1CodeLength(bool tableB, int flags);

// A stream being written: frames, junk between them, and the main-data slots of the frames
// through which the reservoir runs.
struct Layer3Stream {
  std::vector<uint8_t> bytes;
  std::vector<int64_t> frameOffsets;      // every frame appended, in order
  std::vector<int> mainDataBegin;         // of each frame
  struct Slot {
    int64_t offset;  // in bytes
    int size;
  };
  std::vector<Slot> slots;                // main-data slots of the frames since the last break
  int64_t slotBytes = 0;                  // their total
  int64_t mainDataEnd = 0;                // first slot byte after the last frame's main data
  std::mt19937 filler{12345};             // fills unused main-data bytes (ancillary data)
};

// How far back the next frame's main data may start: min(maxBack, the bytes no earlier frame
// uses, the version's limit of 511 or 255).
int layer3ReservoirBytes(const Layer3Stream& stream, const Layer3Frame& frame, int maxBack);
// Appends a frame whose main data starts as far back as layer3ReservoirBytes allows. Returns
// false, appending nothing, when its main data does not fit.
bool appendLayer3Frame(Layer3Stream* stream, const Layer3Frame& frame, int maxBack = 511);
// Appends bytes that are not a frame's (junk, a cut frame). The reservoir starts afresh after
// them: the next frame's main_data_begin is 0.
void appendLayer3Junk(Layer3Stream* stream, const std::vector<uint8_t>& junk);
// The bytes of one frame on its own (main_data_begin 0); empty when it does not fit.
std::vector<uint8_t> layer3FrameBytes(const Layer3Frame& frame);

}  // namespace testsupport
