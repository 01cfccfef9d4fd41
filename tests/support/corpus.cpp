// SPDX-License-Identifier: MIT OR Apache-2.0
#include "tests/support/corpus.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_paths.h"

namespace testsupport {

// The folder lives under binaryPath, so the corpus is read from the build tree.
std::string corpusDir() { return binaryPath("corpus"); }

std::string CorpusStream::path() const { return corpusDir() + "/" + file; }

namespace {

// Each line is a list of key=value words. Every word goes into props first, and the named fields
// are then taken from props. A word without '=' or a missing field throws, so no partly filled
// stream is returned.
std::vector<CorpusStream> loadManifest(const std::string& manifest) {
  std::ifstream in(manifest);
  if (!in) throw std::runtime_error("no corpus manifest at " + manifest);
  std::vector<CorpusStream> streams;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    CorpusStream s;
    std::string word;
    while (words >> word) {
      const size_t eq = word.find('=');
      if (eq == std::string::npos) throw std::runtime_error("bad manifest field: " + word);
      // A key given twice keeps its last value. The value is everything after the first '=', so
      // "a=b=c" stores "b=c" under "a".
      s.props[word.substr(0, eq)] = word.substr(eq + 1);
    }
    // A line with no words, such as a blank one, is skipped instead of failing on the missing
    // "file" key.
    if (s.props.empty()) continue;
    auto text = [&](const char* key) {
      auto it = s.props.find(key);
      if (it == s.props.end()) throw std::runtime_error(std::string("manifest lacks ") + key);
      return it->second;
    };
    // std::stoi throws on text that does not begin with a number and stops at the first non-digit,
    // so "2.5" would read as 2.
    auto number = [&](const char* key) { return std::stoi(text(key)); };
    s.file = text("file");
    // Drops the text from the last dot: "x.mp3" gives "x". With no dot, rfind yields npos and
    // substr keeps the whole file name.
    s.name = s.file.substr(0, s.file.rfind('.'));
    s.encoder = text("encoder");
    s.version = text("version");
    s.layer = number("layer");
    s.rate = number("rate");
    s.channels = number("channels");
    s.mode = text("mode");
    s.bitrate = text("bitrate");
    s.kbps = number("kbps");
    s.crc = number("crc") != 0;
    s.id3v2 = number("id3v2");
    s.id3v1 = number("id3v1") != 0;
    s.info = number("info") != 0;
    s.junk = number("junk");
    s.garbage = number("garbage");
    s.source = text("source");
    streams.push_back(std::move(s));
  }
  // A manifest with no streams at all also throws, so callers never iterate an empty corpus.
  if (streams.empty()) throw std::runtime_error("empty corpus manifest " + manifest);
  return streams;
}

}  // namespace

std::vector<CorpusStream> loadCorpus() { return loadManifest(corpusDir() + "/manifest.txt"); }

std::vector<CorpusStream> loadShapes() { return loadManifest(corpusDir() + "/shapes.txt"); }

// Unlike loadManifest's lookup, a missing key gives 0 instead of throwing. A present value that is
// not a number still throws from std::stoi.
int CorpusStream::number(const std::string& key) const {
  auto it = props.find(key);
  return it == props.end() ? 0 : std::stoi(it->second);
}

std::vector<CorpusFrame> corpusFrames(const CorpusStream& stream) {
  // props.at throws std::out_of_range when the stream has no "frames" field. Its value is a file
  // name relative to corpusDir().
  const std::string path = corpusDir() + "/" + stream.props.at("frames");
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::vector<CorpusFrame> frames;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    CorpusFrame f{};
    std::string mark;
    // Lines without two leading numbers, blank ones included, are skipped. A third word "info"
    // marks lame's information frame, and any other word leaves info false.
    if (!(words >> f.offset >> f.length)) continue;
    f.info = (words >> mark) && mark == "info";
    frames.push_back(f);
  }
  return frames;
}

}  // namespace testsupport
