// quenbar decode IN OUT [--reference REF] [--rate HZ] [--mono]: MPEG audio to raw PCM or WAVE,
// with the decoder's report line and an optional comparison against reference samples; any other
// audio file, or any audio at another rate or in mono, through the conversion that quenbar gsm
// uses.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cli/audio_input.h"
#include "cli/audio_output.h"
#include "cli/commands.h"
#include "cli/pcm_convert.h"
#include "mp3/front/export.h"
#include "platform/file.h"
#include "platform/text.h"

namespace cli {
namespace {

const char kDecodeUsage[] =
    "usage: quenbar decode IN OUT [--reference REF]\n"
    "       quenbar decode IN OUT [--rate HZ] [--mono]\n"
    "\n"
    "Decodes the MPEG audio file IN (MPEG-1 and MPEG-2 Layers I, II, III, MPEG-2.5 Layer III;\n"
    "ID3 tags are skipped) into OUT: a PCM WAVE file when the last \".\" of OUT is followed by\n"
    "\"wav\" (out.wav, out.wave), otherwise bare 16-bit little-endian samples, channels\n"
    "interleaved. Prints one report line:\n"
    "  rate=HZ samples=N max_diff=D PSNR=P\n"
    "(samples over all channels). With --reference, the decoded samples are compared with REF,\n"
    "bare 16-bit little-endian samples in the same order; a PSNR below 96 dB prints\n"
    "\"PSNR compliance failed\". A progress bar is drawn on standard error when it is a\n"
    "terminal.\n"
    "\n"
    "Other audio files (WAVE, FLAC, Ogg Vorbis, AIFF, told apart by their content; raw\n"
    "16-bit 8000 Hz mono for a file of no known kind), and any input with --rate or --mono,\n"
    "are converted to 16-bit PCM: --rate HZ resamples (with libsoxr, as sox's default rate\n"
    "effect, without dither), --mono mixes the channels to their mean. OUT is then written\n"
    "only when the whole conversion succeeded, and one line tells what was written.\n"
    "\n"
    "Exit status: 0 done (also when IN holds no audio, without a reference); 1 the comparison\n"
    "failed, IN gave no audio while a reference was given, or reading or writing failed;\n"
    "2 wrong usage.\n";

constexpr int kBarWidth = 40;

struct Progress {
  int percent;  // last drawn, -1 before the first
};

void drawProgress(void* context, int32_t total, int32_t position, const mp3::FrameInfo*) {
  Progress* progress = static_cast<Progress*>(context);
  const int percent = total > 0 ? static_cast<int>(static_cast<int64_t>(position) * 100 / total) : 100;
  if (percent == progress->percent) return;
  progress->percent = percent;
  char bar[kBarWidth + 1];
  const int filled = percent * kBarWidth / 100;
  for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
  bar[kBarWidth] = '\0';
  std::fprintf(stderr, "\rdecoding [%s] %3d%%", bar, percent);
  std::fflush(stderr);
}

const char* failureText(mp3::DecodeToFileResult result) {
  switch (result) {
    case mp3::kDecodeInputTooLarge: return "the input is 2 GiB or larger and was not decoded";
    case mp3::kDecodeOutOfMemory:
      return "not enough memory for the input or the decoded audio; the output holds what was "
             "decoded";
    case mp3::kDecodeSizeLimit:
      return "the audio is longer than 32-bit sizes hold; the output holds its first "
             "2147483629 samples";
    case mp3::kDecodeWriteFailed: return "writing the output failed";
    default: return nullptr;
  }
}

// Converts any input to 16-bit PCM at `rate` Hz (0: its own) and in mono when asked: the path of
// every input that is not MPEG audio decoded as it is.
int convertToPcm(const char* inName, const char* outName, int rate, bool mono) {
  AudioInput input;
  std::string error;
  if (!openAudioInput(inName, InputPurpose::kAnyAudio, input, error)) {
    std::fprintf(stderr, "quenbar decode: %s: %s\n", inName, error.c_str());
    return 1;
  }
  PcmConversion conversion;
  if (!startConversion(conversion, input, rate, mono, error)) {
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", inName, outName, error.c_str());
    return 1;
  }
  OutputFile output;
  if (!openOutputFile(outName, inName, output, error)) {
    endConversion(conversion);
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar decode: cannot write %s: %s\n", outName, error.c_str());
    return 1;
  }
  const int channels = conversion.outputChannels;
  const int outputRate = conversion.outputRate;
  PcmWriter writer;
  bool ok = startPcmWriter(writer, output.file, mp3::outputIsWave(outName), outputRate, channels,
                           error);
  constexpr long kFrames = 4096;
  std::vector<int16_t> pcm(static_cast<size_t>(kFrames) * channels);
  uint64_t frames = 0;
  while (ok) {
    const long got = readConverted(conversion, pcm.data(), kFrames);
    if (got < 0) {
      error = conversion.error;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      frames += static_cast<uint64_t>(got);
      ok = writePcm(writer, pcm.data(), got, error);
    }
  }
  if (ok && frames == 0) {
    error = "it holds no audio";
    ok = false;
  }
  if (ok) ok = finishPcmWriter(writer, error);
  endConversion(conversion);
  const std::string kind = input.description;
  closeAudioInput(input);
  if (ok) {
    ok = commitOutputFile(output, error);
  } else {
    abandonOutputFile(output);
  }
  if (!ok) {
    std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", inName, outName, error.c_str());
    return 1;
  }
  if (conversion.clipped > 0) {
    std::fprintf(stderr, "quenbar decode: %s: %" PRIu64 " samples clipped\n", inName,
                 conversion.clipped);
  }
  std::printf("%s: %" PRIu64 " samples per channel, %d Hz, %d channel%s, %.2f seconds (%s "
              "input)\n", outName, frames, outputRate, channels, channels == 1 ? "" : "s",
              static_cast<double>(frames) / outputRate, kind.c_str());
  return 0;
}

// True when IN begins as MPEG audio, or cannot be read at all (the decoder then says so as it
// always has).
bool decodedAsMpeg(const char* name) {
  std::FILE* file = std::fopen(name, "rb");
  if (file == nullptr) return true;
  std::vector<uint8_t> head(64 * 1024);
  const size_t size = std::fread(head.data(), 1, head.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) return true;
  const InputKind kind = sniffKind(head.data(), size);
  return kind == InputKind::kMpeg || kind == InputKind::kEmpty;
}

}  // namespace

int decodeCommand(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kDecodeUsage, stdout);
    return 0;
  }
  const char* names[2] = {nullptr, nullptr};
  const char* referenceName = nullptr;
  int rate = 0;
  bool mono = false;
  int count = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--reference") == 0 && i + 1 < argc && referenceName == nullptr) {
      referenceName = argv[++i];
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc && rate == 0) {
      char* end = nullptr;
      const long value = std::strtol(argv[++i], &end, 10);
      if (end == argv[i] || *end != '\0' || value < 1 || value > 768000) {
        std::fprintf(stderr, "quenbar decode: --rate takes a sample rate in Hz (1 to 768000), "
                     "not '%s'\n\n", argv[i]);
        std::fputs(kDecodeUsage, stderr);
        return 2;
      }
      rate = static_cast<int>(value);
    } else if (std::strcmp(argv[i], "--mono") == 0 && !mono) {
      mono = true;
    } else if (count < 2 && std::strncmp(argv[i], "--", 2) != 0) {
      names[count++] = argv[i];
    } else {
      count = 3;
      break;
    }
  }
  if (count != 2) {
    std::fputs(kDecodeUsage, stderr);
    return 2;
  }
  const char* inName = names[0];
  const char* outName = names[1];
  const bool converting = rate != 0 || mono || !decodedAsMpeg(inName);
  if (converting && referenceName != nullptr) {
    std::fprintf(stderr, "quenbar decode: --reference compares the decoder's own output of MPEG "
                 "audio; it is not taken with --rate, --mono or other inputs\n\n");
    std::fputs(kDecodeUsage, stderr);
    return 2;
  }
  if (converting) return convertToPcm(inName, outName, rate, mono);

  uint8_t* reference = nullptr;
  int32_t referenceLength = 0;
  if (referenceName != nullptr) {
    std::u16string reference16;
    std::FILE* file = platform::narrowToWide(referenceName, reference16)
                          ? platform::openFile(reference16.c_str(), u"rb")
                          : nullptr;
    if (file == nullptr) {
      std::fprintf(stderr, "quenbar decode: cannot open the reference %s: %s\n", referenceName,
                   std::strerror(errno));
      return 1;
    }
    int32_t status = mp3::kFrontFailed;
    reference = mp3::readWholeFile(file, &referenceLength, &status);
    std::fclose(file);
    if (reference == nullptr) {
      std::fprintf(stderr, "quenbar decode: cannot read the reference %s%s\n", referenceName,
                   status == mp3::kFrontShortRead  ? ": it gave fewer bytes than its size"
                   : status == mp3::kFrontTooLarge ? ": it is 2 GiB or larger"
                                                   : "");
      return 1;
    }
  }

  // Neither the input nor the reference is ever emptied to make the output.
  const char* const keep[2] = {inName, referenceName};
  int kept = -1;
  std::FILE* output = mp3::createOutputFile(outName, keep, 2, &kept);
  if (output == nullptr) {
    if (kept >= 0) {
      std::fprintf(stderr, "quenbar decode: %s is the %s file; it is left as it is\n", outName,
                   kept == 0 ? "input" : "reference");
    } else {
      std::fprintf(stderr, "quenbar decode: cannot create %s: %s\n", outName, std::strerror(errno));
    }
    std::free(reference);
    return 1;
  }
  Progress progress = {-1};
  const bool showProgress = platform::isTerminal(stderr);
  mp3::DecodeToFileResult result = mp3::decodeToFile(
      inName, reference, static_cast<uint32_t>(referenceLength), output,
      mp3::outputIsWave(outName) ? 1 : 0, showProgress ? drawProgress : nullptr, &progress);
  if (progress.percent >= 0) std::fputc('\n', stderr);
  std::free(reference);
  if (std::fclose(output) != 0 && result == mp3::kDecodeDone) result = mp3::kDecodeWriteFailed;

  switch (result) {
    case mp3::kDecodeDone:
      return 0;
    case mp3::kDecodeNoAudio:
      std::fprintf(stderr, "quenbar decode: %s: no audio decoded (missing, unreadable or no MPEG "
                   "audio frames)\n", inName);
      return 0;
    case mp3::kDecodeComparisonFailed:
    case mp3::kDecodeInputMissing:
      return 1;  // the report said it on standard output
    default:
      std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", inName, outName, failureText(result));
      return 1;
  }
}

}  // namespace cli
