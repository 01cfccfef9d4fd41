// SPDX-License-Identifier: MIT OR Apache-2.0
// The standards' tables as data (scripts/iso-tables), read by the tests that build independent
// reference implementations from them.
#pragma once

#include <cstdint>
#include <vector>

namespace testsupport {

// One Huffman codeword of ISO/IEC 11172-3 Table B.7.
struct HuffmanCodeword {
  int table;      // pair tables: the table number of the file (1..24); quadruples: 0 = A, 1 = B
  int values[4];  // pairs: x, y; quadruples: v, w, x, y
  int length;     // bits
  uint32_t bits;  // the codeword, right-aligned
};

// The pair tables as listed in huffman_pairs.txt (tables 16 and 24 stand for 16..23 and 24..31).
std::vector<HuffmanCodeword> huffmanPairCodewords();
// The count1 tables A and B of huffman_quads.txt.
std::vector<HuffmanCodeword> huffmanQuadCodewords();

// Scale-factor band widths of scalefactor_bands.txt: 22 long or 13
// short widths for a sample rate of ISO/IEC 11172-3 or 13818-3 (44100 ... 16000 Hz).
std::vector<int> scalefactorBandWidths(int sampleRate, bool shortBlocks);

// 65536 x D[i], i = 0..511: the synthesis window of ISO/IEC 11172-3 Table 3-B.3.
std::vector<double> synthesisWindow();

}  // namespace testsupport
