// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar convert IN OUT: any audio to the file a telephony switch plays without transcoding, in
// the format OUT's name says (cli/convert.h does the work).
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>

#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/convert.h"

namespace cli {
namespace {

// Turns any readable audio into the single file format named by OUT's extension. The command line
// is parsed into a ConvertRequest, and headerless input is settled from --raw, the input's name
// and the --raw-* options. The request and the input are then checked before convertFile does the
// work and fills a ConvertOutcome. Warnings about loudness and clipping go to standard error, and
// a summary of what was written goes to standard output.
const char kConvertUsage[] =
    "usage: quenbar convert [options] IN OUT\n"
    "\n"
    "Converts IN (any audio quenbar decode reads: by content, headerless audio by its name\n"
    "or with --raw) into the format OUT's name says:\n"
    "\n"
    "  .wav                  16-bit PCM WAVE, the input's rate and channels unless told\n"
    "  .gsm                  raw GSM 06.10, 33-byte frames, 8 kHz (as quenbar gsm)\n"
    "  .wav49                GSM 06.10 in WAVE, 65-byte blocks, 8 kHz (as quenbar gsm)\n"
    "  .ulaw .ul .mu         G.711 u-law, raw, 8 kHz\n"
    "  .alaw .al             G.711 A-law, raw, 8 kHz\n"
    "  .sln .raw             signed linear 16-bit little-endian, raw, 8 kHz\n"
    "  .sln12 .sln16 .sln24 .sln32 .sln44 .sln48 .sln96 .sln192\n"
    "                        signed linear 16-bit at 12, 16, 24, 32, 44.1, 48, 96, 192 kHz\n"
    "  .g722                 G.722 at 64 kbit/s, raw, 16 kHz\n"
    "\n"
    "Every format but .wav is mono at its rate: the channels are mixed to their mean and\n"
    "the rate changed with libsoxr (as sox's rate effect, no dither), then the samples are\n"
    "rounded to 16 bits.\n"
    "\n"
    "  --raw            IN is headerless 16-bit little-endian PCM, whatever its name\n"
    "  --raw-rate HZ    its sample rate (default 8000, or as its name says)\n"
    "  --raw-channels N its channels, interleaved (default 1)\n"
    "  --rate HZ        the output's rate (.wav; the other formats take only their own)\n"
    "  --mono           mix the channels to their mean (.wav; the others are mono)\n"
    "  --highpass HZ    an 8th-order Butterworth high-pass at HZ (48 dB an octave), as\n"
    "                   telephony prompt pipelines use (100 takes out rumble); default off\n"
    "  --loudness LUFS  a gain that brings the EBU R128 integrated loudness, measured on the\n"
    "                   signal as it goes to the encoder, to LUFS (-70 to 0); the gain stops\n"
    "                   where the true peak would pass -1 dBTP, and the command says so\n"
    "\n"
    "OUT is replaced only when the whole conversion succeeded. Prints what was written on\n"
    "standard output. Exit status: 0 done, 1 failed (OUT left as it was), 2 wrong usage,\n"
    "130 interrupted.\n";

}  // namespace

// Returns kExitDone, kExitFailed, or whatever usageError or parseArguments give back. Every
// refusal happens before convertFile runs, so OUT is touched only by convertFile.
int convertCommand(int argc, char** argv) {
  ConvertRequest request;
  CLI::App app;
  app.add_option("IN", request.in)->required();
  app.add_option("OUT", request.out)->required();
  // Parsed into 64-bit locals and narrowed only when given, so the request keeps its own defaults
  // for absent options. The bounds (768000, 64) fit in int.
  int64_t rate = 0, rawRate = 0, rawChannels = 0;
  addWholeNumber(app, "--rate", rate, 1, 768000, "a rate in Hz from 1 to 768000");
  app.add_flag("--mono", request.mono);
  // Only a message is passed here; the 1 to 384000 range is enforced after parsing.
  addDecimalFraction(app, "--highpass", request.highpassHz,
                     "a frequency in Hz from 1 to 384000");
  app.add_option("--loudness", request.loudnessLufs)->check(CLI::Range(-70.0, 0.0));
  app.add_flag("--raw", request.raw);
  addWholeNumber(app, "--raw-rate", rawRate, 1, 768000, "a sample rate in Hz from 1 to 768000");
  addWholeNumber(app, "--raw-channels", rawChannels, 1, 64, "a channel count from 1 to 64");
  catchSignals("convert", SignalMode::kEndAtOnce);
  const int parsed = parseArguments(app, "convert", kConvertUsage, argc, argv);
  // A result of 0 or more is the exit status to end with, and a negative one lets the command go
  // on.
  if (parsed >= 0) return parsed;
  // Checked only when the option was given, so an unset default is never held to the range.
  if (app.count("--highpass") > 0 && (request.highpassHz < 1.0 || request.highpassHz > 384000.0)) {
    return usageError("convert", kConvertUsage,
                      "--highpass takes a frequency in Hz from 1 to 384000");
  }
  if (app.count("--rate") > 0) request.rate = static_cast<int>(rate);
  if (app.count("--raw-rate") > 0) request.rawFormat.rate = static_cast<int>(rawRate);
  if (app.count("--raw-channels") > 0) request.rawFormat.channels = static_cast<int>(rawChannels);
  // Headerless input: --raw, or a name that says it (then --raw-rate and --raw-channels may
  // correct the rate and channels of headerless PCM).
  const bool rawDetails = app.count("--raw-rate") > 0 || app.count("--raw-channels") > 0;
  const RawFormat* named = rawFormatOfName(request.in);
  // Without --raw, the --raw-* options turn raw reading on only for a signed 16-bit name. For
  // example, IN.sln48 with --raw-rate 16000 is read at 16000 Hz with the name's channel count.
  // IN.ulaw with --raw-rate is refused, because its format fixes the rate.
  if (!request.raw && rawDetails) {
    if (named == nullptr || named->encoding != RawEncoding::kSigned16) {
      return usageError("convert", kConvertUsage,
                        "--raw-rate and --raw-channels describe headerless PCM: give --raw, or a "
                        "name such as IN.raw");
    }
    request.raw = true;
    if (app.count("--raw-rate") == 0) request.rawFormat.rate = named->rate;
    if (app.count("--raw-channels") == 0) request.rawFormat.channels = named->channels;
  } else if (request.raw && named != nullptr && named->encoding == RawEncoding::kSigned16 &&
             app.count("--raw-rate") == 0) {
    request.rawFormat.rate = named->rate;
  }
  // Given as a flag because loudnessLufs alone cannot tell a default apart from a value the user
  // asked for.
  request.loudness = app.count("--loudness") > 0;
  std::string error;
  // Catches combinations that parsing cannot see, and reports them as wrong usage (exit 2).
  if (!checkConvertRequest(request, error)) return usageError("convert", kConvertUsage, error);

  // The input first: nothing is touched when it cannot be read.
  const InputCheck input = checkInput(request.in, error);
  // Standard input is refused as IN, since this command reads only named files.
  if (input == InputCheck::kStandard) {
    return usageError("convert", kConvertUsage, "IN is a file: standard input is not read here");
  }
  if (input == InputCheck::kRefused) {
    std::fprintf(stderr, "quenbar convert: %s: %s\n", shown(request.in).c_str(), error.c_str());
    return kExitFailed;
  }
  // Catches IN and OUT naming one file under different paths, which would otherwise be destroyed
  // by the replacement.
  if (sameFile(request.in, request.out)) {
    std::fprintf(stderr, "quenbar convert: cannot write %s: it is the input file itself; it is "
                 "left as it is\n", shown(request.out).c_str());
    return kExitFailed;
  }
  ConvertOutcome outcome;
  // On failure, error holds the reason and OUT is left as it was. On success, outcome describes
  // what was written.
  const bool ok = convertFile(request, outcome, error);
  if (!ok) {
    std::fprintf(stderr, "quenbar convert: %s -> %s: %s\n", shown(request.in).c_str(),
                 shown(request.out).c_str(), error.c_str());
    return kExitFailed;
  }
  const std::string in = shown(request.in);
  // The two cases exclude each other. When no block is above -70 LUFS, no gain is applied. When
  // the gain is capped by the true-peak limit, the message reports both the target and what was
  // actually reached.
  if (outcome.measured) {
    if (outcome.tooQuiet) {
      std::fprintf(stderr, "quenbar convert: %s: too quiet to measure its loudness (no block "
                   "above -70 LUFS); no gain applied\n", in.c_str());
    } else if (outcome.gainLimited) {
      std::fprintf(stderr, "quenbar convert: %s: %.1f LUFS would take the true peak past %.1f "
                   "dBTP; the gain stops at %+.2f dB, for %.1f LUFS and a true peak of %.1f "
                   "dBTP\n", in.c_str(), request.loudnessLufs, kMaxTruePeakDb, outcome.gainDb,
                   outcome.reachedLufs, outcome.reachedPeakDb);
    }
  }
  if (outcome.clipped > 0) {
    std::fprintf(stderr, "quenbar convert: %s: %" PRIu64 " samples clipped\n", in.c_str(),
                 outcome.clipped);
  }
  // The temporary std::string behind the channel text lives until the end of the full expression,
  // so its c_str() stays valid for this call. Seconds are frames divided by rate, so 16000 frames
  // at 8000 Hz prints 2.00.
  std::printf("%s: %s, %d Hz %s, %" PRIu64 " samples, %.2f seconds of audio (%s input)\n",
              shown(request.out).c_str(), outcome.format->description, outcome.rate,
              outcome.channels == 1 ? "mono" : outcome.channels == 2 ? "stereo" :
              (std::to_string(outcome.channels) + " channels").c_str(),
              outcome.frames, static_cast<double>(outcome.frames) / outcome.rate,
              outcome.inputKind.c_str());
  // Printed only when a loudness was actually measured and a gain computed, so the summary never
  // shows meaningless values for too-quiet input.
  if (outcome.measured && !outcome.tooQuiet) {
    std::printf("loudness: %.1f LUFS, true peak %.1f dBTP; gain %+.2f dB: %.1f LUFS, true peak "
                "%.1f dBTP\n", outcome.loudnessLufs, outcome.truePeakDb, outcome.gainDb,
                outcome.reachedLufs, outcome.reachedPeakDb);
  }
  return kExitDone;
}

}  // namespace cli
