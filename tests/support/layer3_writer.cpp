// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/layer3_writer.h"

#include <algorithm>
#include <map>
#include <stdexcept>

#include "tests/support/iso_tables.h"

namespace testsupport {

namespace {

// Every rejection of content the writer cannot code passes through here as std::invalid_argument
// with this prefix, which keeps it apart from the std::runtime_error thrown for a malformed table
// file.
void require(bool condition, const char* what) {
  if (!condition) throw std::invalid_argument(std::string("Layer III writer: ") + what);
}

bool isMpeg1(const FrameHeader& h) { return h.version == kMpeg1; }

// ---- Huffman codes ---------------------------------------------------------------------------

struct Code {
  int length = 0;
  uint32_t bits = 0;
};

// Codeword lookup filled once from the table files; any entry the files do not list keeps length
// 0, and putCode refuses to write it.
struct HuffmanCodes {
  // Pair codes by the file's table number (1..24) and x, y (0..15).
  std::array<std::array<std::array<Code, 16>, 16>, 25> pairs{};
  // Indexed directly by the file's table number, so index 0 stays unused; layer3TableMax reads it
  // through codeTable, so tables 17..23 and 25..31 never read their own empty slots.
  std::array<int, 25> largest{};  // largest x or y of each file table
  Code quads[2][16];           // table A, B by flags v w x y (bit 3 = v)
};

const HuffmanCodes& huffmanCodes() {
  // The lambda runs once, on the first call, as a function-local static; a range error in a table
  // file throws from that first call.
  static const HuffmanCodes codes = [] {
    HuffmanCodes c;
    for (const HuffmanCodeword& w : huffmanPairCodewords()) {
      if (w.table < 1 || w.table > 24 || w.values[0] > 15 || w.values[1] > 15) {
        throw std::runtime_error("huffman_pairs.txt: table or value out of range");
      }
      c.pairs[static_cast<size_t>(w.table)][static_cast<size_t>(w.values[0])]
             [static_cast<size_t>(w.values[1])] = Code{w.length, w.bits};
      int& top = c.largest[static_cast<size_t>(w.table)];
      // A largest value of 15 marks a table whose larger magnitudes escape through linbits, which
      // is how layer3TableMax reads this field.
      top = std::max(top, std::max(w.values[0], w.values[1]));
    }
    for (const HuffmanCodeword& w : huffmanQuadCodewords()) {
      // The quadruple values are 0/1 flags packed with v highest: (v, w, x, y) = (1, 0, 1, 1)
      // gives 8 + 2 + 1 = 11.
      int flags = w.values[0] << 3 | w.values[1] << 2 | w.values[2] << 1 | w.values[3];
      c.quads[w.table][flags] = Code{w.length, w.bits};
    }
    return c;
  }();
  return codes;
}

// Tables 16..23 use table 16's codes, 24..31 table 24's (ISO/IEC 11172-3 Table B.7).
int codeTable(int table) { return table >= 24 ? 24 : table >= 16 ? 16 : table; }

void putCode(BitWriter* w, const Code& code) {
  // A zero length means the table files list no codeword for these values, e.g. a pair beyond what
  // a table codes.
  require(code.length > 0, "value pair without a codeword");
  putBits(w, code.bits, code.length);
}

// ---- Band tables -----------------------------------------------------------------------------

// The MPEG-2.5 rows used by every decoder that plays those rates: 11025 and 12000 Hz as
// 16000 Hz; 8000 Hz with long and short bands twice as wide up to the end of its range.
const int k8000Long[22] = {12, 12, 12, 12, 12, 12, 16, 20, 24, 28, 32,
                           40, 48, 56, 64, 76, 90, 2,  2,  2,  2,  2};
// The long row sums to 576 (six bands of 12 give 72, then 16 ... 90 give 566, then five bands of
// 2); the short row sums to 192, i.e. 576 over three windows, as layer3Layout's 576 check needs.
const int k8000Short[13] = {8, 8, 8, 12, 16, 20, 24, 28, 36, 2, 2, 2, 26};

// Only this MPEG-2.5 rate index takes the 8000 Hz rows above; the other MPEG-2.5 rates read the
// 16000 Hz rows of the table file.
bool is8000(const FrameHeader& h) { return h.version == kMpeg25 && h.sampleRateIndex == 2; }

// MPEG-1 slen1 and slen2 by scalefac_compress (ISO/IEC 11172-3 2.4.2.7).
const int kSlen1[16] = {0, 0, 0, 0, 3, 1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4};
// Both tables are indexed by scalefac_compress: for example 11 gives slen1 = 3 and slen2 = 1.
const int kSlen2[16] = {0, 1, 2, 3, 0, 1, 2, 3, 1, 2, 3, 1, 2, 3, 2, 3};

// nr_of_sfb of ISO/IEC 13818-3 2.4.3.2 by row (three ordinary, three intensity right channel)
// and block kind (long, short, mixed).
const int kNrOfSfb[6][3][4] = {
    {{6, 5, 5, 5}, {9, 9, 9, 9}, {6, 9, 9, 9}},
    {{6, 5, 7, 3}, {9, 9, 12, 6}, {6, 9, 12, 6}},
    {{11, 10, 0, 0}, {18, 18, 0, 0}, {15, 18, 0, 0}},
    {{7, 7, 7, 0}, {12, 12, 12, 0}, {6, 15, 12, 0}},
    {{6, 6, 6, 3}, {12, 9, 9, 6}, {6, 12, 9, 6}},
    {{8, 8, 5, 0}, {15, 12, 9, 0}, {6, 18, 9, 0}},
};

}  // namespace

namespace {

// The rows of scalefactor_bands.txt by sample rate, read once.
const std::vector<int>& bandRow(int rate, bool shortBlocks) {
  // One cache per block kind, keyed by sample rate; operator[] inserts an empty row on first use,
  // which the next line fills from the table file.
  static std::map<int, std::vector<int>> rows[2];
  std::vector<int>& row = rows[shortBlocks ? 1 : 0][rate];
  if (row.empty()) row = scalefactorBandWidths(rate, shortBlocks);
  // std::map keeps references to its elements valid across later insertions, so the returned
  // reference stays good.
  return row;
}

}  // namespace

// A row shorter than 22 leaves trailing zeros, which layer3Layout's 576-line check then rejects.
std::array<int, 22> layer3LongWidths(const FrameHeader& h) {
  std::array<int, 22> out{};
  if (is8000(h)) {
    std::copy(k8000Long, k8000Long + 22, out.begin());
    return out;
  }
  // MPEG-1 and MPEG-2 look up their own rate; every MPEG-2.5 rate but 8000 Hz reuses the 16000 Hz
  // row.
  const std::vector<int>& w = bandRow(h.version == kMpeg25 ? 16000 : headerHz(h), false);
  std::copy(w.begin(), w.end(), out.begin());
  return out;
}

std::array<int, 13> layer3ShortWidths(const FrameHeader& h) {
  std::array<int, 13> out{};
  if (is8000(h)) {
    std::copy(k8000Short, k8000Short + 13, out.begin());
    return out;
  }
  const std::vector<int>& w = bandRow(h.version == kMpeg25 ? 16000 : headerHz(h), true);
  std::copy(w.begin(), w.end(), out.begin());
  return out;
}

int layer3MixedLongSubbands(const FrameHeader& h) { return is8000(h) ? 4 : 2; }

Layer3Layout layer3Layout(const FrameHeader& h, int blockType, bool mixed) {
  Layer3Layout l;
  const std::array<int, 22> longW = layer3LongWidths(h);
  const std::array<int, 13> shortW = layer3ShortWidths(h);
  int n = 0;
  int firstShort = 0;
  if (blockType != 2) {
    for (int b = 0; b < 22; ++b) l.width[n++] = longW[b];
    l.longBands = 22;
    // The 22nd long band carries no scale factor.
    l.scalefactors = 21;
  } else {
    l.shortBlocks = true;
    if (mixed) {
      // Long bands up to line 36 (72 at 8000 Hz), then the short bands from band 3.
      l.longBands = isMpeg1(h) ? 8 : 6;
      for (int b = 0; b < l.longBands; ++b) l.width[n++] = longW[b];
      firstShort = 3;
    }
    for (int b = firstShort; b < 13; ++b) {
      for (int w = 0; w < 3; ++w) l.width[n++] = shortW[b];
    }
    // The last short band's three window entries carry no scale factor: a pure short block has 39
    // − 3 = 36, an MPEG-1 mixed block 38 − 3 = 35.
    l.scalefactors = n - 3;
  }
  l.entries = n;
  // start[0] is 0 from the default initialiser, so start[k + 1] is the first line after entry k.
  for (int k = 0; k < n; ++k) l.start[k + 1] = l.start[k] + l.width[k];
  require(l.start[n] == 576, "band layout does not cover 576 lines");
  return l;
}

int layer3Linbits(int table) {
  static const int kLinbits[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                   1, 2, 3, 4, 6, 8, 10, 13, 4, 5, 6, 7, 8, 9, 11, 13};
  // Masking with 31 keeps any argument inside the 32-entry table.
  return kLinbits[table & 31];
}

bool layer3TableUsable(int table) { return table >= 0 && table < 32 && table != 4 && table != 14; }

int layer3TableMax(int table) {
  static const std::array<int, 32> largest = [] {
    std::array<int, 32> out{};
    for (int t = 1; t < 32; ++t) {
      if (!layer3TableUsable(t)) continue;
      const int top = huffmanCodes().largest[static_cast<size_t>(codeTable(t))];
      // A file table whose largest value is 15 extends through linbits: table 17 uses table 16's
      // codes (largest 15) with 2 linbits, giving 15 + 3 = 18. Table 0 stays 0 because the loop
      // starts at 1.
      out[static_cast<size_t>(t)] = top + (top == 15 ? (1 << layer3Linbits(t)) - 1 : 0);
    }
    return out;
  }();
  return table >= 0 && table < 32 ? largest[static_cast<size_t>(table)] : 0;
}

int layer3Granules(const FrameHeader& h) { return isMpeg1(h) ? 2 : 1; }

int layer3SideInfoBytes(const FrameHeader& h) {
  const bool mono = h.mode == kSingleChannel;
  // MPEG-1 gives 17 or 32 bytes, MPEG-2/2.5 gives 9 or 17; frameHead checks the written side
  // information against this.
  if (isMpeg1(h)) return mono ? 17 : 32;
  return mono ? 9 : 17;
}

// The result can be negative for a very short frame; appendLayer3Frame rejects that case before it
// writes anything.
int layer3SlotBytes(const Layer3Frame& f) {
  return frameByteCount(f.header, f.freeFormatBytes) - 4 - (f.header.crc ? 2 : 0) -
         layer3SideInfoBytes(f.header);
}

bool layer3IntensityRight(const Layer3Frame& f, int ch) {
  // Intensity stereo is bit 0 of mode_extension in joint stereo, and only channel 1 takes the
  // intensity-right coding.
  return ch == 1 && f.header.mode == kJointStereo && (f.header.modeExtension & 1) != 0;
}

Layer3ScalefactorPlan layer3ScalefactorPlan(const Layer3Frame& f, int gr, int ch) {
  const Layer3Channel& c = f.granule[gr][ch];
  Layer3ScalefactorPlan p;
  // 0 = long (block types 0, 1, 3), 1 = pure short, 2 = mixed; this indexes both count tables.
  const int kind = c.blockType != 2 ? 0 : c.mixed ? 2 : 1;
  if (isMpeg1(f.header)) {
    require(c.scalefacCompress >= 0 && c.scalefacCompress < 16, "scalefac_compress");
    const int s1 = kSlen1[c.scalefacCompress], s2 = kSlen2[c.scalefacCompress];
    // Per-kind partition sizes in scale-factor entries: long 6+5+5+5 = 21, short 4 × 9 = 36, mixed
    // 8+9+6+12 = 35. The first two partitions use slen1 and the others slen2.
    static const int kCounts[3][4] = {{6, 5, 5, 5}, {9, 9, 9, 9}, {8, 9, 6, 12}};
    for (int i = 0; i < 4; ++i) {
      p.length[i] = i < 2 ? s1 : s2;
      p.count[i] = kCounts[kind][i];
    }
    p.preflag = c.preflag;
    return p;
  }
  require(c.scalefacCompress >= 0 && c.scalefacCompress < 512, "scalefac_compress");
  int row;
  int v = c.scalefacCompress;
  // Bit 0 is intensity_scale and the halved rest picks rows 3..5. Example: 103 gives scale 1 and v
  // = 51 = 1·36 + 2·6 + 3, so row 3 with lengths 1, 2, 3.
  if (layer3IntensityRight(f, ch)) {
    p.intensityScale = v & 1;
    v >>= 1;
    if (v < 180) {
      row = 3;
      p.length[0] = v / 36;
      p.length[1] = (v % 36) / 6;
      p.length[2] = v % 6;
    } else if (v < 244) {
      row = 4;
      v -= 180;
      p.length[0] = v >> 4;
      p.length[1] = (v >> 2) & 3;
      p.length[2] = v & 3;
    } else {
      row = 5;
      v -= 244;
      p.length[0] = v / 3;
      p.length[1] = v % 3;
    }
  } else if (v < 400) {
    row = 0;
    p.length[0] = (v >> 4) / 5;
    p.length[1] = (v >> 4) % 5;
    p.length[2] = (v & 15) >> 2;
    p.length[3] = v & 3;
  } else if (v < 500) {
    row = 1;
    v -= 400;
    p.length[0] = (v >> 2) / 5;
    p.length[1] = (v >> 2) % 5;
    p.length[2] = v & 3;
  } else {
    row = 2;
    v -= 500;
    p.length[0] = v / 3;
    p.length[1] = v % 3;
    p.preflag = true;
  }
  // Rows with three partitions keep length[3] at 0, and a count of 0 ends putScalefactors' loop.
  for (int i = 0; i < 4; ++i) p.count[i] = kNrOfSfb[row][kind][i];
  return p;
}

// The inverse of layer3ScalefactorPlan's decoding; here row 0..2 names the intensity table's own
// rows, which the plan numbers 3..5. Example: intensity right, row 1, lengths 2, 1, 3 gives v =
// 180 + 32 + 4 + 3 = 219 and a result of 438 + intensityScale.
int layer3Mpeg2Compress(bool intensityRight, int row, const int length[4], int intensityScale) {
  // The bounds are exclusive, so a bound of 1 forces that length to 0.
  auto within = [&](int a, int b, int c, int d) {
    require(length[0] >= 0 && length[0] < a && length[1] >= 0 && length[1] < b &&
                length[2] >= 0 && length[2] < c && length[3] >= 0 && length[3] < d,
            "scale-factor lengths outside the row");
  };
  if (intensityRight) {
    int v;
    if (row == 0) {
      within(5, 6, 6, 1);
      v = length[0] * 36 + length[1] * 6 + length[2];
    } else if (row == 1) {
      within(4, 4, 4, 1);
      v = 180 + (length[0] << 4) + (length[1] << 2) + length[2];
    } else {
      within(4, 3, 1, 1);
      v = 244 + length[0] * 3 + length[1];
    }
    return 2 * v + (intensityScale & 1);
  }
  if (row == 0) {
    within(5, 5, 4, 4);
    return ((length[0] * 5 + length[1]) << 4) + (length[2] << 2) + length[3];
  }
  if (row == 1) {
    within(5, 5, 4, 1);
    return 400 + ((length[0] * 5 + length[1]) << 2) + length[2];
  }
  within(4, 3, 1, 1);
  return 500 + length[0] * 3 + length[1];
}

void layer3RegionStarts(const FrameHeader& header, const Layer3Channel& c, int* region1,
                        int* region2) {
  if (c.blockType == 0) {
    const Layer3Layout longLayout = layer3Layout(header, 0, false);
    *region1 = longLayout.start[std::min(c.region0Count + 1, 22)];
    *region2 = longLayout.start[std::min(c.region0Count + c.region1Count + 2, 22)];
  } else {
    // With window switching, region 1 begins at entry 9 for a pure short block (bands 0..2 in
    // three windows) and at entry 8 otherwise.
    const Layer3Layout layout = layer3Layout(header, c.blockType, c.mixed);
    *region1 = layout.start[layout.shortBlocks && layout.longBands == 0 ? 9 : 8];
    *region2 = 576;
  }
}

int layer3Count1CodeLength(bool tableB, int flags) {
  // Masking keeps the flags within the 16 entries of each table.
  return huffmanCodes().quads[tableB ? 1 : 0][flags & 15].length;
}

namespace {

struct Regions {
  int bigValues;  // pairs
  int quads;      // count1 quadruples the values need, zero quadruples added
  int region1;    // first line of region 1
  int region2;    // first line of region 2
};

Regions regionsOf(const Layer3Frame& f, const Layer3Channel& c) {
  Regions r{};
  int lastBig = -1, lastNonzero = -1;
  for (int i = 0; i < 576; ++i) {
    if (c.values[i] != 0) lastNonzero = i;
    if (c.values[i] > 1 || c.values[i] < -1) lastBig = i;
  }
  r.bigValues = c.bigValues >= 0 ? c.bigValues : (lastBig + 2) / 2;
  require(r.bigValues <= 288, "big_values above 288");
  // An explicit bigValues must still cover every magnitude above 1.
  require(2 * r.bigValues > lastBig, "a magnitude above 1 outside the big values");
  const int count1Start = 2 * r.bigValues;
  r.quads = lastNonzero >= count1Start ? (lastNonzero - count1Start + 4) / 4 : 0;
  r.quads += c.zeroQuads;
  require(count1Start + 4 * r.quads <= 576, "count1 region beyond 576 lines");
  layer3RegionStarts(f.header, c, &r.region1, &r.region2);
  return r;
}

// For example, −20 in a table with 4 linbits is sent with the codeword of 15, then 5 in 4 bits,
// then sign bit 1; the escape bits are written only when the table has linbits.
void putValueTail(BitWriter* w, int value, int linbits) {
  int magnitude = value < 0 ? -value : value;
  if (linbits > 0 && magnitude >= 15) putBits(w, static_cast<uint32_t>(magnitude - 15), linbits);
  if (magnitude != 0) putBits(w, value < 0 ? 1 : 0, 1);
}

void putHuffman(BitWriter* w, const Layer3Frame& f, const Layer3Channel& c) {
  const Regions r = regionsOf(f, c);
  const HuffmanCodes& codes = huffmanCodes();
  for (int pair = 0; pair < r.bigValues; ++pair) {
    const int line = 2 * pair;
    // A pair belongs to the region that holds its first line.
    const int region = line < r.region1 ? 0 : line < r.region2 ? 1 : 2;
    const int table = c.tableSelect[region];
    require(layer3TableUsable(table), "table 4 or 14");
    const int x = c.values[line], y = c.values[line + 1];
    const int ax = x < 0 ? -x : x, ay = y < 0 ? -y : y;
    // Table 0 sends no bits, so its pairs must be zero.
    if (table == 0) {
      require(x == 0 && y == 0, "non-zero value in a region coded with table 0");
      continue;
    }
    require(ax <= layer3TableMax(table) && ay <= layer3TableMax(table), "value beyond its table");
    const int linbits = layer3Linbits(table);
    // Magnitudes above 15 use the codeword of 15 and carry the rest in linbits.
    putCode(w, codes.pairs[static_cast<size_t>(codeTable(table))][static_cast<size_t>(std::min(ax, 15))]
                          [static_cast<size_t>(std::min(ay, 15))]);
    putValueTail(w, x, linbits);
    putValueTail(w, y, linbits);
  }
  const int count1Start = 2 * r.bigValues;
  for (int q = 0; q < r.quads; ++q) {
    const int* v = &c.values[count1Start + 4 * q];
    int flags = 0;
    for (int k = 0; k < 4; ++k) {
      require(v[k] >= -1 && v[k] <= 1, "count1 magnitude above 1");
      flags = flags << 1 | (v[k] != 0 ? 1 : 0);
    }
    putCode(w, codes.quads[c.count1TableB ? 1 : 0][flags]);
    for (int k = 0; k < 4; ++k) {
      // Sign bits follow the codeword in v w x y order, for non-zero values only.
      if (v[k] != 0) putBits(w, v[k] < 0 ? 1 : 0, 1);
    }
  }
  // The lines after the count1 region are the implied zero region, so they must be zero.
  for (int i = count1Start + 4 * r.quads; i < 576; ++i) {
    require(c.values[i] == 0, "value beyond the count1 region");
  }
  if (c.cutQuadBits > 0) {
    const Code& code = codes.quads[c.count1TableB ? 1 : 0][c.cutQuad & 15];
    require(c.cutQuadBits < code.length, "cut longer than its codeword");
    require(count1Start + 4 * r.quads < 576, "cut codeword beyond the last line");
    // The shift keeps the codeword's leading bits: a 6-bit codeword cut at 2 sends its top 2 bits.
    putBits(w, code.bits >> (code.length - c.cutQuadBits), c.cutQuadBits);
  }
}

void putScalefactors(BitWriter* w, const Layer3Frame& f, int gr, int ch) {
  const Layer3Channel& c = f.granule[gr][ch];
  const Layer3ScalefactorPlan p = layer3ScalefactorPlan(f, gr, ch);
  // scfsi applies only to MPEG-1's second granule; group i's reuse flag is bit 3 − i, which is
  // tested as 8 >> i.
  const int reuse = isMpeg1(f.header) && gr == 1 ? f.scfsi[ch] : 0;
  if (reuse != 0) {
    require(c.blockType != 2 && f.granule[0][ch].blockType != 2,
            "scale-factor reuse with short blocks");
  }
  int k = 0;
  for (int i = 0; i < 4 && p.count[i] != 0; ++i) {
    for (int j = 0; j < p.count[i]; ++j, ++k) {
      const int value = c.scalefactors[k];
      // A reused group is not sent again, so granule 1's value must equal granule 0's.
      if (reuse & (8 >> i)) {
        require(value == f.granule[0][ch].scalefactors[k], "reused scale factor differs");
        continue;
      }
      // A length of 0 allows only the value 0 and writes no bits.
      require(value >= 0 && value < (1 << p.length[i]), "scale factor beyond its length");
      putBits(w, static_cast<uint32_t>(value), p.length[i]);
    }
  }
}

}  // namespace

BitWriter layer3ChannelBits(const Layer3Frame& f, int gr, int ch) {
  const Layer3Channel& c = f.granule[gr][ch];
  require(c.blockType >= 0 && c.blockType <= 3, "block type");
  require(!c.mixed || c.blockType == 2, "mixed flag without short blocks");
  require(c.globalGain >= 0 && c.globalGain <= 255, "global gain");
  BitWriter w;
  putScalefactors(&w, f, gr, ch);
  putHuffman(&w, f, c);
  // part2_3_length has 12 bits in the side information.
  require(w.bitCount < 4096, "part2_3_length above 4095");
  return w;
}

// Counts the same bits as layer3ChannelBits but skips its checks of block type, gain and the 4095
// limit.
int layer3Part23Bits(const Layer3Frame& f, int gr, int ch) {
  BitWriter w;
  putScalefactors(&w, f, gr, ch);
  putHuffman(&w, f, f.granule[gr][ch]);
  return static_cast<int>(w.bitCount);
}

namespace {

// Side information after the header (and CRC word), for the given part2_3 lengths.
void putSideInfo(BitWriter* w, const Layer3Frame& f, int mainDataBegin, const int part23[2][2]) {
  const FrameHeader& h = f.header;
  const int channels = headerChannelCount(h);
  const bool mpeg1 = isMpeg1(h);
  if (mpeg1) {
    // main_data_begin is 9 bits in MPEG-1 and 8 bits in MPEG-2/2.5.
    require(mainDataBegin >= 0 && mainDataBegin < 512, "main_data_begin");
    putBits(w, static_cast<uint32_t>(mainDataBegin), 9);
    // Private bits fill the side information to its fixed size: 5 or 3 bits in MPEG-1, one per
    // channel otherwise.
    putBits(w, static_cast<uint32_t>(f.privateBits), channels == 1 ? 5 : 3);
    for (int c = 0; c < channels; ++c) putBits(w, static_cast<uint32_t>(f.scfsi[c]), 4);
  } else {
    require(mainDataBegin >= 0 && mainDataBegin < 256, "main_data_begin");
    putBits(w, static_cast<uint32_t>(mainDataBegin), 8);
    putBits(w, static_cast<uint32_t>(f.privateBits), channels);
  }
  for (int gr = 0; gr < layer3Granules(h); ++gr) {
    for (int ch = 0; ch < channels; ++ch) {
      const Layer3Channel& c = f.granule[gr][ch];
      // Recomputed, so big_values matches what putHuffman coded from the same channel.
      const Regions r = regionsOf(f, c);
      // part23 holds the counts that mainDataOf produced, so the main data must be built before
      // the side information.
      putBits(w, static_cast<uint32_t>(part23[gr][ch]), 12);
      putBits(w, static_cast<uint32_t>(r.bigValues), 9);
      putBits(w, static_cast<uint32_t>(c.globalGain), 8);
      putBits(w, static_cast<uint32_t>(c.scalefacCompress), mpeg1 ? 4 : 9);
      // A non-zero block type sets the window-switching flag.
      if (c.blockType != 0) {
        putBits(w, 1, 1);
        putBits(w, static_cast<uint32_t>(c.blockType), 2);
        putBits(w, c.mixed ? 1 : 0, 1);
        // With window switching only two table selects are sent, because region 2 does not exist.
        for (int i = 0; i < 2; ++i) putBits(w, static_cast<uint32_t>(c.tableSelect[i]), 5);
        for (int i = 0; i < 3; ++i) {
          require(c.subblockGain[i] >= 0 && c.subblockGain[i] < 8, "subblock gain");
          putBits(w, static_cast<uint32_t>(c.subblockGain[i]), 3);
        }
      } else {
        putBits(w, 0, 1);
        for (int i = 0; i < 3; ++i) putBits(w, static_cast<uint32_t>(c.tableSelect[i]), 5);
        require(c.region0Count >= 0 && c.region0Count < 16 && c.region1Count >= 0 &&
                    c.region1Count < 8,
                "region counts");
        putBits(w, static_cast<uint32_t>(c.region0Count), 4);
        putBits(w, static_cast<uint32_t>(c.region1Count), 3);
      }
      if (mpeg1) putBits(w, c.preflag ? 1 : 0, 1);
      putBits(w, c.scalefacScale ? 1 : 0, 1);
      putBits(w, c.count1TableB ? 1 : 0, 1);
    }
  }
}

// The main data of a frame: every granule's channels in order, bit after bit.
BitWriter mainDataOf(const Layer3Frame& f, int part23[2][2]) {
  // Channel bit strings are joined without byte padding, and each channel's length is recorded for
  // part2_3_length.
  BitWriter all;
  for (int gr = 0; gr < layer3Granules(f.header); ++gr) {
    for (int ch = 0; ch < headerChannelCount(f.header); ++ch) {
      BitWriter one = layer3ChannelBits(f, gr, ch);
      part23[gr][ch] = static_cast<int>(one.bitCount);
      for (size_t i = 0; i < one.bitCount; i += 8) {
        const int n = static_cast<int>(std::min<size_t>(8, one.bitCount - i));
        // Bytes are copied most significant bit first; a final partial byte gives its top n bits,
        // e.g. 13 bits copy 8 and then the top 5 of the second byte.
        putBits(&all, static_cast<uint32_t>(one.bytes[i / 8] >> (8 - n)), n);
      }
    }
  }
  return all;
}

// Header, CRC word and side information of the frame.
std::vector<uint8_t> frameHead(const Layer3Frame& f, int mainDataBegin, const int part23[2][2]) {
  require(f.header.layer == 3, "not a Layer III header");
  BitWriter w;
  putHeader(&w, f.header);
  // A zero placeholder that is overwritten once the CRC is known.
  if (f.header.crc) putBits(&w, 0, 16);
  const size_t sideStart = w.bitCount;
  putSideInfo(&w, f, mainDataBegin, part23);
  require(w.bitCount - sideStart == static_cast<size_t>(8 * layer3SideInfoBytes(f.header)),
          "side information length");
  if (f.header.crc) {
    // The CRC covers the header's last two bytes and the side information (ISO/IEC 11172-3
    // 2.4.3.1).
    uint16_t crc = mpegCrc16(w.bytes.data(), 16, 16);
    // Continues the CRC begun over header bits 16..31 through every side-information bit.
    crc = mpegCrc16(w.bytes.data(), sideStart, w.bitCount - sideStart, crc);
    if (f.corruptCrc) crc = static_cast<uint16_t>(~crc);
    // The CRC word is bytes 4 and 5, straight after the four header bytes.
    w.bytes[4] = static_cast<uint8_t>(crc >> 8);
    w.bytes[5] = static_cast<uint8_t>(crc);
  }
  return w.bytes;
}

}  // namespace

// unused is the slot bytes that follow the last frame's main data: slotBytes 1000 and mainDataEnd
// 900 give 100, capped by maxBack and the version's limit. After junk it is 0.
int layer3ReservoirBytes(const Layer3Stream& s, const Layer3Frame& f, int maxBack) {
  const int limit = isMpeg1(f.header) ? 511 : 255;
  int64_t unused = s.slotBytes - s.mainDataEnd;
  return static_cast<int>(std::max<int64_t>(0, std::min<int64_t>({maxBack, limit, unused})));
}

bool appendLayer3Frame(Layer3Stream* s, const Layer3Frame& f, int maxBack) {
  int part23[2][2] = {};
  // The main data is built first because its per-channel bit counts go into the side information.
  const BitWriter main = mainDataOf(f, part23);
  const int64_t mainBytes = static_cast<int64_t>(main.bytes.size());
  const int slot = layer3SlotBytes(f);
  // A negative slot is rejected before anything is appended.
  if (slot < 0) return false;
  const int back = layer3ReservoirBytes(*s, f, maxBack);
  const int64_t start = s->slotBytes - back;  // where the main data begins among the slots
  // The main data must end within the new frame's own slot; the stream is still untouched when
  // this returns false.
  if (start + mainBytes > s->slotBytes + slot) return false;

  const std::vector<uint8_t> head = frameHead(f, back, part23);
  s->frameOffsets.push_back(static_cast<int64_t>(s->bytes.size()));
  s->mainDataBegin.push_back(back);
  s->bytes.insert(s->bytes.end(), head.begin(), head.end());
  // Unused main-data bytes are ancillary data: fill them with anything but a sync word, which
  // a decoder searching for the next frame after damage could take for a header.
  const int64_t slotOffset = static_cast<int64_t>(s->bytes.size());
  for (int i = 0; i < slot; ++i) {
    uint8_t byte = static_cast<uint8_t>(s->filler());
    // An 0xFF followed by a byte of 0xE0 or more would form 11 sync bits; clearing bit 7 breaks
    // that pattern, including across the frame head's last byte.
    if (s->bytes.back() == 0xFF && byte >= 0xE0) byte &= 0x7F;
    s->bytes.push_back(byte);
  }
  s->slots.push_back(Layer3Stream::Slot{slotOffset, slot});
  s->slotBytes += slot;

  // Main-data byte v of the slots is found by walking back from the newest slot.
  auto byteAt = [s](int64_t v) -> uint8_t* {
    // Slots are numbered contiguously in main-data bytes, although frame heads and junk lie
    // between them in the stream.
    int64_t end = s->slotBytes;
    for (size_t i = s->slots.size(); i-- > 0;) {
      const int64_t first = end - s->slots[i].size;
      if (v >= first) return &s->bytes[static_cast<size_t>(s->slots[i].offset + (v - first))];
      end = first;
    }
    throw std::logic_error("main data before the first slot");
  };
  for (int64_t i = 0; i < mainBytes; ++i) {
    uint8_t* b = byteAt(start + i);
    const size_t bitsHere = std::min<size_t>(8, main.bitCount - static_cast<size_t>(8 * i));
    // Only the last byte can be partial: 13 bits give 5 bits here and keep = 0x07, so the filler's
    // low 3 bits remain.
    const uint8_t keep = static_cast<uint8_t>(0xFF >> bitsHere);  // stuffing bits stay
    *b = static_cast<uint8_t>((main.bytes[static_cast<size_t>(i)] & ~keep) | (*b & keep));
  }
  // The next frame's reservoir begins here.
  s->mainDataEnd = start + mainBytes;
  // Slots that no later frame can reach are dropped.
  while (s->slots.size() > 1 && s->slotBytes - s->slots.front().size >= 511) {
    // Main-data positions count from the oldest kept slot, so dropping it shifts slotBytes and
    // mainDataEnd down by its size. The loop drops the oldest slot while the others still hold 511
    // bytes, the largest main_data_begin, and it always keeps one.
    s->slotBytes -= s->slots.front().size;
    s->mainDataEnd -= s->slots.front().size;
    s->slots.erase(s->slots.begin());
  }
  return true;
}

void appendLayer3Junk(Layer3Stream* s, const std::vector<uint8_t>& junk) {
  // The slots stay, but mainDataEnd = slotBytes leaves no unused bytes, so the next frame's
  // main_data_begin is 0.
  s->bytes.insert(s->bytes.end(), junk.begin(), junk.end());
  s->mainDataEnd = s->slotBytes;
}

std::vector<uint8_t> layer3FrameBytes(const Layer3Frame& f) {
  Layer3Stream s;
  // A fresh stream and maxBack 0 make main_data_begin 0, so the main data must fit in this frame's
  // own slot.
  if (!appendLayer3Frame(&s, f, 0)) return {};
  return s.bytes;
}

}  // namespace testsupport
