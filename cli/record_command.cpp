// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar record [--gsm|--pcm] OUT [--seconds N]: records the default audio input into a GSM 6.10
// or 16-bit PCM WAVE file with the library's recorders.
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "cli/audio_output.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "gsmwav/gsm_wave.h"
#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/recorder.h"
#include "platform/file.h"
#include "platform/text.h"
#include "platform/wavein.h"

namespace cli {
namespace {

const char kRecordUsage[] =
    "usage: quenbar record [--gsm|--pcm] OUT [--seconds N]\n"
    "\n"
    "Records ALSA's default capture device (8000 Hz, 16-bit, mono) into OUT, a GSM 6.10 WAVE\n"
    "file (--gsm, the default) or a 16-bit PCM WAVE file (--pcm), until Ctrl-C or for exactly\n"
    "N seconds of samples (GSM keeps whole blocks of 320 samples, 40 ms). On a terminal the\n"
    "time recorded is shown. OUT is replaced only when the recording is complete; a second\n"
    "Ctrl-C ends at once, leaving OUT as it was.\n"
    "\n"
    "Exit status: 0 recorded, 1 no capture device or a failure, 2 wrong usage,\n"
    "130 ended by a second Ctrl-C.\n";

// Seconds without a new buffer after which the device is taken to have stopped delivering.
constexpr double kStallSeconds = 5.0;

// One kind of recorder as plain function pointers. `start` takes the UTF-16 output path,
// `progress` gives the count of half-second buffers captured so far, and `kind` is named in the
// final summary line.
struct Recorder {
  int32_t (*start)(const char16_t*);
  int32_t (*stop)();
  gsmwav::RecorderProgress (*progress)();
  const char* kind;
};

// Seconds on the steady clock. Only differences between two calls are used, for the stall check.
double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Turns a start result code into a message on stderr. A code not listed is printed as a number.
void startFailure(int32_t result, const char* outName) {
  switch (result) {
    case QUENBAR_GSM_DEVICE_UNAVAILABLE:
      std::fprintf(stderr,
                   "quenbar record: no capture device can be opened (%s).\n"
                   "quenbar records from ALSA's \"default\" capture device: check that a microphone "
                   "is connected and that ALSA's configuration provides one.\n",
                   platform::waveInLastOpenError());
      break;
    case QUENBAR_GSM_QUEUE_FAILED:
      std::fprintf(stderr, "quenbar record: the capture device failed before recording began\n");
      break;
    case QUENBAR_GSM_START_FAILED:
      std::fprintf(stderr, "quenbar record: the capture device could not be started\n");
      break;
    case QUENBAR_GSM_OUTPUT_UNAVAILABLE:
      std::fprintf(stderr, "quenbar record: cannot create %s\n", outName);
      break;
    case QUENBAR_GSM_CODEC_UNAVAILABLE:
      std::fprintf(stderr, "quenbar record: cannot create a GSM codec state\n");
      break;
    case QUENBAR_GSM_WRITE_FAILED:
      std::fprintf(stderr, "quenbar record: cannot write %s\n", outName);
      break;
    case QUENBAR_GSM_RECORDER_BUSY:
      std::fprintf(stderr, "quenbar record: the recorder is already recording\n");
      break;
    default:
      std::fprintf(stderr, "quenbar record: recording could not start (result %d)\n", result);
  }
}

// Cuts a finished recording to `samples` samples: a 16-bit PCM WAVE file to exactly that many, a
// GSM 6.10 WAVE file to the whole blocks of 320 samples among them. False with the system's
// reason.
bool cutRecording(const std::string& path, bool gsm, int64_t samples, std::string& error) {
  std::u16string path16;
  // Opened "r+b" so the file can be truncated and its sizes rewritten in place. A name that is not
  // valid UTF-8 also ends here with a null file.
  std::FILE* file = platform::narrowToWide(path.c_str(), path16)
                        ? platform::openFile(path16.c_str(), u"r+b")
                        : nullptr;
  if (file == nullptr) {
    error = systemReason();
    return false;
  }
  bool ok;
  if (gsm) {
    // Drops any partial block. With 320-sample blocks, 2.3 s (18400 samples) gives 57 blocks, that
    // is 18240 samples, and the file is cut to the header plus 57 block sizes.
    const int64_t blocks = samples / gsmwav::kGsmBlockSamples;
    const int64_t length = gsmwav::kGsmHeaderBytes + blocks * gsmwav::kGsmBlockBytes;
    gsmwav::GsmWaveHeader header = gsmwav::kProvisionalGsmWaveHeader;
    // Cuts only when the file already holds at least that length. finishGsmWaveFile then writes
    // the header for the kept block count, starting from the provisional header.
    ok = platform::fileSize(file) >= length && platform::truncateFile(file, length) &&
         gsmwav::finishGsmWaveFile(file, header, static_cast<int32_t>(blocks));
  } else {
    // Mono 16-bit data after a 44-byte header. For 18400 samples, data is 36800 bytes, the file is
    // cut to 36844, the RIFF size at offset 4 becomes 36836 and the data size at offset 40 becomes
    // 36800.
    const int64_t data = samples * 2;
    uint8_t sizes[4];
    // Stores `v` into `sizes` little-endian, lowest byte first.
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) sizes[i] = static_cast<uint8_t>(v >> (8 * i));
    };
    ok = platform::fileSize(file) >= 44 + data && platform::truncateFile(file, 44 + data);
    put32(static_cast<uint32_t>(data + 36));
    ok = ok && platform::seekFile(file, 4, SEEK_SET) && std::fwrite(sizes, 1, 4, file) == 4;
    put32(static_cast<uint32_t>(data));
    ok = ok && platform::seekFile(file, 40, SEEK_SET) && std::fwrite(sizes, 1, 4, file) == 4;
  }
  if (!ok) error = systemReason();
  // A close failure replaces the error only when everything before it succeeded, so the first
  // reason found is the one reported.
  if (std::fclose(file) != 0 && ok) {
    error = systemReason();
    ok = false;
  }
  return ok;
}

}  // namespace

// Parses options, opens a temporary output, starts the chosen recorder and polls its progress
// until a signal, the wanted length or a stall. It then stops the recorder, trims to the exact
// length and commits the file over OUT. Every failure after opening abandons the temporary file.
int recordCommand(int argc, char** argv) {
  Recorder gsmRecorder = {GSMSoundRecorderStart, GSMSoundRecorderStop, gsmwav::gsmRecorderProgress,
                          "GSM 6.10 WAVE"};
  Recorder pcmRecorder = {GSMWAVSoundRecorderStart, GSMWAVSoundRecorderStop,
                          gsmwav::pcmRecorderProgress, "16-bit PCM WAVE"};
  std::string outName;
  double seconds = 0;
  bool pcm = false;
  bool gsm = false;
  CLI::App app;
  app.add_option("OUT", outName)->required();
  app.add_flag("--pcm", pcm);
  app.add_flag("--gsm", gsm);
  addDecimalFraction(app, "--seconds", seconds, "a positive number of seconds");
  const int parsed = parseArguments(app, "record", kRecordUsage, argc, argv);
  if (parsed >= 0) return parsed;
  // The first signal stops the recording and keeps it whole; a second ends at once.
  catchSignals("record", SignalMode::kStopThenEnd);
  // Checked only when `--seconds` was given. `!(seconds > 0)` also rejects NaN, and values above
  // 1e7 are refused.
  if (app.count("--seconds") > 0 && (!(seconds > 0) || seconds > 1e7)) {
    return usageError("record", kRecordUsage, "--seconds needs a positive number of seconds");
  }
  if (pcm && gsm) return usageError("record", kRecordUsage, "--gsm and --pcm exclude each other");
  // GSM is the default; `--pcm` picks the PCM recorder.
  const Recorder recorder = pcm ? pcmRecorder : gsmRecorder;
  const std::string out = shown(outName);

  // The recording goes into a temporary file beside OUT, renamed over it once complete: a
  // missing device or a failure never touches OUT.
  OutputFile output;
  std::string error;
  if (!openOutputFile(outName.c_str(), nullptr, output, error)) {
    std::fprintf(stderr, "quenbar record: cannot create %s: %s\n", out.c_str(), error.c_str());
    return kExitFailed;
  }
  const bool direct = output.tempName.empty();  // a device or a pipe, written as it is
  // The recorder opens the file by its name: the temporary file's, in OUT's folder.
  const size_t slash = outName.rfind('/');
  const size_t tempSlash = output.tempName.rfind('/');
  const std::string recordPath =
      direct ? outName
             : (slash == std::string::npos ? "" : outName.substr(0, slash + 1)) +
                   (tempSlash == std::string::npos ? output.tempName
                                                   : output.tempName.substr(tempSlash + 1));
  std::u16string path16;
  if (!platform::narrowToWide(recordPath.c_str(), path16)) {
    abandonOutputFile(output);
    std::fprintf(stderr, "quenbar record: file names must be UTF-8\n");
    return kExitFailed;
  }

  platform::waveInQuietSystemMessages();
  int32_t result = recorder.start(path16.c_str());
  if (result != QUENBAR_GSM_OK) {
    startFailure(result, out.c_str());
    abandonOutputFile(output);
    return kExitFailed;
  }
  const bool terminal = platform::isTerminal(stderr);
  // Samples wanted, and the half-second buffers that bring them in.
  const int64_t wantedSamples = seconds > 0 ? static_cast<int64_t>(std::llround(seconds * 8000)) : -1;
  const int64_t wanted = wantedSamples > 0 ? (wantedSamples + 3999) / 4000 : -1;
  int64_t lastBuffers = 0;
  double lastProgress = now();
  bool stalled = false;
  // Polls every 100 ms. Each change in the buffer count resets the stall clock, and more than
  // kStallSeconds without one ends the loop as stalled.
  for (;;) {
    int64_t buffers = recorder.progress().buffers;
    if (terminal) std::fprintf(stderr, "\rrecording %s: %.1f s ", out.c_str(), buffers * 0.5);
    if (interruptCount > 0 || (wanted > 0 && buffers >= wanted)) break;
    if (buffers != lastBuffers) {
      lastBuffers = buffers;
      lastProgress = now();
    } else if (now() - lastProgress > kStallSeconds) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  int32_t stopped = recorder.stop();
  if (terminal) std::fputc('\n', stderr);
  // Read after `stop`, so buffers delivered while stopping are counted.
  const int64_t buffers = recorder.progress().buffers;
  int64_t samples = buffers * 4000;
  if (stopped == QUENBAR_GSM_WRITE_FAILED) {
    abandonOutputFile(output);
    std::fprintf(stderr, "quenbar record: writing %s failed; it is left as it was\n", out.c_str());
    return kExitFailed;
  }
  if (stopped < 0) {
    abandonOutputFile(output);
    std::fprintf(stderr, "quenbar record: stopping failed (result %d)\n", stopped);
    return kExitFailed;
  }
  // Trimming needs the file reopened by path, so a direct output (device or pipe) is never cut and
  // keeps its whole buffers.
  if (!direct && wantedSamples > 0 && samples > wantedSamples) {
    if (!cutRecording(recordPath, !pcm, wantedSamples, error)) {
      abandonOutputFile(output);
      std::fprintf(stderr, "quenbar record: cutting %s to %g seconds failed: %s\n", out.c_str(),
                   seconds, error.c_str());
      return kExitFailed;
    }
    samples = pcm ? wantedSamples : wantedSamples / gsmwav::kGsmBlockSamples * gsmwav::kGsmBlockSamples;
  } else if (!pcm) {
    // The uncut GSM file holds whole blocks only, so the reported length is rounded down to match.
    samples = samples / gsmwav::kGsmBlockSamples * gsmwav::kGsmBlockSamples;
  }
  // A stalled recording is still committed, so OUT keeps what arrived before the stall, but the
  // exit status is 1.
  if (!commitOutputFile(output, error)) {
    std::fprintf(stderr, "quenbar record: cannot write %s: %s\n", out.c_str(), error.c_str());
    return kExitFailed;
  }
  if (stalled) {
    std::fprintf(stderr,
                 "quenbar record: the capture device stopped delivering audio; %s holds the %.3f "
                 "seconds recorded before\n",
                 out.c_str(), samples / 8000.0);
    return kExitFailed;
  }
  if (interruptCount > 0) std::fprintf(stderr, "quenbar record: stopped by %s\n", interruptName());
  std::printf("%s: %.3f seconds recorded (%s)\n", out.c_str(), samples / 8000.0, recorder.kind);
  return kExitDone;
}

}  // namespace cli
