// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar gsm IN OUT: any audio to GSM 06.10 (a GSM 6.10 WAVE file, or raw frames for OUT ending
// in .gsm); quenbar gsm --decode IN OUT: GSM 06.10 back to a 16-bit PCM WAVE file.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/audio_input.h"
#include "cli/audio_output.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/pcm_convert.h"

namespace cli {
namespace {

// Printed whole on standard output for --help (exit 0) and on standard error after each usage
// error (exit 2), so one text serves both.
const char kGsmUsage[] =
    "usage: quenbar gsm IN OUT\n"
    "       quenbar gsm --raw [--raw-rate HZ] [--raw-channels N] IN OUT\n"
    "       quenbar gsm --decode IN OUT\n"
    "\n"
    "Encodes IN to GSM 06.10 at 8000 Hz mono. IN may be MPEG audio, WAVE (any PCM width,\n"
    "float, A-law, mu-law), RF64, FLAC, Ogg Vorbis, AIFF, CAF or Sun AU, told apart by their\n"
    "content, or headerless 16-bit little-endian PCM: with --raw (8000 Hz mono unless\n"
    "--raw-rate and --raw-channels say otherwise), or named .raw, .pcm, .sln (8000 Hz mono)\n"
    "or .sln12 .sln16 .sln24 .sln32 .sln44 .sln48 .sln96 .sln192 (that many kHz). Anything\n"
    "else is refused: \"not a recognised audio format\". Stereo is\n"
    "mixed to mono (the mean of the channels) and other rates are resampled to 8000 Hz.\n"
    "OUT ending in .gsm gets raw 33-byte GSM 06.10 frames (the last one filled up with\n"
    "silence); any other OUT a GSM 6.10 WAVE file (format 49, 65-byte blocks of 320 samples;\n"
    "samples that do not fill a last block are dropped).\n"
    "\n"
    "With --decode, IN is a GSM 6.10 WAVE file or raw GSM 06.10 frames, and OUT becomes a\n"
    "16-bit PCM WAVE file.\n"
    "\n"
    "OUT is replaced only when the whole conversion succeeded. Exit status: 0 done, 1 failed,\n"
    "2 wrong usage, 128 + N when signal N ended it (130 Ctrl-C).\n";

// Samples asked of readConverted per loop turn in both encode and decode, and the size of the
// int16_t buffer each allocates; at the 8000 Hz that encode asks for, one full read is 4096 / 8000
// = 0.512 seconds.
constexpr long kFrames = 4096;

// Reports a failure that involves both names as "quenbar gsm: IN -> OUT: message" and returns exit
// status 1, so callers can end with return fail(...).
int fail(const char* inName, const char* outName, const std::string& message) {
  std::fprintf(stderr, "quenbar gsm: %s -> %s: %s\n", inName, outName, message.c_str());
  return 1;
}

// Runs input, conversion, GSM writer and output file as one pipeline. Each stage is opened only
// after the one before it succeeded, and the stages are closed in reverse order on every path. The
// output is committed only when reading, writing and finishing all succeeded. rawInput is null
// unless IN is headerless PCM.
int encode(const char* inName, const char* outName, const RawFormat* rawInput) {
  AudioInput input;
  std::string error;
  // Failures before the output is opened name only IN, since OUT has not been touched yet.
  if (!openAudioInput(inName, InputPurpose::kAnyAudio, rawInput, input, error)) {
    std::fprintf(stderr, "quenbar gsm: %s: %s\n", inName, error.c_str());
    return 1;
  }
  PcmConversion conversion;
  // 8000 is the sample rate encode asks the conversion for; on failure the input is closed here
  // because fail only prints.
  if (!startConversion(conversion, input, 8000, true, error)) {
    closeAudioInput(input);
    return fail(inName, outName, error);
  }
  OutputFile output;
  // Opened only after the input and conversion are known to work, so a refused input leaves OUT as
  // it was; on failure the conversion ends before the input closes, the reverse of the order they
  // were started in.
  if (!openOutputFile(outName, inName, output, error)) {
    endConversion(conversion);
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar gsm: cannot write %s: %s\n", outName, error.c_str());
    return 1;
  }
  // The output name alone chooses the layout: when it names raw GSM, startGsmWriter gets false as
  // its third argument (the negation of raw), otherwise true.
  const bool raw = namesRawGsm(outName);
  GsmWriter writer;
  // If the writer cannot start, ok is false, the loop below is skipped and its error reaches fail
  // through the common cleanup.
  bool ok = startGsmWriter(writer, output.file, !raw, error);
  uint64_t samples = 0;
  std::vector<int16_t> pcm(kFrames);
  // A negative count takes the message from conversion.error, zero ends the input, and any
  // positive count is passed straight to writeGsm; the first failure stops the loop with error
  // set.
  while (ok) {
    const long got = readConverted(conversion, pcm.data(), kFrames);
    if (got < 0) {
      error = conversion.error;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      // Counted only to tell an empty input apart; the summary counts writer.units instead.
      samples += static_cast<uint64_t>(got);
      ok = writeGsm(writer, pcm.data(), got, error);
    }
  }
  // An input that yields no samples at all fails here instead of producing an output with no
  // frames.
  if (ok && samples == 0) {
    error = "it holds no audio";
    ok = false;
  }
  // finishGsmWriter runs only after success, while endGsmWriter runs on both paths.
  if (ok) ok = finishGsmWriter(writer, error);
  endGsmWriter(writer);
  endConversion(conversion);
  // Copied before closeAudioInput so the summary line does not read the input after it is closed.
  const std::string kind = input.description;
  closeAudioInput(input);
  if (ok) {
    // The commit can fail on its own and then takes the same failure path with its message.
    ok = commitOutputFile(output, error);
  } else {
    abandonOutputFile(output);
  }
  if (!ok) return fail(inName, outName, error);
  // Reported on standard error only after success, so standard output keeps just the summary line.
  if (conversion.clipped > 0) {
    std::fprintf(stderr, "quenbar gsm: %s: %" PRIu64 " samples clipped\n", inName,
                 conversion.clipped);
  }
  // Raw frames hold 160 samples and WAVE blocks 320, both at 8000 Hz: 50 raw frames give 50 * 160
  // / 8000 = 1.00 second, as do 25 blocks.
  if (raw) {
    std::printf("%s: %" PRIu64 " frames, %.2f seconds of audio (%s input)\n", outName, writer.units,
                writer.units * 160 / 8000.0, kind.c_str());
  } else {
    std::printf("%s: %" PRIu64 " blocks, %.2f seconds of audio (%s input)\n", outName,
                writer.units, writer.units * 320 / 8000.0, kind.c_str());
  }
  return 0;
}

// Mirrors encode but opens IN as GSM only, passes 0 where encode passes 8000, and writes a
// one-channel WAVE at the input's own sample rate.
int decode(const char* inName, const char* outName) {
  AudioInput input;
  std::string error;
  if (!openAudioInput(inName, InputPurpose::kGsmOnly, nullptr, input, error)) {
    std::fprintf(stderr, "quenbar gsm: %s: %s\n", inName, error.c_str());
    return 1;
  }
  PcmConversion conversion;
  OutputFile output;
  if (!startConversion(conversion, input, 0, true, error)) {
    closeAudioInput(input);
    return fail(inName, outName, error);
  }
  if (!openOutputFile(outName, inName, output, error)) {
    endConversion(conversion);
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar gsm: cannot write %s: %s\n", outName, error.c_str());
    return 1;
  }
  PcmWriter writer;
  // Takes the rate from input.sampleRate and a channel count of 1.
  bool ok = startPcmWriter(writer, output.file, true, input.sampleRate, 1, error);
  uint64_t samples = 0;
  std::vector<int16_t> pcm(kFrames);
  while (ok) {
    const long got = readConverted(conversion, pcm.data(), kFrames);
    if (got < 0) {
      error = conversion.error;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      samples += static_cast<uint64_t>(got);
      ok = writePcm(writer, pcm.data(), got, error);
    }
  }
  // A readable input that decodes to no samples fails instead of giving an empty WAVE.
  if (ok && samples == 0) {
    error = "it holds no GSM frames";
    ok = false;
  }
  if (ok) ok = finishPcmWriter(writer, error);
  endConversion(conversion);
  const std::string kind = input.description;
  // Kept with kind before the input is closed; it divides the sample count in the summary, so
  // 16000 samples at 8000 Hz print as 2.00 seconds.
  const int rate = input.sampleRate;
  closeAudioInput(input);
  if (ok) {
    ok = commitOutputFile(output, error);
  } else {
    abandonOutputFile(output);
  }
  if (!ok) return fail(inName, outName, error);
  std::printf("%s: %" PRIu64 " samples, %.2f seconds of audio (%s input)\n", outName, samples,
              static_cast<double>(samples) / rate, kind.c_str());
  return 0;
}

}  // namespace

// True when --help or -h appears at any position, even where a value or a name is expected;
// gsmCommand checks it before parsing, so help wins over every other argument and nothing else is
// validated.
bool wantsHelp(int argc, char** argv) {
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// Parses the arguments by hand, resolves whether IN is headerless PCM, checks IN and standard
// output, then hands off to encode or decode and returns its status; usage errors return 2 and
// refused inputs 1.
int gsmCommand(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kGsmUsage, stdout);
    return 0;
  }
  // A signal ends the conversion at once, removing the temporary output.
  catchSignals("gsm", SignalMode::kEndAtOnce);
  bool decoding = false;
  bool rawFlag = false;
  bool rateGiven = false;
  bool channelsGiven = false;
  RawFormat raw;
  const char* names[2] = {nullptr, nullptr};
  // Names seen so far; set to 3 as a marker once a third name appears, so the check after the loop
  // can tell too few from too many.
  int count = 0;
  auto usageError = [](const char* text) {
    std::fprintf(stderr, "quenbar gsm: %s\n\n", text);
    std::fputs(kGsmUsage, stderr);
    return 2;
  };
  for (int i = 0; i < argc; ++i) {
    const bool rate = std::strcmp(argv[i], "--raw-rate") == 0;
    // Only the first --decode matches here; a repeated one falls through to the unknown-option
    // branch.
    if (std::strcmp(argv[i], "--decode") == 0 && !decoding) {
      decoding = true;
    } else if (std::strcmp(argv[i], "--raw") == 0) {
      rawFlag = true;
    } else if (rate || std::strcmp(argv[i], "--raw-channels") == 0) {
      // A whole decimal number within the range, nothing else.
      const long most = rate ? 768000 : 64;
      long value = 0;
      // The next argument is always consumed as the value, even when it looks like an option:
      // "--raw-rate --raw" is a bad rate, and a missing value becomes an empty text, which is
      // invalid.
      const char* text = i + 1 < argc ? argv[++i] : "";
      bool valid = *text != '\0';
      for (const char* c = text; valid && *c != '\0'; ++c) {
        // value is checked against the limit before it grows, so parsing stops at the first digit
        // after the limit is passed and the long cannot overflow: "99999999" as a rate fails at
        // the seventh digit, once value is 999999. Leading zeros pass: "08000" is 8000.
        valid = *c >= '0' && *c <= '9' && value <= most;
        value = value * 10 + (*c - '0');
      }
      // The range is checked again after the loop because the last digit can cross the limit:
      // "768001" ends with value 768001 and is refused, as is "0".
      if (!valid || value < 1 || value > most) {
        return usageError(rate ? "--raw-rate takes a sample rate in Hz, 1 to 768000"
                               : "--raw-channels takes a channel count, 1 to 64");
      }
      (rate ? raw.rate : raw.channels) = static_cast<int>(value);
      (rate ? rateGiven : channelsGiven) = true;
    } else if (argv[i][0] == '-' && argv[i][1] == '-') {
      std::fprintf(stderr, "quenbar gsm: unknown option %s\n\n", argv[i]);
      std::fputs(kGsmUsage, stderr);
      return 2;
    } else if (count < 2) {
      names[count++] = argv[i];
    } else {
      count = 3;
    }
  }
  if (count != 2) {
    std::fprintf(stderr, "quenbar gsm: %s\n\n", count < 2 ? "IN and OUT are needed" : "too many names");
    std::fputs(kGsmUsage, stderr);
    return 2;
  }
  const bool rawDetails = rateGiven || channelsGiven;
  // Any raw option with --decode is refused, even --raw alone.
  if (decoding && (rawFlag || rawDetails)) {
    return usageError("--decode reads GSM 06.10; --raw, --raw-rate and --raw-channels are for "
                      "encoding");
  }
  // Headerless input: --raw, or a name that says it; --raw-rate and --raw-channels describe it.
  const RawFormat* named = rawFormatOfName(names[0]);
  // A raw name applies only without --raw and fills in just what was not given: IN.sln16 with
  // --raw-channels 2 takes its rate from the name and 2 channels. With --raw, the name's format is
  // not used.
  if (!rawFlag && named != nullptr) {
    if (!rateGiven) raw.rate = named->rate;
    if (!channelsGiven) raw.channels = named->channels;
    rawFlag = true;
  }
  // Checked after the name lookup, so --raw-rate with IN.raw is accepted.
  if (rawDetails && !rawFlag) {
    return usageError("--raw-rate and --raw-channels describe headerless input: give --raw, or "
                      "a name such as IN.raw");
  }
  // Only a regular file is read: a FIFO would wait for a writer, a device (/dev/zero) never
  // ends.
  std::string error;
  // Any result other than a regular file ends with status 1 before IN is opened or OUT is touched.
  if (checkInput(names[0], error, false) != InputCheck::kFile) {
    std::fprintf(stderr, "quenbar gsm: %s: %s\n", shown(names[0]).c_str(), error.c_str());
    return 1;
  }
  // Standard output opened on the input (1<>IN) would get the summary line.
  if (standardOutputIs(names[0])) {
    std::fprintf(stderr, "quenbar gsm: cannot write standard output: it is the input file "
                 "itself; it is left as it is\n");
    return 1;
  }
  // raw is a local of this function, so its address stays valid for the whole encode call; without
  // headerless input encode gets null.
  return decoding ? decode(names[0], names[1]) : encode(names[0], names[1], rawFlag ? &raw : nullptr);
}

}  // namespace cli
