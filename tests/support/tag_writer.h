// SPDX-License-Identifier: MIT OR Apache-2.0
// Tags written byte by byte from the formats' descriptions (id3.org's ID3v2.2, 2.3 and 2.4 and
// ID3v1; APEv2), for the tests of the tag readers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<uint8_t>;

Bytes syncsafe(uint32_t n);
Bytes be(uint32_t n, int bytes);

// ID3v2 unsynchronisation (id3.org, ID3v2.4 structure 6.1): a zero after every 0xFF that is
// followed by a zero or by a byte of 0xE0 or more, or that ends the data.
Bytes unsynchronise(const Bytes& in);

// UTF-8 text in an ID3v2 encoding: 0 ISO-8859-1, 1 UTF-16 little-endian with its byte order
// mark, 2 UTF-16BE, 3 UTF-8, and (here only, each written with the encoding byte 1) 11 UTF-16
// big-endian with its mark, 12 UTF-16 little-endian without a mark, 13 UTF-16 big-endian
// without one. Terminated when asked.
Bytes encodeText(int encoding, const std::string& text, bool terminate = true);
// The encoding byte a frame carries for one of those encodings.
int encodingByte(int encoding);

struct TagFrame {
  std::string id;  // 3 letters for ID3v2.2, 4 otherwise
  Bytes body;
  uint8_t flags = 0;  // the second flag byte (format flags)
};

TagFrame comment(int version, int encoding, const std::string& description, const std::string& text);
// A frame of binary data full of 0xFF bytes followed by zeros and sync-like bytes, as pictures
// have: unsynchronisation changes it, and a frame reader that gets it wrong loses its place.
TagFrame binaryFrame(int version, size_t size, uint32_t seed);
// A text frame (ID3v2.4: values separated by zeros, the last one unterminated; before it each
// value terminated, as writers that put several into one frame do).
TagFrame textFrame(int version, const std::string& id, int encoding, const std::vector<std::string>& values);
TagFrame userTextFrame(int version, int encoding, const std::string& description,
                       const std::vector<std::string>& values);
TagFrame lyricsFrame(int version, int encoding, const std::string& description, const std::string& text);
TagFrame pictureFrame(int version, int encoding, const std::string& mime, int type,
                      const std::string& description, const Bytes& image);

struct TagOptions {
  int version = 3;
  bool unsync = false;          // the header's flag (2.2, 2.3: the whole tag; 2.4: every frame)
  bool frameUnsync = false;     // 2.4: the frames' own flag, with a data length indicator
  bool extendedHeader = false;  // 2.3 and 2.4
  size_t padding = 64;
  bool footer = false;          // 2.4: a footer instead of padding
};

Bytes id3Tag(const TagOptions& o, const std::vector<TagFrame>& frames);

// APEv2 (version 2000; 1000 for APEv1, which has no header): items and a footer, the header in
// front when asked.
struct ApeItem {
  std::string key;
  std::string value;  // APEv2 text: values separated by zeros
  uint32_t flags = 0; // bits 1-2: 0 text, 1 binary, 2 a locator
};
Bytes apeTag(const std::vector<ApeItem>& items, bool header = true, uint32_t version = 2000);

// ID3v1 (ID3v1.1 with a track number when track > 0); text in ISO-8859-1 from UTF-8.
Bytes id3v1Tag(const std::string& title, const std::string& artist, const std::string& album,
               const std::string& year, const std::string& comment, int track, int genre);

}  // namespace testsupport
