// SPDX-License-Identifier: MIT OR Apache-2.0
// Side information: field layout of both versions, rejection rules, band rows and region counts.
#include <gtest/gtest.h>

#include <vector>

#include "mp3/layer3/side_info.h"
#include "mp3/layer3/tables.h"
#include "tests/mp3/layer3/bit_writer.h"

namespace {

using layer3test::BitWriter;

// Fields of one granule-channel record as transmitted.
struct Record {
  // Defaults describe a plain long-block record whose values all fit their field widths, so each
  // test overrides only the fields it checks.
  int part23 = 100, bigValues = 10, globalGain = 150, compress = 3;
  int windowSwitching = 0, blockType = 0, mixed = 0;
  int tables[3] = {1, 2, 3};
  int region0 = 5, region1 = 2;
  int subblock[3] = {0, 0, 0};
  int preflag = 0, scale = 0, count1 = 0;
};

// Fields go out in transmitted order. Both branches are 22 bits long: three 5-bit table selects
// plus 4- and 3-bit region counts, or a 2-bit block type, mixed flag, two tables and three 3-bit
// subblock gains. An MPEG-1 record is therefore always 12+9+8+4+1+22+3 = 59 bits, and an MPEG-2
// record is 12+9+8+9+1+22+2 = 63 bits.
void writeRecord(BitWriter* w, const Record& r, bool mpeg1) {
  w->put(r.part23, 12);
  w->put(r.bigValues, 9);
  w->put(r.globalGain, 8);
  w->put(r.compress, mpeg1 ? 4 : 9);
  w->put(r.windowSwitching, 1);
  if (r.windowSwitching) {
    w->put(r.blockType, 2);
    w->put(r.mixed, 1);
    w->put(r.tables[0], 5);
    w->put(r.tables[1], 5);
    for (int s : r.subblock) w->put(s, 3);
  } else {
    for (int t : r.tables) w->put(t, 5);
    w->put(r.region0, 4);
    w->put(r.region1, 3);
  }
  // Only MPEG-1 transmits preflag; for the lower rates the tests expect it derived from
  // scalefac_compress >= 500.
  if (mpeg1) w->put(r.preflag, 1);
  w->put(r.scale, 1);
  w->put(r.count1, 1);
}

// The header is built by the frame helpers; only its version, sample-rate and mode bits matter to
// the parser.
struct Frame {
  uint8_t header[4];
  std::vector<uint8_t> bytes;  // side information, then `extra` bytes
};

// MPEG-1 side information; records in stream order (granule 0 channels, then granule 1).
Frame mpeg1Frame(bool stereo, int mainDataBegin, int privateBits, const int scfsi[2],
                 const std::vector<Record>& records, int extra = 400) {
  // The top two bits of header byte 3 give the channel mode: 0xC0 selects single channel and 0x00
  // stereo.
  Frame f{{0xFF, 0xFB, 0x90, static_cast<uint8_t>(stereo ? 0x00 : 0xC0)}, {}};
  BitWriter w;
  // Stereo spends 9+3+4+4 = 20 bits before the records (32 bytes in all with four records); mono
  // spends 9+5+4 = 18 bits (17 bytes with two).
  w.put(mainDataBegin, 9);
  if (stereo) {
    w.put(privateBits, 3);
    w.put(scfsi[0], 4);
    w.put(scfsi[1], 4);
  } else {
    w.put(privateBits, 5);
    w.put(scfsi[0], 4);
  }
  // Stereo order is granule 0 channel 0, granule 0 channel 1, granule 1 channel 0, granule 1
  // channel 1.
  for (const Record& r : records) writeRecord(&w, r, true);
  f.bytes = w.finish(extra);
  return f;
}

// MPEG-2/2.5 side information (one granule); header bytes 1 and 2 given.
Frame lsfFrame(uint8_t b1, uint8_t b2, bool stereo, int mainDataBegin,
               const std::vector<Record>& records, int extra = 400) {
  // 0x40 is joint stereo with mode extension 0, so the frame has two channels but no intensity
  // coding.
  Frame f{{0xFF, b1, b2, static_cast<uint8_t>(stereo ? 0x40 : 0xC0)}, {}};
  BitWriter w;
  // With no scfsi, stereo takes 8+2+2×63 = 136 bits (17 bytes) and mono 8+1+63 = 72 bits (9
  // bytes).
  w.put(mainDataBegin, 8);
  // Private bits are written as all ones so that any misalignment in skipping them would corrupt
  // the record fields that follow.
  w.put(stereo ? 3 : 1, stereo ? 2 : 1);  // private bits set
  for (const Record& r : records) writeRecord(&w, r, false);
  f.bytes = w.finish(extra);
  return f;
}

// The result is main_data_begin on success and -1 on rejection; g needs one slot per
// granule-channel record in the frame.
int32_t parse(Frame& f, mp3::GranuleInfo* g, mp3::BitReader* reader) {
  mp3::bitReaderInit(reader, f.bytes.data(), static_cast<int32_t>(f.bytes.size()));
  return mp3::readSideInfo(reader, g, f.header);
}

// Byte 1 selects the version (0xFB MPEG-1, 0xF3 MPEG-2, 0xE3 MPEG-2.5) and bits 2–3 of byte 2
// select the sample rate (0x90, 0x94, 0x98). The 11.025 and 12 kHz rates share row 0.
TEST(SideInfo, BandTableRowsForEverySampleRate) {
  struct Case {
    uint8_t b1, b2;
    int row;
  } cases[] = {
      {0xFB, 0x90, 5}, {0xFB, 0x94, 6}, {0xFB, 0x98, 7},  // MPEG-1 44.1, 48, 32 kHz
      {0xF3, 0x90, 2}, {0xF3, 0x94, 3}, {0xF3, 0x98, 4},  // MPEG-2 22.05, 24, 16 kHz
      {0xE3, 0x90, 0}, {0xE3, 0x94, 0}, {0xE3, 0x98, 1},  // MPEG-2.5 11.025, 12, 8 kHz
  };
  for (const Case& c : cases) {
    // Byte 3 is zero because the channel mode does not affect the row.
    uint8_t h[4] = {0xFF, c.b1, c.b2, 0};
    EXPECT_EQ(mp3::bandTableRow(h), c.row) << std::hex << int(c.b1) << " " << int(c.b2);
  }
}

// Every row covers the 576 lines exactly; a mixed row's long part covers the subbands the
// filterbank treats as long (2, or 4 at 8000 Hz) and its short part continues with short band 3.
TEST(SideInfo, BandRowsCoverTheSpectrum) {
  // Width rows are zero-terminated, which is why each loop stops at the first zero entry.
  for (int row = 0; row < 8; ++row) {
    int sum = 0, entries = 0;
    for (const uint8_t* w = mp3::longBandWidths[row]; *w; ++w, ++entries) sum += *w;
    EXPECT_EQ(sum, 576) << row;
    EXPECT_EQ(entries, 22);
    sum = entries = 0;
    for (const uint8_t* w = mp3::shortBandWidths[row]; *w; ++w, ++entries) sum += *w;
    EXPECT_EQ(sum, 576) << row;
    EXPECT_EQ(entries, 39);
    // Mixed rows hold 8 long bands at the MPEG-1 rates (rows 5–7) and 6 otherwise, covering 36
    // lines, or 72 at 8 kHz (row 1).
    const int longBands = row >= 5 ? 8 : 6;
    const int longLines = row == 1 ? 72 : 36;
    sum = entries = 0;
    for (const uint8_t* w = mp3::mixedBandWidths[row]; *w; ++w, ++entries) {
      sum += *w;
      if (entries == longBands - 1) {
        EXPECT_EQ(sum, longLines) << row;
      }
      if (entries >= longBands) {
        // Short rows repeat each band width once per window, so entry 9 begins short band 3, and
        // the 30 mixed short entries equal 39 − 9.
        EXPECT_EQ(*w, mp3::shortBandWidths[row][entries - longBands + 9]);
      }
    }
    EXPECT_EQ(sum, 576) << row;
    EXPECT_EQ(entries, longBands + 30) << row;
  }
  // The MPEG-2.5 rows.
  const uint8_t long8k[] = {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32,
                            40, 48, 56, 64, 76, 90, 2,  2,  2,  2,  2};
  // These arrays give one width per band; the 39-entry rows repeat each of them three times, hence
  // the i / 3 index.
  const uint8_t short8k[] = {8, 8, 8, 12, 16, 20, 24, 28, 36, 2, 2, 2, 26};
  const uint8_t short11k[] = {4, 4, 4, 6, 8, 10, 12, 14, 18, 24, 30, 40, 18};
  for (int i = 0; i < 22; ++i) EXPECT_EQ(mp3::longBandWidths[1][i], long8k[i]);
  // Rows 0 and 2 share their long widths and differ only in the short row.
  for (int i = 0; i < 22; ++i) EXPECT_EQ(mp3::longBandWidths[0][i], mp3::longBandWidths[2][i]);
  for (int i = 0; i < 39; ++i) {
    EXPECT_EQ(mp3::shortBandWidths[1][i], short8k[i / 3]);
    EXPECT_EQ(mp3::shortBandWidths[0][i], short11k[i / 3]);
  }
}

TEST(SideInfo, Mpeg1StereoFieldsAndScaleFactorReuse) {
  Record r;
  r.part23 = 1234;
  r.bigValues = 288;
  r.globalGain = 201;
  r.compress = 11;
  r.tables[0] = 7;
  r.tables[1] = 24;
  r.tables[2] = 13;
  r.region0 = 9;
  r.region1 = 6;
  r.preflag = 1;
  r.scale = 1;
  r.count1 = 1;
  // The four copies fill both channels of both granules.
  std::vector<Record> records(4, r);
  const int scfsi[2] = {0xA, 0x5};
  for (int privateBits : {0, 7}) {  // private bits change nothing
    Frame f = mpeg1Frame(true, 300, privateBits, scfsi, records);
    mp3::GranuleInfo g[4];
    mp3::BitReader reader;
    ASSERT_EQ(parse(f, g, &reader), 300);
    // 20 header bits plus 4 × 59 record bits make 256 bits.
    EXPECT_EQ(reader.bitPos, 32 * 8);  // 32 bytes of side information
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(g[i].part23Length, 1234);
      EXPECT_EQ(g[i].bigValues, 288);
      EXPECT_EQ(g[i].globalGain, 201);
      EXPECT_EQ(g[i].scalefacCompress, 11);
      EXPECT_EQ(g[i].blockType, 0);
      EXPECT_EQ(g[i].mixedBlock, 0);
      EXPECT_EQ(g[i].bandWidths, mp3::longBandWidths[5]);
      EXPECT_EQ(g[i].longBands, 22);
      EXPECT_EQ(g[i].shortEntries, 0);
      EXPECT_EQ(g[i].tableSelect[0], 7);
      EXPECT_EQ(g[i].tableSelect[1], 24);
      EXPECT_EQ(g[i].tableSelect[2], 13);
      EXPECT_EQ(g[i].regionCount[0], 9);
      EXPECT_EQ(g[i].regionCount[1], 6);
      // The third region count is never transmitted and reads back as 255.
      EXPECT_EQ(g[i].regionCount[2], 255);
      EXPECT_EQ(g[i].preflag, 1);
      EXPECT_EQ(g[i].scalefacScale, 1);
      EXPECT_EQ(g[i].count1Table, 1);
    }
    // Reuse bits belong to granule 1 only: granule 0 records read 0, g[2] takes channel 0's 0xA
    // and g[3] channel 1's 0x5.
    EXPECT_EQ(g[0].scfsiFlags, 0);
    EXPECT_EQ(g[1].scfsiFlags, 0);
    EXPECT_EQ(g[2].scfsiFlags, 0xA);
    EXPECT_EQ(g[3].scfsiFlags, 0x5);
  }
  // A short block in granule 1 of channel 0 voids that channel's reuse bits, in granule 0 of
  // channel 1 that channel's.
  records[2].windowSwitching = 1;
  records[2].blockType = 2;
  records[1].windowSwitching = 1;
  records[1].blockType = 2;
  records[1].mixed = 1;
  Frame f = mpeg1Frame(true, 300, 0, scfsi, records);
  mp3::GranuleInfo g[4];
  mp3::BitReader reader;
  ASSERT_EQ(parse(f, g, &reader), 300);
  // Both channels lose their reuse bits, even though one short block is in granule 1 and the other
  // in granule 0.
  EXPECT_EQ(g[2].scfsiFlags, 0);
  EXPECT_EQ(g[3].scfsiFlags, 0);
}

TEST(SideInfo, Mpeg1MonoReadsNineBitsBeforeTheRecords) {
  Record r;
  const int scfsi[2] = {0x8, 0};
  // main_data_begin 511 and private bits 31 are all-ones values of their 9- and 5-bit fields, so a
  // wrong width would shift every record after them.
  Frame f = mpeg1Frame(false, 511, 31, scfsi, {r, r});
  mp3::GranuleInfo g[2];
  mp3::BitReader reader;
  ASSERT_EQ(parse(f, g, &reader), 511);
  // 18 header bits plus 2 × 59 make 136 bits.
  EXPECT_EQ(reader.bitPos, 17 * 8);
  EXPECT_EQ(g[0].scfsiFlags, 0);
  EXPECT_EQ(g[1].scfsiFlags, 0x8);
  EXPECT_EQ(g[1].part23Length, 100);
}

// Block types 1 and 3 keep the long row whatever the mixed flag says; only type 2 selects the
// short or mixed row. A pure short block gets an implied region-0 count of 8 and every other case
// 7.
TEST(SideInfo, WindowSwitchingRows) {
  struct Case {
    int blockType, mixed;
    const uint8_t* row;
    int longBands, shortEntries, region0;
  } cases[] = {
      {1, 0, mp3::longBandWidths[5], 22, 0, 7},
      {3, 1, mp3::longBandWidths[5], 22, 0, 7},
      {2, 0, mp3::shortBandWidths[5], 0, 39, 8},
      {2, 1, mp3::mixedBandWidths[5], 8, 30, 7},
  };
  for (const Case& c : cases) {
    Record r;
    r.windowSwitching = 1;
    r.blockType = c.blockType;
    r.mixed = c.mixed;
    r.tables[0] = 15;
    r.tables[1] = 31;
    r.subblock[0] = 1;
    r.subblock[1] = 5;
    r.subblock[2] = 7;
    const int scfsi[2] = {0, 0};
    // The third table select is never written under window switching and must read back as 0.
    Frame f = mpeg1Frame(false, 0, 0, scfsi, {r, r});
    mp3::GranuleInfo g[2];
    mp3::BitReader reader;
    ASSERT_EQ(parse(f, g, &reader), 0);
    EXPECT_EQ(g[0].blockType, c.blockType);
    EXPECT_EQ(g[0].mixedBlock, c.mixed);
    EXPECT_EQ(g[0].bandWidths, c.row);
    EXPECT_EQ(g[0].longBands, c.longBands);
    EXPECT_EQ(g[0].shortEntries, c.shortEntries);
    EXPECT_EQ(g[0].regionCount[0], c.region0);
    EXPECT_EQ(g[0].regionCount[1], 255);
    EXPECT_EQ(g[0].tableSelect[0], 15);
    EXPECT_EQ(g[0].tableSelect[1], 31);
    EXPECT_EQ(g[0].tableSelect[2], 0);
    EXPECT_EQ(g[0].subblockGain[0], 1);
    EXPECT_EQ(g[0].subblockGain[1], 5);
    EXPECT_EQ(g[0].subblockGain[2], 7);
  }
  // Region 0 of a short block spans 9 entries: 36 lines at 44.1 kHz.
  int lines = 0;
  for (int k = 0; k <= 8; ++k) lines += mp3::shortBandWidths[5][k];
  EXPECT_EQ(lines, 36);
}

TEST(SideInfo, LowerSampleRateFieldsAndRows) {
  Record r;
  r.compress = 499;
  Record mixed;
  mixed.windowSwitching = 1;
  mixed.blockType = 2;
  mixed.mixed = 1;
  mixed.compress = 500;
  // MPEG-2 22.05 kHz stereo: main_data_begin is 8 bits, two private bits follow.
  Frame f = lsfFrame(0xF3, 0x90, true, 255, {r, mixed});
  mp3::GranuleInfo g[2];
  mp3::BitReader reader;
  ASSERT_EQ(parse(f, g, &reader), 255);
  // 8 + 2 + 2 × 63 = 136 bits.
  EXPECT_EQ(reader.bitPos, 17 * 8);
  EXPECT_EQ(g[0].scalefacCompress, 499);
  EXPECT_EQ(g[0].preflag, 0);
  // Compress 500 sets preflag while 499 leaves it clear.
  EXPECT_EQ(g[1].preflag, 1);
  EXPECT_EQ(g[1].bandWidths, mp3::mixedBandWidths[2]);
  EXPECT_EQ(g[1].longBands, 6);
  EXPECT_EQ(g[1].shortEntries, 30);
  EXPECT_EQ(g[0].scfsiFlags, 0);
  // MPEG-2.5 12 kHz mono uses the row of 11.025 kHz; 8 kHz its own.
  Frame f12 = lsfFrame(0xE3, 0x94, false, 17, {mixed});
  ASSERT_EQ(parse(f12, g, &reader), 17);
  // 8 + 1 + 63 = 72 bits.
  EXPECT_EQ(reader.bitPos, 9 * 8);
  EXPECT_EQ(g[0].bandWidths, mp3::mixedBandWidths[0]);
  Frame f8 = lsfFrame(0xE3, 0x98, false, 0, {r});
  ASSERT_EQ(parse(f8, g, &reader), 0);
  EXPECT_EQ(g[0].bandWidths, mp3::longBandWidths[1]);
}

// big_values above 288 and a window-switching record with block type 0 are both refused, in either
// version.
TEST(SideInfo, Rejections) {
  const int scfsi[2] = {0, 0};
  Record ok;
  Record tooBig = ok;
  tooBig.bigValues = 289;
  Record reserved = ok;
  reserved.windowSwitching = 1;
  reserved.blockType = 0;
  mp3::GranuleInfo g[4];
  mp3::BitReader reader;
  Frame a = mpeg1Frame(true, 0, 0, scfsi, {ok, tooBig, ok, ok});
  EXPECT_EQ(parse(a, g, &reader), -1);
  // Reading stops after 20 header bits, one full 59-bit record, and the second record's 12-bit
  // part23 and 9-bit big_values.
  EXPECT_EQ(reader.bitPos, 20 + 59 + 12 + 9);  // stops right after the bad field
  Frame b = mpeg1Frame(true, 0, 0, scfsi, {ok, ok, reserved, ok});
  EXPECT_EQ(parse(b, g, &reader), -1);
  Frame c = lsfFrame(0xF3, 0x90, false, 0, {reserved});
  EXPECT_EQ(parse(c, g, &reader), -1);
}

// The granules' data must fit in main_data_begin carried bytes plus the rest of the frame.
TEST(SideInfo, MainDataMustFit) {
  const int scfsi[2] = {0, 0};
  for (int extraBit : {0, 1}) {
    Record r;
    // Mono MPEG-1: 17 bytes of side information, 40 bytes after it, main_data_begin 10:
    // 50 bytes = 400 bits for two granules.
    r.part23 = 200;
    Record last = r;
    last.part23 = 200 + extraBit;
    Frame f = mpeg1Frame(false, 10, 0, scfsi, {r, last}, 40);
    // 17 bytes of side information plus 40 extra bytes.
    ASSERT_EQ(f.bytes.size(), 57u);
    mp3::GranuleInfo g[2];
    mp3::BitReader reader;
    EXPECT_EQ(parse(f, g, &reader), extraBit ? -1 : 10);
  }
}

// Side information longer than the frame reads zeros and leaves the reader past its end.
TEST(SideInfo, ShortFrameOverrunsTheReader) {
  const int scfsi[2] = {0, 0};
  Record r;
  Frame f = mpeg1Frame(true, 0, 0, scfsi, {r, r, r, r}, 0);
  // 20 bytes are 160 bits, short of the 256 bits the stereo side information needs.
  f.bytes.resize(20);
  mp3::GranuleInfo g[4];
  mp3::BitReader reader;
  // The return value is not checked; the test only asserts that reading ran past the end of the
  // buffer.
  parse(f, g, &reader);
  EXPECT_GT(reader.bitPos, reader.bitCount);
}

}  // namespace
