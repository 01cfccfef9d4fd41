// quenbar record [--gsm|--pcm] OUT [--seconds N]: records the default audio input into a GSM 6.10
// or 16-bit PCM WAVE file with the library's recorders.
#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cli/commands.h"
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
    "file (--gsm, the default) or a 16-bit PCM WAVE file (--pcm), for N seconds or until\n"
    "Ctrl-C; either way the file is completed. Audio comes in half-second buffers, so N is\n"
    "rounded up to a half second. On a terminal the elapsed time is shown while recording.\n";

// Seconds without a new buffer after which the device is taken to have stopped delivering.
constexpr double kStallSeconds = 5.0;

volatile sig_atomic_t interrupted = 0;

void onInterrupt(int) { interrupted = 1; }

struct Recorder {
  int32_t (*start)(const char16_t*);
  int32_t (*stop)();
  gsmwav::RecorderProgress (*progress)();
  const char* kind;
};

double now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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

}  // namespace

int recordCommand(int argc, char** argv) {
  if (wantsHelp(argc, argv)) {
    std::fputs(kRecordUsage, stdout);
    return 0;
  }
  Recorder gsmRecorder = {GSMSoundRecorderStart, GSMSoundRecorderStop, gsmwav::gsmRecorderProgress,
                          "GSM 6.10 WAVE"};
  Recorder pcmRecorder = {GSMWAVSoundRecorderStart, GSMWAVSoundRecorderStop,
                          gsmwav::pcmRecorderProgress, "16-bit PCM WAVE"};
  Recorder recorder = gsmRecorder;
  const char* outName = nullptr;
  double seconds = 0;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "--gsm") == 0) {
      recorder = gsmRecorder;
    } else if (std::strcmp(argv[i], "--pcm") == 0) {
      recorder = pcmRecorder;
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      char* end = nullptr;
      errno = 0;
      seconds = std::strtod(argv[++i], &end);
      if (end == argv[i] || *end != '\0' || errno != 0 || !(seconds > 0) || seconds > 1e7) {
        std::fprintf(stderr, "quenbar record: --seconds needs a positive number, not '%s'\n", argv[i]);
        return 2;
      }
    } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
      std::fprintf(stderr, "quenbar record: unknown option '%s'\n\n", argv[i]);
      std::fputs(kRecordUsage, stderr);
      return 2;
    } else if (outName == nullptr) {
      outName = argv[i];
    } else {
      std::fputs(kRecordUsage, stderr);
      return 2;
    }
  }
  if (outName == nullptr) {
    std::fputs(kRecordUsage, stderr);
    return 2;
  }
  std::u16string out16;
  if (!platform::narrowToWide(outName, out16)) {
    std::fprintf(stderr, "quenbar record: file names must be UTF-8\n");
    return 1;
  }

  struct sigaction action = {};
  action.sa_handler = onInterrupt;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  platform::waveInQuietSystemMessages();
  int32_t result = recorder.start(out16.c_str());
  if (result != QUENBAR_GSM_OK) {
    startFailure(result, outName);
    // Without a device the recorder leaves an empty recording behind; nobody asked for that.
    if (result >= QUENBAR_GSM_DEVICE_UNAVAILABLE && result <= QUENBAR_GSM_START_FAILED) {
      std::FILE* left = platform::openFile(out16.c_str(), u"rb");
      bool regular = left != nullptr && platform::isRegularFile(left);
      if (left != nullptr) std::fclose(left);
      if (regular) platform::removeFile(out16.c_str());
    }
    return 1;
  }
  bool terminal = platform::isTerminal(stderr);
  int64_t wanted = seconds > 0 ? static_cast<int64_t>(std::ceil(seconds * 2)) : -1;
  int64_t lastBuffers = 0;
  double lastProgress = now();
  bool stalled = false;
  for (;;) {
    int64_t buffers = recorder.progress().buffers;
    if (terminal) std::fprintf(stderr, "\rrecording %s: %.1f s ", outName, buffers * 0.5);
    if (interrupted || (wanted > 0 && buffers >= wanted)) break;
    if (buffers != lastBuffers) {
      lastBuffers = buffers;
      lastProgress = now();
    } else if (now() - lastProgress > kStallSeconds) {
      stalled = true;
      break;
    }
    timespec pause = {0, 100 * 1000 * 1000};
    nanosleep(&pause, nullptr);  // cut short by Ctrl-C
  }
  int32_t stopped = recorder.stop();
  if (terminal) std::fputc('\n', stderr);
  double recorded = recorder.progress().buffers * 0.5;
  if (stopped == QUENBAR_GSM_WRITE_FAILED) {
    std::fprintf(stderr,
                 "quenbar record: writing %s failed; it holds the audio written before the "
                 "failure\n",
                 outName);
    return 1;
  }
  if (stopped < 0) {
    std::fprintf(stderr, "quenbar record: stopping failed (result %d)\n", stopped);
    return 1;
  }
  if (stalled) {
    std::fprintf(stderr,
                 "quenbar record: the capture device stopped delivering audio; %s holds the %.1f "
                 "seconds recorded before\n",
                 outName, recorded);
    return 1;
  }
  std::printf("%s: %.1f seconds recorded (%s)\n", outName, recorded, recorder.kind);
  return 0;
}

}  // namespace cli
