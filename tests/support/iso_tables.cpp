// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/iso_tables.h"

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include "tests/support/test_paths.h"

namespace testsupport {

namespace {

// The numbers of a data file, comments (from '#') and blank lines skipped.
std::vector<double> dataNumbers(const std::string& name) {
  // Numbers from all lines are joined in file order. The first word on a line that is not a number
  // ends reading of that line without error.
  std::ifstream in(sourcePath("scripts/iso-tables/" + name));
  if (!in) throw std::runtime_error("cannot read " + name);
  std::vector<double> values;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    double v;
    while (fields >> v) values.push_back(v);
  }
  return values;
}

// The lines of a data file without comments and blank lines.
std::vector<std::string> dataLines(const std::string& name) {
  std::ifstream in(sourcePath("scripts/iso-tables/" + name));
  if (!in) throw std::runtime_error("cannot read " + name);
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(in, line)) {
    // With no '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    // Lines holding only spaces, tabs or carriage returns are dropped, along with those that were
    // only a comment.
    if (line.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Reads the text as binary, most significant first: "101" gives 5. Any character other than '1'
// counts as 0, and beyond 32 characters the first bits shift out.
uint32_t codeBits(const std::string& text) {
  uint32_t bits = 0;
  for (char c : text) bits = (bits << 1) | (c == '1' ? 1u : 0u);
  return bits;
}

}  // namespace

// A "table N" line sets the table for the codeword lines after it. Each codeword line is "x y
// length bits". A codeword before any table line, or bits whose count differs from length, throws.
std::vector<HuffmanCodeword> huffmanPairCodewords() {
  std::vector<HuffmanCodeword> codes;
  int table = -1;
  for (const std::string& line : dataLines("huffman_pairs.txt")) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "table") {
      fields >> table;
      continue;
    }
    HuffmanCodeword c{};
    c.table = table;
    c.values[0] = std::stoi(first);
    std::string bits;
    fields >> c.values[1] >> c.length >> bits;
    if (!fields || table < 0 || static_cast<int>(bits.size()) != c.length) {
      throw std::runtime_error("huffman_pairs.txt: bad line: " + line);
    }
    c.bits = codeBits(bits);
    codes.push_back(c);
  }
  return codes;
}

std::vector<HuffmanCodeword> huffmanQuadCodewords() {
  std::vector<HuffmanCodeword> codes;
  for (const std::string& line : dataLines("huffman_quads.txt")) {
    std::istringstream fields(line);
    std::string table, bits;
    HuffmanCodeword c{};
    fields >> table >> c.values[0] >> c.values[1] >> c.values[2] >> c.values[3] >> c.length >> bits;
    // Each quad line names its own table, A or B, stored as 0 or 1.
    if (!fields || (table != "A" && table != "B") || static_cast<int>(bits.size()) != c.length) {
      throw std::runtime_error("huffman_quads.txt: bad line: " + line);
    }
    c.table = table == "A" ? 0 : 1;
    c.bits = codeBits(bits);
    codes.push_back(c);
  }
  return codes;
}

// Returns the first row with this rate and block kind. It holds 22 long-block widths or 13
// short-block widths; any other count throws.
std::vector<int> scalefactorBandWidths(int sampleRate, bool shortBlocks) {
  for (const std::string& line : dataLines("scalefactor_bands.txt")) {
    std::istringstream fields(line);
    int rate;
    std::string kind;
    fields >> rate >> kind;
    if (rate != sampleRate || kind != (shortBlocks ? "short" : "long")) continue;
    std::vector<int> widths;
    int w;
    while (fields >> w) widths.push_back(w);
    if (widths.size() != (shortBlocks ? 13u : 22u)) throw std::runtime_error("scalefactor_bands.txt: bad row");
    return widths;
  }
  throw std::runtime_error("scalefactor_bands.txt: no row for the rate");
}

std::vector<double> synthesisWindow() {
  std::vector<double> d = dataNumbers("synthesis_window.txt");
  // The 512 values may be spread over any number of lines, because dataNumbers joins them.
  if (d.size() != 512) throw std::runtime_error("synthesis window: expected 512 values");
  return d;
}

}  // namespace testsupport
