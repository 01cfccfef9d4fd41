// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar play FILE...: MPEG audio through libquenbar to ALSA's "default" playback device,
// gapless across consecutive files of one format.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include <quenbar/mp3.h>

#include "cli/channels.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "platform/file.h"
#include "platform/waveout.h"

namespace cli {
namespace {

const char kPlayUsage[] =
    "usage: quenbar play [--start N] FILE...\n"
    "\n"
    "Plays MPEG audio files on ALSA's \"default\" playback device (your ALSA configuration\n"
    "chooses the output). Gapless: files of one format follow each other without a gap, as\n"
    "the tracks of an album should. A file that cannot be played is skipped with a message.\n"
    "On a terminal, a title line and the time played are shown. Ctrl-C stops at once.\n"
    "\n"
    "  --start N   begin the first file at sample N (per channel)\n"
    "\n"
    "Exit status: 0 all played, 1 no playback device or a file not played, 2 wrong usage,\n"
    "128 + N when signal N stopped it (130 Ctrl-C).\n";

// Frames asked of each read. The `pcm` and `kept` buffers hold `kChunk * 2` samples, so one read
// fits at most two interleaved channels.
constexpr long kChunk = 4608;

// Truncates the sample count to tenths of a second, then prints minutes:seconds.tenths. For
// example, 3 000 000 samples at 48000 Hz give 625 tenths, shown as "1:02.5". A rate of 0 or less
// gives "0:00.0".
std::string clock(int64_t samples, int rate) {
  const int64_t tenths = rate > 0 ? samples * 10 / rate : 0;
  char text[32];
  std::snprintf(text, sizeof text, "%" PRId64 ":%02d.%d", tenths / 600,
                static_cast<int>(tenths / 10 % 60), static_cast<int>(tenths % 10));
  return text;
}

// Lives across all files of one run. `device` stays open from file to file, and `rate` and
// `channels` are the format it was opened with. `terminal` turns on the title and progress lines
// on stderr.
struct Player {
  platform::WaveOutDevice* device = nullptr;
  int rate = 0;
  int channels = 0;
  bool terminal = false;
};

// Only kNoDevice and kDeviceFailed end the whole command with status 1. kInterrupted ends it with
// the signal's status. kSkipped moves on to the next file but makes the final status 1.
enum class Played { kDone, kSkipped, kNoDevice, kDeviceFailed, kInterrupted };

// Plays one file from sample `start` (per channel, 0 for none). Reads chunks until the end of the
// stream, an error, a format change it cannot follow, a failed device or a signal. The decoder is
// closed on every return after it opens.
Played playFile(Player& p, const std::string& name, int64_t start) {
  const std::string shownName = shown(name);
  std::string error;
  // Anything but a regular file is skipped. An empty error with a non-file result is reported as
  // standard input, which play does not take.
  if (checkInput(name, error) != InputCheck::kFile) {
    std::fprintf(stderr, "quenbar play: %s: %s; skipped\n", shownName.c_str(),
                 error.empty() ? "standard input is not taken" : error.c_str());
    return Played::kSkipped;
  }
  int result = 0;
  quenbar_mp3* h = quenbar_mp3_open_file(name.c_str(), 0, &result);
  if (h == nullptr) {
    std::fprintf(stderr, "quenbar play: %s: %s; skipped\n", shownName.c_str(),
                 result == QUENBAR_MP3_ENOAUDIO ? "no MPEG audio frames found"
                                                : quenbar_strerror(result));
    return Played::kSkipped;
  }
  quenbar_mp3_info info;
  quenbar_mp3_get_info(h, &info);
  // `result` is assigned inside the test so the seek's error code reaches the message.
  if (start > 0 && (result = quenbar_mp3_seek(h, start)) != 0) {
    std::fprintf(stderr, "quenbar play: %s: cannot start at sample %" PRId64 ": %s; skipped\n",
                 shownName.c_str(), start, quenbar_strerror(result));
    quenbar_mp3_close(h);
    return Played::kSkipped;
  }
  // One device for consecutive files of one format: no gap between them.
  if (p.device != nullptr && (p.rate != info.sample_rate || p.channels != info.channels)) {
    platform::waveOutClose(p.device, true);
    p.device = nullptr;
  }
  if (p.device == nullptr) {
    p.device = platform::waveOutOpen(info.sample_rate, info.channels, error);
    if (p.device == nullptr) {
      std::fprintf(stderr,
                   "quenbar play: no playback device can be opened (%s).\n"
                   "quenbar plays to ALSA's \"default\" playback device: check that a sound card "
                   "or a sound server is there and that ALSA's configuration provides one.\n",
                   error.c_str());
      quenbar_mp3_close(h);
      return Played::kNoDevice;
    }
    p.rate = info.sample_rate;
    p.channels = info.channels;
  }
  if (p.terminal) {
    std::fprintf(stderr, "Playing %s: MPEG-%s Layer %s, %d Hz, %s, %s\n", shownName.c_str(),
                 info.version == 25 ? "2.5" : std::to_string(info.version).c_str(),
                 info.layer == 1 ? "I" : info.layer == 2 ? "II" : "III", info.sample_rate,
                 info.channels == 1 ? "mono" : "stereo", clock(info.length, info.sample_rate).c_str());
  }
  std::vector<int16_t> pcm(static_cast<size_t>(kChunk) * 2);
  std::vector<int16_t> kept(static_cast<size_t>(kChunk) * 2);
  // The decoded stream's current channel count, which may change mid-file while the device keeps
  // the `info.channels` it was opened with.
  int current = info.channels;
  Played outcome = Played::kDone;
  std::string lastShown;
  for (;;) {
    if (interruptCount > 0) {
      outcome = Played::kInterrupted;
      break;
    }
    const long got = quenbar_mp3_read_s16(h, pcm.data(), kChunk);
    // A change of rate or layer ends this file. A change of channel count alone is followed:
    // `current` is updated and later reads are mapped to the device's count.
    if (got == QUENBAR_MP3_FORMAT_CHANGED) {
      quenbar_mp3_info now;
      quenbar_mp3_get_info(h, &now);
      if (now.sample_rate != info.sample_rate || now.layer != info.layer) {
        std::fprintf(stderr, "%squenbar play: %s: the stream changes to %d Hz Layer %d; the rest "
                     "is skipped\n", p.terminal ? "\n" : "", shownName.c_str(), now.sample_rate,
                     now.layer);
        outcome = Played::kSkipped;
        break;
      }
      current = now.channels;
      continue;
    }
    if (got < 0) {
      // On a terminal, the leading "\n" ends the progress line, which has no newline of its own.
      std::fprintf(stderr, "%squenbar play: %s: %s; the rest is skipped\n", p.terminal ? "\n" : "",
                   shownName.c_str(), quenbar_strerror(static_cast<int>(got)));
      outcome = Played::kSkipped;
      break;
    }
    if (got == 0) break;
    const int16_t* out = pcm.data();
    if (current != info.channels) {
      // Turns `got` frames of `current` channels into `kept` with the device's channel count.
      keepChannels(pcm.data(), current, kept.data(), info.channels, got);
      out = kept.data();
    }
    const long written = platform::waveOutWrite(p.device, out, got, error);
    if (written < 0) {
      std::fprintf(stderr, "%squenbar play: the playback device failed: %s\n",
                   p.terminal ? "\n" : "", error.c_str());
      outcome = Played::kDeviceFailed;
      break;
    }
    // A short write without an error is taken as a signal having stopped the write.
    if (written < got) {
      outcome = Played::kInterrupted;
      break;
    }
    if (p.terminal) {
      // The decoder's position less what the device still holds queued, clamped at 0. The line is
      // rewritten only when the shown text changes, so at most about once per tenth of a second.
      const int64_t heard = quenbar_mp3_tell(h) - platform::waveOutDelay(p.device);
      const std::string now = clock(heard > 0 ? heard : 0, info.sample_rate);
      if (now != lastShown) {
        lastShown = now;
        std::fprintf(stderr, "\r  %s / %s ", now.c_str(), clock(info.length, info.sample_rate).c_str());
        std::fflush(stderr);
      }
    }
  }
  if (p.terminal) std::fputc('\n', stderr);
  quenbar_mp3_close(h);
  return outcome;
}

}  // namespace

// Decodes the command line, then plays each file in order through one shared Player. A
// non-negative `parsed` is the exit status for a usage error or help, returned as it is.
int playCommand(int argc, char** argv) {
  std::vector<std::string> files;
  int64_t start = 0;
  CLI::App app;
  app.add_option("FILE", files)->required();
  addWholeNumber(app, "--start", start, 0, INT64_MAX, "a sample number, 0 or more");
  const int parsed = parseArguments(app, "play", kPlayUsage, argc, argv);
  if (parsed >= 0) return parsed;

  Player p;
  p.terminal = platform::isTerminal(stderr);
  platform::waveOutQuietSystemMessages();
  // A device that does not return from a write would hold the first Ctrl-C: the second ends
  // the program.
  catchSignals("play", SignalMode::kStopThenEnd);
  bool skipped = false;
  for (size_t i = 0; i < files.size(); ++i) {
    // `--start` applies only to the first file; every later file plays from its beginning.
    const Played played = playFile(p, files[i], i == 0 ? start : 0);
    if (played == Played::kSkipped) skipped = true;
    if (played == Played::kNoDevice || played == Played::kDeviceFailed) {
      if (p.device != nullptr) platform::waveOutClose(p.device, false);
      return kExitFailed;
    }
    if (played == Played::kInterrupted) {
      // No null check is needed: playFile returns kInterrupted only after it has opened or reused
      // a device.
      platform::waveOutClose(p.device, false);
      std::fprintf(stderr, "quenbar play: interrupted by %s\n", interruptName());
      return interruptedStatus();
    }
  }
  // The device is closed with `true` only after a full run, and with `false` on device failure or
  // interruption.
  if (p.device != nullptr) platform::waveOutClose(p.device, true);
  return skipped ? kExitFailed : kExitDone;
}

}  // namespace cli
