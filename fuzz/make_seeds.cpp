// SPDX-License-Identifier: MIT OR Apache-2.0
// Writes the seed inputs of the fuzz targets: pieces of the corpus of real streams (lame and
// twolame), synthetic Layer III streams of every conformance family, and Layer I/II streams of
// every version, mode and protection from the MPEG audio writer, plus PCM for the converter.
// Everything is deterministic. Usage: make_seeds OUTDIR (receives mpeg/, find_first_frame/, api/,
// gsm/, audio/, tags/).
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/support/conformance.h"
#include "tests/support/corpus.h"
#include "tests/support/files.h"
#include "tests/support/layer3_writer.h"
#include "tests/support/mpeg_writer.h"
#include "tests/support/tag_writer.h"
#include "tests/support/test_paths.h"

namespace {

using testsupport::writeFile;

constexpr size_t kMaxSeed = 12000;  // the targets' largest input (scripts/fuzz -max_len)

struct Seeds {
  std::string dir;
  int mpeg = 0;
  int find = 0;
  int api = 0;
  int gsm = 0;
  int audio = 0;
  int tags = 0;
};

std::vector<uint8_t> slice(const std::vector<uint8_t>& bytes, size_t from, size_t count) {
  from = std::min(from, bytes.size());
  count = std::min(count, bytes.size() - from);
  return std::vector<uint8_t>(bytes.begin() + static_cast<long>(from),
                              bytes.begin() + static_cast<long>(from + count));
}

// An MPEG seed for the stream targets, and for findFirstFrame behind the free-format length it
// is to start from (0: unknown).
void addMpeg(Seeds* seeds, const std::string& name, const std::vector<uint8_t>& bytes,
             int32_t freeFormat = 0) {
  if (bytes.empty()) return;
  std::vector<uint8_t> seed = slice(bytes, 0, kMaxSeed);
  writeFile(seeds->dir + "/mpeg/" + name, seed);
  ++seeds->mpeg;
  std::vector<uint8_t> find(4);
  std::memcpy(find.data(), &freeFormat, 4);
  find.insert(find.end(), seed.begin(), seed.end());
  writeFile(seeds->dir + "/find_first_frame/" + name, slice(find, 0, kMaxSeed));
  ++seeds->find;
  // The libquenbar targets read 8 control bytes (flags, seek positions, piece sizes) before the
  // stream: without them a seed's first frame would be taken as control bytes.
  uint64_t control = 0x9E3779B97F4A7C15ull * static_cast<uint64_t>(seeds->api + 1);
  std::vector<uint8_t> api(8);
  std::memcpy(api.data(), &control, 8);
  api.insert(api.end(), seed.begin(), seed.end());
  writeFile(seeds->dir + "/api/" + name, slice(api, 0, kMaxSeed));
  ++seeds->api;
}

// MPEG audio in a WAVE file (format tag 0x0055 or 0x0050): a LIST chunk before the data chunk
// that holds the stream, and another chunk after it.
std::vector<uint8_t> mpegInWave(const std::vector<uint8_t>& stream, uint16_t tag) {
  std::vector<uint8_t> w;
  auto text = [&](const char* t) { w.insert(w.end(), t, t + 4); };
  auto u32 = [&](uint32_t x) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<uint8_t>(x >> (8 * i)));
  };
  text("RIFF");
  u32(0);
  text("WAVE");
  text("fmt ");
  u32(16);
  w.insert(w.end(), {static_cast<uint8_t>(tag), static_cast<uint8_t>(tag >> 8), 2, 0, 0x44, 0xAC, 0,
                     0, 0x80, 0x3E, 0, 0, 1, 0, 0, 0});
  text("LIST");
  u32(4);
  text("INFO");
  text("data");
  u32(static_cast<uint32_t>(stream.size()));
  w.insert(w.end(), stream.begin(), stream.end());
  if (stream.size() & 1) w.push_back(0);
  text("junk");
  u32(4);
  w.insert(w.end(), {0xFF, 0xFB, 0x90, 0x64});
  const uint32_t riff = static_cast<uint32_t>(w.size() - 8);
  for (int i = 0; i < 4; ++i) w[4 + i] = static_cast<uint8_t>(riff >> (8 * i));
  return w;
}

void corpusSeeds(Seeds* seeds) {
  for (const testsupport::CorpusStream& stream : testsupport::loadCorpus()) {
    const std::vector<uint8_t> bytes = testsupport::readFile(stream.path());
    const int32_t freeFormat = 0;
    addMpeg(seeds, "corpus-" + stream.name + "-head", slice(bytes, 0, 6000), freeFormat);
    addMpeg(seeds, "corpus-" + stream.name + "-middle", slice(bytes, bytes.size() / 2, 6000));
    addMpeg(seeds, "corpus-" + stream.name + "-tail",
            slice(bytes, bytes.size() > 3000 ? bytes.size() - 3000 : 0, 3000));
    if (stream.name == "l3-m1-44100-joint-cbr128" || stream.name == "l2-m2-24000-mono-32-crc") {
      addMpeg(seeds, "wave-" + stream.name,
              mpegInWave(slice(bytes, 0, 5000), stream.layer == 3 ? 0x0055 : 0x0050));
    }
  }
  // Streams that end in tags, another stream's head or stray bytes: their ends.
  for (const testsupport::CorpusStream& stream : testsupport::loadShapes()) {
    const std::vector<uint8_t> bytes = testsupport::readFile(stream.path());
    addMpeg(seeds, "shape-" + stream.name + "-tail",
            slice(bytes, bytes.size() > 6000 ? bytes.size() - 6000 : 0, 6000));
  }
}

void layer3Seeds(Seeds* seeds) {
  for (const testsupport::ConformanceFamily& family : testsupport::conformanceFamilies()) {
    for (uint32_t seed = 1; seed <= 3; ++seed) {
      testsupport::ConformanceStream stream =
          testsupport::generateConformanceStream(family, seed, 6);
      addMpeg(seeds, std::string("layer3-") + family.name + "-" + std::to_string(seed),
              stream.bytes);
    }
  }
}

void layer12Seeds(Seeds* seeds) {
  using namespace testsupport;
  std::mt19937 rng(9);
  int count = 0;
  for (int version : {kMpeg1, kMpeg2}) {
    for (int layer : {1, 2}) {
      for (int mode : {kStereo, kJointStereo, kDualChannel, kSingleChannel}) {
        for (bool crc : {false, true}) {
          FrameHeader h;
          h.version = version;
          h.layer = layer;
          h.crc = crc;
          h.mode = mode;
          h.modeExtension = count % 4;
          h.sampleRateIndex = count % 3;
          const bool freeFormat = count % 5 == 4;
          h.bitrateIndex = freeFormat ? 0 : 6 + count % 9;  // room for the allocation
          const int freeFormatBytes = freeFormat ? 300 + 40 * (count % 7) : 0;
          std::vector<uint8_t> bytes;
          for (int i = 0; i < 5; ++i) {
            h.padding = i % 2 == 1;
            writeLayer12Frame(randomLayer12Frame(&rng, h, freeFormatBytes), &bytes);
          }
          addMpeg(seeds, "layer12-" + std::to_string(count), bytes);
          ++count;
        }
      }
    }
  }
}

void gsmSeeds(Seeds* seeds) {
  const std::vector<uint8_t> speech =
      testsupport::readFile(testsupport::sourcePath("samples/speech-8k.raw"));
  // The last byte of a converter input chooses the byte limit (0x80 and above: none).
  const size_t lengths[] = {0, 1, 639, 640, 641, 1280, 1300, 6400};
  for (size_t length : lengths) {
    std::vector<uint8_t> seed = slice(speech, 8000, length);
    seed.push_back(0xFF);
    writeFile(seeds->dir + "/gsm/speech-" + std::to_string(length), seed);
    ++seeds->gsm;
  }
  std::vector<uint8_t> limited = slice(speech, 0, 2000);
  limited.push_back(40);  // a limit of 1480 bytes
  writeFile(seeds->dir + "/gsm/speech-limited", limited);
  ++seeds->gsm;
}

// Small files of every kind the command-line host's input takes, for fuzz_audio_input: WAVE of
// several encodings and AIFF, FLAC and Ogg Vorbis (written by sox), GSM 6.10 WAVE, raw GSM frames
// (toast), MPEG audio and raw PCM. The last byte of each seed chooses what is asked of it.
void audioSeeds(Seeds* seeds) {
  const std::string tmp = seeds->dir + "/audio-work";
  mkdir(tmp.c_str(), 0755);
  const std::vector<uint8_t> speech =
      testsupport::readFile(testsupport::sourcePath("samples/speech-8k.raw"));
  const std::string raw = tmp + "/speech.raw";
  writeFile(raw, slice(speech, 8000, 3200));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  files.push_back({"speech.raw", slice(speech, 8000, 3200)});
  const std::vector<std::pair<std::string, std::vector<std::string>>> soxFormats = {
      {"stereo-44100.wav", {"-r", "44100", "-c", "2", "-b", "16"}},
      {"float-22050.wav", {"-r", "22050", "-e", "floating-point", "-b", "32"}},
      {"u8-16000.wav", {"-r", "16000", "-b", "8"}},
      {"alaw.wav", {"-e", "a-law"}},
      {"stereo-11025.aiff", {"-r", "11025", "-c", "2"}},
      {"mono-48000.flac", {"-r", "48000"}},
      {"stereo-32000.ogg", {"-r", "32000", "-c", "2"}},
      {"gsm.wav", {"-e", "gsm-full-rate"}},
  };
  for (const auto& [name, format] : soxFormats) {
    std::vector<std::string> argv = {"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16",
                                     "-c", "1", raw};
    argv.insert(argv.end(), format.begin(), format.end());
    argv.push_back(tmp + "/" + name);
    if (testsupport::runProgram(argv) == 0) files.push_back({name, testsupport::readFile(tmp + "/" + name)});
  }
  // Headerless telephony files, told by their names (the choice's bits 4 to 6 name them).
  const std::string ulaw = tmp + "/speech.ulaw";
  if (testsupport::runProgram({"sox", "-D", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16",
                               "-c", "1", raw, "-t", "ul", ulaw}) == 0) {
    std::vector<uint8_t> seed = slice(testsupport::readFile(ulaw), 0, kMaxSeed - 1);
    for (uint8_t choice : {0x40, 0x4A}) {  // named .ulaw; at 8000 Hz mono
      std::vector<uint8_t> s = seed;
      s.push_back(choice);
      writeFile(seeds->dir + "/audio/speech.ulaw-" + std::to_string(choice), s);
      ++seeds->audio;
    }
  }
  const std::string g722 = tmp + "/speech.g722";
  if (testsupport::runProgram({"ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "s16le", "-ar",
                               "8000", "-ac", "1", "-i", raw, "-ar", "16000", "-c:a", "g722",
                               "-f", "g722", g722}) == 0) {
    std::vector<uint8_t> seed = slice(testsupport::readFile(g722), 0, kMaxSeed - 1);
    for (uint8_t choice : {0x80, 0x86}) {  // named .g722; at 44100 Hz
      std::vector<uint8_t> s = seed;
      s.push_back(choice);
      writeFile(seeds->dir + "/audio/speech.g722-" + std::to_string(choice), s);
      ++seeds->audio;
    }
  }
  std::string toast;
  if (testsupport::runProgram({"toast", "-l", "-c", raw}, &toast) == 0) {
    files.push_back({"speech.gsm", std::vector<uint8_t>(toast.begin(), toast.end())});
  }
  for (const auto& s : testsupport::loadCorpus()) {
    if (s.name == "l3-m1-44100-joint-cbr128" || s.name == "l2-m2-24000-mono-32-crc") {
      files.push_back({s.name, slice(testsupport::readFile(s.path()), 0, 6000)});
    }
  }
  // Choices: any audio as it is; GSM only; 8000 Hz mono; 44100 Hz. Headerless PCM is read as
  // such only when asked (0x10; 0x20 for two channels).
  const uint8_t choices[] = {0x00, 0x01, 0x0A, 0x06};
  for (const auto& [name, bytes] : files) {
    for (uint8_t choice : choices) {
      if (name == "speech.raw") choice |= 0x10;
      if (name == "speech.gsm" && choice != 0x01) choice |= 0xC0;  // named .gsm
      std::vector<uint8_t> seed = slice(bytes, 0, kMaxSeed - 1);
      seed.push_back(choice);
      writeFile(seeds->dir + "/audio/" + name + "-" + std::to_string(choice), seed);
      ++seeds->audio;
    }
  }
  testsupport::removeTree(tmp);
}

// Tags for fuzz_api_tags (a control byte, then the stream's front): ID3v2 of every version and
// option with every kind of frame the reader reads, APE and ID3v1 tags, and the files that real
// tag writers made (build/tagged/).
void tagSeeds(Seeds* seeds) {
  using namespace testsupport;
  auto add = [&](const std::string& name, uint8_t control, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> seed = {control};
    seed.insert(seed.end(), bytes.begin(), bytes.end());
    writeFile(seeds->dir + "/tags/" + name, slice(seed, 0, kMaxSeed));
    ++seeds->tags;
  };
  const TagOptions options[] = {{2}, {2, true}, {3}, {3, true, false, true}, {4}, {4, false, true},
                                {4, true, false, true}, {4, false, false, false, 0, true}};
  int n = 0;
  for (const TagOptions& o : options) {
    const int v = o.version;
    for (int encoding : {0, 1, 2, 3, 12}) {
      if (v < 4 && (encoding == 2 || encoding == 3)) continue;
      const std::vector<TagFrame> frames = {
          textFrame(v, v == 2 ? "TT2" : "TIT2", encoding, {"Title \xC3\xA9", "Second"}),
          textFrame(v, v == 2 ? "TCO" : "TCON", encoding, {"(17)(RX)Refined"}),
          textFrame(v, v == 2 ? "TRK" : "TRCK", encoding, {"3/12"}),
          textFrame(v, v == 2 ? "TYE" : "TYER", encoding, {"2001"}),
          textFrame(v, v == 2 ? "TDA" : "TDAT", encoding, {"3112"}),
          userTextFrame(v, encoding, "REPLAYGAIN_TRACK_GAIN", {"-1 dB"}),
          comment(v, encoding, "", "A comment"),
          comment(v, encoding, "iTunSMPB", " 00000000 00000210 000003C0 0000000000012345"),
          lyricsFrame(v, encoding, "", "Line\nline"),
          pictureFrame(v, encoding, "image/png", 3, "Cover", Bytes(300, 0xFF)),
      };
      const uint8_t control = static_cast<uint8_t>(n * 37);  // pieces of every size, live or not
      add("id3v2-" + std::to_string(n), control, id3Tag(o, frames));
      ++n;
    }
  }
  add("ape", 5, apeTag({{"Title", "T"}, {"Artist", std::string("A\0B", 3)}, {"Track", "1/2"},
                        {"Cover Art (Front)", "x.jpg", 2}}));
  add("apev1", 0x85, apeTag({{"Title", "T"}}, false, 1000));
  add("id3v1", 9, id3v1Tag("Title", "Artist", "Album", "1999", "Comment", 4, 17));
  for (const char* file : {"ffmpeg-v2.3.mp3", "ffmpeg-v2.4.mp3", "mid3v2.mp3", "mutagen-v2.3.mp3",
                           "mutagen-v2.4.mp3", "eyed3-v2.3-utf16.mp3", "eyed3-v2.4-utf16-be.mp3"}) {
    const std::string path = binaryPath(std::string("tagged/") + file);
    if (fileExists(path)) add(std::string("writer-") + file, 3, readFile(path));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds OUTDIR\n");
    return 2;
  }
  Seeds seeds;
  seeds.dir = argv[1];
  for (const char* sub : {"", "/mpeg", "/find_first_frame", "/api", "/gsm", "/audio", "/tags"}) {
    mkdir((seeds.dir + sub).c_str(), 0755);
  }
  corpusSeeds(&seeds);
  layer3Seeds(&seeds);
  layer12Seeds(&seeds);
  gsmSeeds(&seeds);
  audioSeeds(&seeds);
  tagSeeds(&seeds);
  std::printf("seeds: %d mpeg, %d find_first_frame, %d api, %d gsm, %d audio, %d tags\n",
              seeds.mpeg, seeds.find, seeds.api, seeds.gsm, seeds.audio, seeds.tags);
  return 0;
}
