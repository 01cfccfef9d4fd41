// SPDX-License-Identifier: MIT OR Apache-2.0
// Audio files of any kind the commands take, read as float samples. The kind is found from the
// content, except for headerless audio, which has none to tell: that is read only when asked,
// by an option (--raw) or by a name that says it (the table of raw names below).
//
// - headerless samples, asked for: 16-bit little-endian PCM at the rate and channels asked;
// - MPEG audio, wherever libquenbar finds its frames (the decoder's own rule: the same as
//   quenbar info and the decoder library), and MPEG audio in a WAVE file (format tags 0x0050
//   and 0x0055);
// - WAVE of any PCM width, float, A-law and mu-law, RF64, FLAC, Ogg Vorbis, AIFF, CAF and Sun
//   AU through libsndfile (other containers are handed to it as well, which names what it
//   cannot read);
// - GSM 6.10, in a WAVE file (format tag 49), or as raw 33-byte frames where GSM is asked for
//   or the name says .gsm, through libgsm;
// - G.711 u-law and A-law and G.722, headerless, by their names (cli/telephony_input.h);
// - anything else is refused: "not a recognised audio format".
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

enum class InputKind {
  kEmpty,    // no bytes at all
  kRaw,      // headerless samples, as asked (RawFormat)
  kMpeg,     // MPEG audio (alone, or in a WAVE file)
  kSndfile,  // a container libsndfile reads
  kGsmWave,  // a WAVE file of GSM 6.10 (format tag 49)
  kGsmRaw,   // raw GSM 06.10 frames (only where GSM is asked for)
  kUnknown,  // none of these: refused
};

// ---- headerless audio --------------------------------------------------------------------------

// How the bytes of a headerless file are samples.
enum class RawEncoding {
  kSigned16,  // signed 16-bit little-endian linear PCM
  kUlaw,      // G.711 u-law code words
  kAlaw,      // G.711 A-law code words
  kG722,      // G.722 at 64 kbit/s, a byte for two samples
  kGsm,       // GSM 06.10, 33-byte frames of 160 samples
};

struct RawFormat {
  RawEncoding encoding = RawEncoding::kSigned16;
  int rate = 8000;
  int channels = 1;
};

// A file-name extension that says its file is headerless audio, and what that audio is. The
// names are the telephony tools' conventions: .raw and .pcm for 16-bit 8 kHz mono, Asterisk's
// signed linear .sln (8 kHz) with .sln12 ... .sln192 (12 to 192 kHz), and the codecs' files
// that quenbar convert writes: .ulaw .ul .mu, .alaw .al, .g722 and .gsm.
struct RawName {
  const char* extension;  // with its dot, lower case; matched without regard to case
  RawFormat format;
};

// The table, in one place: every command that reads audio (decode, gsm) takes these names.
const RawName* rawNames(size_t* count);

// The format a file name asks for by its extension (the part from its last "." in the last path
// component), or null when it names no headerless audio.
const RawFormat* rawFormatOfName(const std::string& name);

// A description for messages and summaries: "raw 8000 Hz 16-bit mono", "G.711 u-law".
std::string describeRaw(const RawFormat& format);

// An open input: its format and how to read it. Plain record; readAudio and closeAudioInput
// are its only users of `state`.
struct AudioInput {
  InputKind kind = InputKind::kEmpty;
  std::string description;  // for messages and summaries: "WAVE", "FLAC", "MPEG audio", ...
  int sampleRate = 0;
  int channels = 0;
  void* state = nullptr;
  // Reads up to `frames` frames (a sample per channel, interleaved) as floats, 1.0 full scale.
  // Returns the frames read, 0 at the end, -1 on a read error (with `error` set).
  long (*read)(AudioInput& input, float* samples, long frames) = nullptr;
  // Moves to frame `frame` (0 the first), when the input can (null when it cannot): the next
  // read gives the frames a read from the start gives from there. A frame past the end moves to
  // the end, and `frame` says where the input is then. False with `error` set.
  bool (*seek)(AudioInput& input, int64_t& frame) = nullptr;
  void (*close)(AudioInput& input) = nullptr;
  std::string error;
};

// What an input is to be: audio to encode to GSM (GSM WAVE refused, with a hint to --decode),
// audio to decode or convert (GSM WAVE too), or GSM to decode (nothing but GSM WAVE and raw GSM
// frames accepted).
enum class InputPurpose { kAnyAudio, kGsmOnly, kEveryAudio };

// The message for an input that is none of the kinds taken.
extern const char kNotRecognised[];

// What the content of the file named `name` (UTF-8) shows before any decoder is tried: kEmpty,
// kSndfile (a container for libsndfile), kGsmWave, kMpeg for MPEG audio in a WAVE file, or
// kUnknown (MPEG audio if the decoder finds any, else nothing that is taken). Reads the file's
// first bytes and, for WAVE, its format chunk. False with a message when the file cannot be read
// or its WAVE header is damaged.
bool sniffFile(const char* name, InputKind& kind, std::string& error);

// Opens the file named `name` (UTF-8) and finds what it holds (identifyInput). `raw`, when not
// null, asks for headerless samples of that format whatever the name. Returns false with a
// message that names the problem (missing or unreadable file, an empty file, a format that is
// not recognised or cannot be read, a sample rate of 0, GSM given where it is not wanted) and
// nothing open.
bool openAudioInput(const char* name, InputPurpose purpose, const RawFormat* raw,
                    AudioInput& input, std::string& error);

// Reads from an open input (see AudioInput::read). This and closeAudioInput are inline: the
// conversion (pcm_convert) and the Python package use them without the file formats of
// audio_input.cpp.
inline long readAudio(AudioInput& input, float* samples, long frames) {
  return input.read(input, samples, frames);
}

// Releases an open input; nothing for one that is not open.
inline void closeAudioInput(AudioInput& input) {
  if (input.close != nullptr && input.state != nullptr) input.close(input);
  input.state = nullptr;
  input.close = nullptr;
  input.read = nullptr;
}

// The container the first bytes of a file show: kEmpty for no bytes, kSndfile for RIFF/RF64
// WAVE, AIFF/AIFC, FLAC, Ogg, MP4 (ftyp), Matroska/WebM, CAF and Sun AU, else kUnknown (which
// may be MPEG audio: only the decoder can tell). Telling GSM or MPEG audio in a WAVE file takes
// its format chunk, which this does not read. `head` holds the first `size` bytes.
InputKind sniffContainer(const uint8_t* head, size_t size);

// The name of the container sniffContainer recognised ("WAVE", "FLAC", "MP4", ...), or null.
const char* containerName(const uint8_t* head, size_t size);

}  // namespace cli
