// SPDX-License-Identifier: MIT OR Apache-2.0
// The corpus of real MPEG audio streams that scripts/make-corpus builds into the build tree
// (folder corpus/ with manifest.txt; see the script for every property).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

struct CorpusStream {
  std::string name;      // file name without extension
  std::string file;      // file name in corpusDir()
  std::string encoder;   // lame | twolame
  std::string version;   // 1 | 2 | 2.5
  int layer = 0;         // 2 | 3
  int rate = 0;          // Hz
  int channels = 0;      // 1 | 2
  std::string mode;      // mono | stereo | joint | dual
  std::string bitrate;   // cbr | vbr | abr | free
  int kbps = 0;          // nominal bitrate; 0 for vbr
  bool crc = false;
  int id3v2 = 0;         // bytes of the ID3v2 tag in front
  bool id3v1 = false;    // a 128-byte ID3v1 tag ends the file
  bool info = false;     // the first frame is lame's information frame
  int junk = 0;          // junk bytes before the first frame
  int garbage = 0;       // stretches of garbage between frames
  std::string source;    // clean stream a junk or garbage copy was made from, or "-"
  std::map<std::string, std::string> props;  // every manifest field, as text

  std::string path() const;
  bool clean() const { return junk == 0 && garbage == 0; }
  // A numeric manifest field; 0 when the manifest has none of that name.
  int number(const std::string& key) const;
};

// A genuine frame of a corpus stream, as the stream was made.
struct CorpusFrame {
  int64_t offset;  // from the start of the file
  int32_t length;  // header, CRC and padding included
  bool info;       // lame's information frame
};

std::string corpusDir();

// Every stream of the manifest, in manifest order. Throws when the corpus has not been built.
std::vector<CorpusStream> loadCorpus();

// The streams cut into the shapes of files in the wild (shapes.txt: clips before APE, Lyrics3
// and ID3v1 tags, splices, trailing bytes, excerpts), with their extra fields in props.
std::vector<CorpusStream> loadShapes();

std::vector<CorpusFrame> corpusFrames(const CorpusStream& stream);

}  // namespace testsupport
