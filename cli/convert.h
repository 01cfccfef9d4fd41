// SPDX-License-Identifier: MIT OR Apache-2.0
// One file converted for a telephony switch: IN (any audio the commands read) decoded, brought to
// the rate and channels OUT's format needs (libsoxr, mean of the channels), high-passed and set
// to a loudness when asked (measured on the signal as the encoder gets it, coded and decoded
// again as a player decodes the file), rounded to 16 bits and encoded in the format OUT's name says, written
// through a temporary file that replaces OUT only when all of it succeeded.
//
// `quenbar convert` runs it once; a batch runs it for each file.
#pragma once

#include <cstdint>
#include <string>

#include "cli/audio_input.h"
#include "cli/telephony_formats.h"

namespace cli {

struct ConvertRequest {
  std::string in;
  std::string out;
  // --raw: IN is headerless PCM of `rawFormat` whatever its name (else its name or its content
  // says what it is).
  bool raw = false;
  RawFormat rawFormat;
  int rate = 0;           // --rate: 0 for the format's own (WAVE: the input's)
  bool mono = false;      // --mono (every format but WAVE is mono anyway)
  double highpassHz = 0;  // --highpass: 0 for none
  bool loudness = false;  // --loudness given
  double loudnessLufs = 0;
};

// What a conversion did, for its summary.
struct ConvertOutcome {
  const TelephonyFormatEntry* format = nullptr;
  std::string inputKind;  // "WAVE", "MPEG audio", ...
  int rate = 0;
  int channels = 0;
  uint64_t frames = 0;    // samples per channel given to the encoder
  uint64_t clipped = 0;   // samples clipped in the rounding to 16 bits
  // --loudness: the integrated loudness and true peak measured before the gain, the gain, and
  // whether the true peak limit stopped it short of the target.
  // All of them as the file's decoder gives the signal back.
  bool measured = false;
  double loudnessLufs = 0;  // at 0 dB
  double truePeakDb = 0;
  double gainDb = 0;
  bool gainLimited = false;
  bool tooQuiet = false;    // no block above the gate: no loudness, no gain
  double reachedLufs = 0;   // with the gain: measured, or (where no measure was needed) reckoned
  double reachedPeakDb = 0;
};

// The highest true peak a gain for --loudness may give, and the peak it aims at below it: true
// peak meters differ by up to two tenths of a dB (libebur128 oversamples 8 kHz four times, FFmpeg's
// ebur128 filter resamples to 48 kHz and then four times), so the gain keeps that much away.
constexpr double kMaxTruePeakDb = -1.0;
constexpr double kTruePeakAimDb = -1.25;
// Measures at the gain found, at most, after the first at 0 dB.
constexpr int kMostMeasures = 4;

// Checks a request before anything is opened: OUT's name has a format, the options fit it.
// False with the message of a usage error ("a .ulaw file is 8 kHz mono: --rate 16000 does not
// fit it").
bool checkConvertRequest(const ConvertRequest& request, std::string& error);

// Converts one file (the request checked). False with a message naming what failed; OUT is then
// left as it was.
bool convertFile(const ConvertRequest& request, ConvertOutcome& outcome, std::string& error);

// The gain (dB) that brings `loudnessLufs` to `targetLufs` without taking a true peak of
// `truePeakDb` above kTruePeakAimDb; `limited` tells that the peak stopped it.
double loudnessGain(double loudnessLufs, double truePeakDb, double targetLufs, bool& limited);

}  // namespace cli
