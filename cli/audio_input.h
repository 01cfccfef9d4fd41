// SPDX-License-Identifier: MIT OR Apache-2.0
// Audio files of any kind the commands take, read as float samples: the kind is found from the
// content, never from the name.
//
// - MPEG audio (an ID3v2 tag, or MPEG frame headers that chain) through this project's decoder;
// - WAVE of any PCM width, float, A-law and mu-law, FLAC, Ogg Vorbis, AIFF through libsndfile;
// - GSM 6.10, in a WAVE file (format tag 49) or as raw 33-byte frames, through libgsm;
// - anything else is taken as headerless 16-bit little-endian 8000 Hz mono samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace cli {

enum class InputKind {
  kEmpty,    // no bytes at all
  kRaw,      // headerless 16-bit 8000 Hz mono
  kMpeg,     // MPEG audio
  kSndfile,  // a container libsndfile reads
  kGsmWave,  // a WAVE file of GSM 6.10 (format tag 49)
  kGsmRaw,   // raw GSM 06.10 frames (only where GSM is asked for)
};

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
  void (*close)(AudioInput& input) = nullptr;
  std::string error;
};

// What an input is to be: audio to encode or convert (GSM WAVE refused, with a hint to
// --decode), or GSM to decode (nothing but GSM WAVE and raw GSM frames accepted).
enum class InputPurpose { kAnyAudio, kGsmOnly };

// Opens the file named `name` (UTF-8) and finds what it holds. Returns false with a message
// that names the problem (missing or unreadable file, an empty file, a format that cannot be
// read, a sample rate of 0, GSM given where it is not wanted) and nothing open.
bool openAudioInput(const char* name, InputPurpose purpose, AudioInput& input,
                    std::string& error);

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

// The kind the first bytes of a file show, ignoring its length and later content: kEmpty for
// no bytes, kMpeg, kSndfile (for RIFF/RF64 WAVE, AIFF, FLAC, Ogg), kGsmWave is never returned
// here (telling it takes the WAVE format chunk). `head` holds the first `size` bytes.
InputKind sniffKind(const uint8_t* head, size_t size);

}  // namespace cli
