// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar decode IN OUT: MPEG audio to raw PCM or WAVE through libquenbar (quenbar/mp3.h), as a
// stream in constant memory, gapless by default, with exact slices by seeking; any other audio
// file, or any audio at another rate or in mono, through the conversion that quenbar gsm uses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <quenbar/mp3.h>

#include "cli/audio_input.h"
#include "cli/audio_output.h"
#include "cli/channels.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/paths.h"
#include "cli/pcm_convert.h"
#include "platform/file.h"

namespace cli {
namespace {

const char kDecodeUsage[] =
    "usage: quenbar decode [options] IN OUT\n"
    "\n"
    "Decodes IN (MPEG audio; - reads standard input) into OUT: a WAVE file when the last\n"
    "\".\" of OUT is followed by \"wav\", else raw little-endian samples; - writes raw\n"
    "samples to standard output. Gapless: the encoder's delay and padding are cut.\n"
    "\n"
    "  --no-gapless      every frame whole: the bytes of Mp3DecodeMini for the same names\n"
    "  --start N         begin at sample N (per channel)\n"
    "  --count M         write at most M samples (per channel)\n"
    "  --float           32-bit float samples (WAVE format 3)\n"
    "  --threads N       decode a file on N threads (0: one per processor; the default for\n"
    "                    files of more than 30 s of audio, 1 for shorter ones and standard\n"
    "                    input, which is always decoded on one); the output is the same\n"
    "  --reference REF   compare with REF (raw 16-bit samples); below 96 dB PSNR fails\n"
    "  --rate HZ         resample to HZ (libsoxr, as sox's rate effect; no dither)\n"
    "  --mono            mix the channels to their mean\n"
    "  --raw             IN is headerless 16-bit little-endian PCM, whatever its name\n"
    "  --raw-rate HZ     its sample rate (default 8000, or as its name says)\n"
    "  --raw-channels N  its channels, interleaved (default 1)\n"
    "\n"
    "Other audio (WAVE, RF64, FLAC, Ogg Vorbis, AIFF, CAF, Sun AU, told by content) is\n"
    "converted to 16-bit PCM (floats with --float), as is any input with --rate or --mono;\n"
    "--start and --count then count output samples, at the output's rate. An MPEG input is\n"
    "moved to the input sample that the start needs, with the resampler's history before it,\n"
    "so that a slice is that part of the whole resampled output, within the resampler's\n"
    "precision. Headerless PCM is read only with --raw or a name that says it: .raw, .pcm,\n"
    ".sln (8000 Hz mono), .sln12 .sln16 .sln24 .sln32 .sln44 .sln48 .sln96 .sln192 (that\n"
    "many kHz; sln44 is 44100 Hz); the codecs' headerless files that quenbar convert writes\n"
    "by theirs: .ulaw .ul .mu, .alaw .al (G.711, 8000 Hz), .g722 (16000 Hz), .gsm (GSM\n"
    "06.10). GSM 6.10 WAVE is read by its content. Anything else that holds no MPEG audio is\n"
    "refused: \"not a recognised audio format\".\n"
    "\n"
    "Prints \"rate=HZ samples=N max_diff=D PSNR=P\" (samples over all channels) on standard\n"
    "output, or on standard error when OUT is standard output. OUT is replaced only when\n"
    "the decode succeeded. A progress bar shows on a terminal.\n"
    "\n"
    "Exit status: 0 done, 1 decoding, comparison or I/O problem, 2 wrong usage,\n"
    "128 + N when signal N ended it (130 Ctrl-C; OUT left as it was).\n";

constexpr int kBarWidth = 40;
constexpr long kChunk = 4608;  // samples per channel read at a time: four frames of Layer II/III
// Files of more audio than this are decoded on every processor unless --threads says otherwise:
// below it the threads' start costs about what they save.
constexpr int64_t kThreadsFromSeconds = 30;

// What `quenbar decode` was asked to do.
struct DecodeOptions {
  std::string in;
  std::string out;
  std::string reference;  // empty: none
  int rate = 0;           // 0: the input's own
  bool mono = false;
  bool noGapless = false;
  bool floats = false;
  int64_t start = -1;  // -1: from the start
  int64_t count = -1;  // -1: to the end
  // Decoding threads (quenbar_mp3_decode): 0 one per processor, 1 the calling thread alone; -1
  // (not given) one per processor for files of more than kThreadsFromSeconds of audio, else 1.
  int threads = -1;
  // Headerless input: asked for by --raw or by IN's name (null: read by content).
  const RawFormat* raw = nullptr;
  RawFormat rawAsked;
};

// True when OUT asks for a WAVE file: its last "." (folders included) is followed by "wav",
// case-sensitive (out.wav, out.wave, dir.wav/out): the rule of Mp3DecodeMini.
bool outputIsWave(const std::string& name) {
  const size_t dot = name.rfind('.');
  return dot != std::string::npos && name.compare(dot + 1, 3, "wav") == 0;
}

struct Progress {
  bool shown = false;
  int percent = -1;  // last drawn
  int64_t seconds = -1;
};

void drawProgress(Progress& p, int64_t position, int64_t length, int rate) {
  if (length > 0) {
    const int percent = static_cast<int>(position * 100 / length);
    if (percent == p.percent) return;
    p.percent = percent;
    char bar[kBarWidth + 1];
    const int filled = percent * kBarWidth / 100;
    for (int i = 0; i < kBarWidth; ++i) bar[i] = i < filled ? '#' : '-';
    bar[kBarWidth] = '\0';
    std::fprintf(stderr, "\rdecoding [%s] %3d%%", bar, percent);
  } else {
    const int64_t seconds = rate > 0 ? position / rate : 0;
    if (seconds == p.seconds) return;
    p.seconds = seconds;
    std::fprintf(stderr, "\rdecoding %" PRId64 ":%02d", seconds / 60, static_cast<int>(seconds % 60));
  }
  p.shown = true;
  std::fflush(stderr);
}

// The comparison with reference samples, read as the decode goes (constant memory).
struct Comparison {
  std::FILE* file = nullptr;
  bool ended = false;  // no whole sample left in the reference
  int32_t maxDiff = 0;
  double sum = 0.0;  // of squared differences
};

bool compare(Comparison& c, const int16_t* pcm, size_t count, std::string& error) {
  uint8_t bytes[8192];
  size_t done = 0;
  while (!c.ended && done < count) {
    size_t n = count - done;
    if (n > sizeof bytes / 2) n = sizeof bytes / 2;
    const size_t got = std::fread(bytes, 1, n * 2, c.file);
    if (got < n * 2 && std::ferror(c.file)) {
      error = "reading the reference failed: " + systemReason();
      return false;
    }
    const size_t whole = got / 2;
    for (size_t i = 0; i < whole; ++i) {
      const int16_t r = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
      const int32_t d = std::abs(pcm[done + i] - r);
      if (d > c.maxDiff) c.maxDiff = d;
      const float fd = static_cast<float>(d);
      c.sum += static_cast<double>(fd * fd);
    }
    done += whole;
    if (whole < n) c.ended = true;
  }
  return true;
}

// Standard input through the feed API: read() in blocks, fed until the handle takes no more.
struct FeedSource {
  bool active = false;
  bool ended = false;  // the end of input was fed
  std::vector<uint8_t> block = std::vector<uint8_t>(64 * 1024);
  size_t pos = 0;
  size_t size = 0;
};

// Gives the handle more input. Returns 0, or a negative result (an I/O error: errno is set,
// QUENBAR_MP3_EIO), or 1 when interrupted.
int feedMore(quenbar_mp3* h, FeedSource& f) {
  if (f.pos == f.size) {
    const ssize_t got = ::read(0, f.block.data(), f.block.size());
    if (got < 0) {
      if (errno == EINTR) return interruptCount > 0 ? 1 : 0;
      return QUENBAR_MP3_EIO;
    }
    if (got == 0) {
      f.ended = true;
      return quenbar_mp3_feed(h, nullptr, 0) < 0 ? QUENBAR_MP3_EFAILED : 0;
    }
    f.pos = 0;
    f.size = static_cast<size_t>(got);
  }
  const int took = quenbar_mp3_feed(h, f.block.data() + f.pos, f.size - f.pos);
  if (took < 0) return took;
  f.pos += static_cast<size_t>(took);
  return 0;
}

// A read of s16 or f32 samples that feeds a feed handle as it asks for more.
long readSamples(quenbar_mp3* h, FeedSource& feed, bool floats, void* pcm, long count) {
  for (;;) {
    const long got = floats ? quenbar_mp3_read_f32(h, static_cast<float*>(pcm), count)
                            : quenbar_mp3_read_s16(h, static_cast<int16_t*>(pcm), count);
    if (got != QUENBAR_MP3_NEED_MORE || !feed.active || feed.ended) return got;
    const int fed = feedMore(h, feed);
    if (fed == 1) return 0;  // interrupted: the caller looks at the flag
    if (fed < 0) return fed;
  }
}

int getInfo(quenbar_mp3* h, FeedSource& feed, quenbar_mp3_info& info) {
  for (;;) {
    const int result = quenbar_mp3_get_info(h, &info);
    if (result != QUENBAR_MP3_NEED_MORE || !feed.active || feed.ended) return result;
    const int fed = feedMore(h, feed);
    if (fed == 1) return QUENBAR_MP3_EIO;
    if (fed < 0) return fed;
  }
}

std::string decoderError(int result) {
  std::string text = quenbar_strerror(result);
  if (result == QUENBAR_MP3_EIO && errno != 0) text += ": " + systemReason();
  return text;
}

// Converts any input to 16-bit PCM at `rate` Hz (0: its own) and in mono when asked: the path of
// every input that is not MPEG audio decoded as it is.
int convertToPcm(const DecodeOptions& o) {
  const char* inName = o.in.c_str();
  AudioInput input;
  std::string error;
  if (!openAudioInput(inName, InputPurpose::kEveryAudio, o.raw, input, error)) {
    std::fprintf(stderr, "quenbar decode: %s: %s\n", shown(o.in).c_str(), error.c_str());
    return kExitFailed;
  }
  PcmConversion conversion;
  if (!startConversion(conversion, input, o.rate, o.mono, error)) {
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", shown(o.in).c_str(),
                 shown(o.out).c_str(), error.c_str());
    return kExitFailed;
  }
  const bool toStandardOutput = namesStandardOutput(o.out);
  OutputFile output;
  if (toStandardOutput) {
    output.name = o.out;
    output.file = stdout;
  } else if (!openOutputFile(o.out.c_str(), inName, output, error)) {
    endConversion(conversion);
    closeAudioInput(input);
    std::fprintf(stderr, "quenbar decode: cannot create %s: %s\n", shown(o.out).c_str(),
                 error.c_str());
    return kExitFailed;
  }
  const int channels = conversion.outputChannels;
  const int outputRate = conversion.outputRate;
  PcmWriter writer;
  const bool wave = o.out != "-" && outputIsWave(o.out);
  bool ok = o.floats ? startFloatWriter(writer, output.file, wave, outputRate, channels, error)
                     : startPcmWriter(writer, output.file, wave, outputRate, channels, error);
  std::vector<int16_t> pcm(static_cast<size_t>(kChunk) * channels);
  std::vector<float> f32(o.floats ? static_cast<size_t>(kChunk) * channels : 0);
  uint64_t position = 0;  // output samples per channel converted
  uint64_t frames = 0;    // written
  const uint64_t from = o.start > 0 ? static_cast<uint64_t>(o.start) : 0;
  const uint64_t until = o.count >= 0 ? from + static_cast<uint64_t>(o.count) : UINT64_MAX;
  bool anyInput = false;  // the input gave audio (before the start, too)
  if (ok && from > 0) {
    // To the input frame that the start needs, with the resampler's history before it.
    const int64_t reached = seekConversion(conversion, static_cast<int64_t>(from));
    if (reached < 0) {
      error = conversion.error;
      ok = false;
    }
    if (reached > 0) anyInput = true;
    if (reached > 0) position = static_cast<uint64_t>(reached);
  }
  while (ok && position < until) {
    if (interruptCount > 0) {
      error = "interrupted";
      ok = false;
      break;
    }
    const long got = o.floats ? readConvertedFloat(conversion, f32.data(), kChunk)
                              : readConverted(conversion, pcm.data(), kChunk);
    if (got < 0) {
      error = conversion.error;
      ok = false;
    } else if (got == 0) {
      break;
    } else {
      const uint64_t lo = position < from ? (from - position < static_cast<uint64_t>(got)
                                                 ? from - position
                                                 : static_cast<uint64_t>(got))
                                          : 0;
      uint64_t hi = static_cast<uint64_t>(got);
      if (until - position < hi) hi = until - position;
      position += static_cast<uint64_t>(got);
      anyInput = true;
      if (hi > lo) {
        frames += hi - lo;
        ok = o.floats ? writeFloat(writer, f32.data() + lo * channels, static_cast<long>(hi - lo), error)
                      : writePcm(writer, pcm.data() + lo * channels, static_cast<long>(hi - lo), error);
      }
    }
  }
  if (ok && !anyInput) {
    error = "it holds no audio";
    ok = false;
  }
  if (ok && from > position) {
    // As for MPEG audio decoded as it is: the end itself may be asked for, nothing past it.
    error = "--start " + std::to_string(from) + " is past the end (" + std::to_string(position) +
            " samples)";
    ok = false;
  }
  if (ok) ok = finishPcmWriter(writer, error);
  endConversion(conversion);
  const std::string kind = input.description;
  closeAudioInput(input);
  if (toStandardOutput) {
    if (ok && std::fflush(stdout) != 0) {
      error = "writing the output failed: " + systemReason();
      ok = false;
    }
  } else if (ok) {
    ok = commitOutputFile(output, error);
  } else {
    abandonOutputFile(output);
  }
  if (!ok) {
    std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", shown(o.in).c_str(),
                 shown(o.out).c_str(), error.c_str());
    return interruptCount > 0 ? kExitInterrupted : kExitFailed;
  }
  if (conversion.clipped > 0) {
    std::fprintf(stderr, "quenbar decode: %s: %" PRIu64 " samples clipped\n", shown(o.in).c_str(),
                 conversion.clipped);
  }
  std::fprintf(toStandardOutput ? stderr : stdout,
               "%s: %" PRIu64 " samples per channel, %d Hz, %d channel%s, %.2f seconds (%s "
               "input)\n",
               shown(o.out).c_str(), frames, outputRate, channels, channels == 1 ? "" : "s",
               static_cast<double>(frames) / outputRate, kind.c_str());
  return kExitDone;
}

// How many samples per channel a WAVE output may still take: whole frames of the stream up to
// the 4 GiB of its sizes. QUENBAR_WAVE_DATA_LIMIT lowers the limit in bytes, for the tests of
// what happens there.
uint64_t waveDataLimit() {
  const char* text = std::getenv("QUENBAR_WAVE_DATA_LIMIT");
  if (text != nullptr) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0' && v < kMaxWaveDataBytes) return v;
  }
  return kMaxWaveDataBytes;
}

// A file read from front to back through the reading functions, without seeking: the handle
// then walks no frames at the open and keeps no frame index, so that its memory stays the same
// whatever the length (the index takes 8 bytes a frame: 1.1 MB an hour). Decoding from the
// start needs no index; --start opens the file to seek instead.
struct FileReader {
  std::FILE* file = nullptr;
  uint64_t size = 0;  // for the progress bar
  uint64_t read = 0;
};

ptrdiff_t readFromFile(void* source, void* buffer, size_t size) {
  auto* r = static_cast<FileReader*>(source);
  const size_t got = std::fread(buffer, 1, size, r->file);
  if (got == 0 && std::ferror(r->file)) return -1;
  r->read += got;
  return static_cast<ptrdiff_t>(got);
}

int closeFile(void* source) {
  auto* r = static_cast<FileReader*>(source);
  const int result = std::fclose(r->file);
  delete r;
  return result;
}

const quenbar_io kFileReading = {readFromFile, nullptr, nullptr, closeFile};

// `kind`: what the input's content showed before the decoder was tried (kMpeg: MPEG audio in a
// WAVE file; kUnknown: the decoder is to say whether there is MPEG audio).
int decodeMpeg(const DecodeOptions& o, bool fromStandardInput, InputKind kind) {
  const std::string in = shown(o.in);
  const std::string out = shown(o.out);
  const unsigned flags = o.noGapless ? QUENBAR_MP3_NO_GAPLESS : 0u;
  int result = 0;
  FeedSource feed;
  quenbar_mp3* h;
  errno = 0;
  FileReader* reader = nullptr;  // owned by the handle once opened
  if (fromStandardInput) {
    h = quenbar_mp3_open_feed(flags, &result);
    feed.active = true;
  } else if (o.start > 0 || o.threads != 1) {
    // Seeking and decoding on several threads need the frame index that the file's open builds
    // (8 bytes per frame).
    h = quenbar_mp3_open_file(o.in.c_str(), flags, &result);
  } else {
    const int fd = openPath(o.in, O_RDONLY);
    std::FILE* file = fd < 0 ? nullptr : ::fdopen(fd, "rb");
    if (file == nullptr) {
      if (fd >= 0) ::close(fd);
      std::fprintf(stderr, "quenbar decode: %s: cannot open it: %s\n", in.c_str(),
                   systemReason().c_str());
      return kExitFailed;
    }
    struct stat st;
    reader = new FileReader;
    reader->file = file;
    reader->size = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
    h = quenbar_mp3_open_callbacks(reader, &kFileReading, flags, &result);
  }
  // No MPEG audio: from a file that is nothing else either, not a format that is taken.
  const std::string noAudio = fromStandardInput        ? "no MPEG audio frames found"
                              : kind == InputKind::kMpeg ? "its WAVE data holds no MPEG audio frames"
                                                         : kNotRecognised;
  auto reasonOf = [&](int code) {
    if (code == QUENBAR_MP3_ENOAUDIO) return noAudio;
    if (code == QUENBAR_MP3_EFORMAT) {
      // Only standard input gets here with another format: files are told apart before.
      return std::string("another audio format; standard input is decoded as MPEG audio only: "
                         "give the file by its name");
    }
    return code == QUENBAR_MP3_EOPEN ? systemReason() : decoderError(code);
  };
  if (h == nullptr) {
    std::fprintf(stderr, "quenbar decode: %s: %s\n", in.c_str(), reasonOf(result).c_str());
    return kExitFailed;
  }
  quenbar_mp3_info info;
  result = getInfo(h, feed, info);
  if (result != 0) {
    quenbar_mp3_close(h);
    if (interruptCount > 0) return kExitInterrupted;
    std::fprintf(stderr, "quenbar decode: %s: %s\n", in.c_str(), reasonOf(result).c_str());
    return kExitFailed;
  }
  const int rate = info.sample_rate;
  const int channels = info.channels;
  const int layer = info.layer;
  const int frameSamples = info.frame_samples > 0 ? info.frame_samples : 1152;
  if (o.start > 0) {
    result = quenbar_mp3_seek(h, o.start);
    if (result != 0) {
      quenbar_mp3_close(h);
      if (result == QUENBAR_MP3_ERANGE) {
        std::fprintf(stderr, "quenbar decode: --start %" PRId64 " is past the end of %s (%" PRId64
                     " samples)\n", o.start, in.c_str(), info.length);
      } else {
        std::fprintf(stderr, "quenbar decode: %s: cannot seek: %s\n", in.c_str(),
                     decoderError(result).c_str());
      }
      return kExitFailed;
    }
  }

  // The reference, read along.
  Comparison comparison;
  if (!o.reference.empty()) {
    comparison.file = std::fopen(o.reference.c_str(), "rb");
    if (comparison.file == nullptr) {
      std::fprintf(stderr, "quenbar decode: cannot open the reference %s: %s\n",
                   shown(o.reference).c_str(), systemReason().c_str());
      quenbar_mp3_close(h);
      return kExitFailed;
    }
  }

  const bool toStandardOutput = namesStandardOutput(o.out);
  std::FILE* report = toStandardOutput ? stderr : stdout;
  const bool wave = o.out != "-" && outputIsWave(o.out);
  OutputFile output;
  std::string error;
  if (toStandardOutput) {
    // "-", or a name of the standard output (/dev/stdout): written as it is, never replaced.
    output.name = o.out;
    output.file = stdout;
  } else if (!openOutputFile(o.out.c_str(), fromStandardInput ? nullptr : o.in.c_str(), output,
                             error)) {
    std::fprintf(stderr, "quenbar decode: cannot create %s: %s\n", out.c_str(), error.c_str());
    if (comparison.file != nullptr) std::fclose(comparison.file);
    quenbar_mp3_close(h);
    return kExitFailed;
  }

  PcmWriter writer;
  bool ok = o.floats ? startFloatWriter(writer, output.file, wave, rate, channels, error)
                     : startPcmWriter(writer, output.file, wave, rate, channels, error);
  if (!ok) error = "writing the output failed: " + error;
  const bool showProgress = platform::isTerminal(stderr);
  Progress progress;
  const int sampleBytes = o.floats ? 4 : 2;
  const uint64_t waveLimit = waveDataLimit();
  // Room for two channels whatever the stream's: a change of channel count may double them.
  std::vector<int16_t> s16(static_cast<size_t>(kChunk) * 2);
  std::vector<float> f32(static_cast<size_t>(kChunk) * 2);
  std::vector<int16_t> s16Kept(static_cast<size_t>(kChunk) * 2);
  std::vector<float> f32Kept(static_cast<size_t>(kChunk) * 2);
  int currentChannels = channels;  // of the samples the reads give now
  bool channelNote = false;
  bool formatStop = false;   // a change of rate or layer ended the decode
  bool sizeStop = false;     // the WAVE file is full
  uint64_t values = 0;       // samples written, over all channels
  uint64_t written = 0;      // samples per channel written
  const uint64_t wanted = o.count >= 0 ? static_cast<uint64_t>(o.count) : UINT64_MAX;
  const int64_t startPosition = o.start > 0 ? o.start : 0;
  // Takes `got` samples per channel of the current channel count (from a read or from
  // quenbar_mp3_decode): kept to the first channel count, cut at the WAVE file's limit,
  // compared, written. False when the decode must stop there.
  auto take = [&](const void* buffer, long got) -> bool {
    int outChannels = currentChannels;
    if (!o.noGapless && currentChannels != channels) {
      // quenbar_mp3_decode hands over pieces of any size.
      const size_t need = static_cast<size_t>(got) * channels;
      if (o.floats && f32Kept.size() < need) f32Kept.resize(need);
      if (!o.floats && s16Kept.size() < need) s16Kept.resize(need);
      if (o.floats) {
        keepChannels(static_cast<const float*>(buffer), currentChannels, f32Kept.data(), channels, got);
        buffer = f32Kept.data();
      } else {
        keepChannels(static_cast<const int16_t*>(buffer), currentChannels, s16Kept.data(), channels,
                     got);
        buffer = s16Kept.data();
      }
      outChannels = channels;
    }
    if (wave) {
      // Whole frames of the stream up to the limit of the WAVE sizes.
      const uint64_t frameBytes = static_cast<uint64_t>(frameSamples) * outChannels * sampleBytes;
      const uint64_t fitting = (waveLimit / frameBytes) * frameSamples;
      const uint64_t room = fitting > written ? fitting - written : 0;
      if (static_cast<uint64_t>(got) > room) {
        got = static_cast<long>(room);
        sizeStop = true;
      }
    }
    if (got > 0) {
      const size_t count = static_cast<size_t>(got) * outChannels;
      if (comparison.file != nullptr && !o.floats &&
          !compare(comparison, static_cast<const int16_t*>(buffer), count, error)) {
        ok = false;
        return false;
      }
      ok = o.floats ? writeFloat(writer, static_cast<const float*>(buffer), got, error)
                    : writePcm(writer, static_cast<const int16_t*>(buffer), got, error);
      if (!ok) {
        error = "writing the output failed: " + error;
        return false;
      }
      values += count;
      written += static_cast<uint64_t>(got);
    }
    if (sizeStop) return false;
    if (showProgress) {
      drawProgress(progress, startPosition + static_cast<int64_t>(written), info.length, rate);
    }
    return interruptCount == 0;
  };
  // Files: quenbar_mp3_decode, on `threads` threads, hands the samples to take() in order.
  int threads = o.threads;
  if (threads < 0) {
    threads = info.length > kThreadsFromSeconds * rate ? 0 : 1;
  }
  using Take = decltype(take);
  struct Taker {
    Take* samples;
    bool stopped;
  } taker{&take, false};
  const quenbar_mp3_write toTake = [](void* user, const void* pcm, long count, int) {
    auto* t = static_cast<Taker*>(user);
    t->stopped = !(*t->samples)(pcm, count);
    return t->stopped ? 1 : 0;
  };
  while (ok && written < wanted) {
    if (interruptCount > 0) break;
    int64_t got;
    if (feed.active) {
      // Standard input: reads, feeding the handle as it asks for more.
      long want = kChunk;
      if (wanted - written < static_cast<uint64_t>(want)) want = static_cast<long>(wanted - written);
      void* buffer = o.floats ? static_cast<void*>(f32.data()) : static_cast<void*>(s16.data());
      got = readSamples(h, feed, o.floats, buffer, want);
      if (got > 0) {
        if (!take(buffer, static_cast<long>(got))) break;
        continue;
      }
    } else {
      const uint64_t left = wanted - written;
      got = quenbar_mp3_decode(h, left > INT64_MAX ? INT64_MAX : static_cast<int64_t>(left), threads,
                               o.floats ? QUENBAR_MP3_F32 : QUENBAR_MP3_S16, toTake, &taker);
      if (got > 0) {
        if (taker.stopped) break;
        continue;
      }
    }
    if (got == QUENBAR_MP3_FORMAT_CHANGED) {
      quenbar_mp3_info now;
      quenbar_mp3_get_info(h, &now);
      if (now.sample_rate != rate || now.layer != layer) {
        // Only in the default mode: without gapless the decoder ends before such a frame.
        formatStop = true;
        error = "the stream changes to " + std::to_string(now.sample_rate) + " Hz Layer " +
                std::to_string(now.layer) + " at sample " + std::to_string(quenbar_mp3_tell(h)) +
                "; decoding stops there";
        break;
      }
      currentChannels = now.channels;
      if (!channelNote) {
        channelNote = true;
        if (o.noGapless) {
          std::fprintf(stderr, "quenbar decode: %s: the channel count changes at sample %" PRId64
                       "; as Mp3DecodeMini does, each frame keeps its own channels and a WAVE "
                       "header gives 0 channels\n", in.c_str(), quenbar_mp3_tell(h));
        } else {
          std::fprintf(stderr, "quenbar decode: %s: the channel count changes at sample %" PRId64
                       "; the output keeps %d channel%s\n", in.c_str(), quenbar_mp3_tell(h),
                       channels, channels == 1 ? "" : "s");
        }
      }
      if (o.noGapless) {
        writer.channels = currentChannels;
        if (currentChannels != channels) writer.headerChannels = 0;
      }
      continue;
    }
    if (got < 0) {
      error = "decoding failed: " + decoderError(static_cast<int>(got));
      ok = false;
      break;
    }
    if (got == 0) break;
  }
  if (progress.shown) std::fputc('\n', stderr);
  quenbar_mp3_close(h);
  if (comparison.file != nullptr) std::fclose(comparison.file);

  if (interruptCount > 0) {
    if (output.file != stdout) abandonOutputFile(output);
    std::fprintf(stderr, "quenbar decode: interrupted; %s left as it was\n", out.c_str());
    return kExitInterrupted;
  }
  if (ok && values == 0 && o.start <= 0 && o.count != 0) {
    error = "no audio decoded";
    ok = false;
  }
  if (ok) {
    ok = finishPcmWriter(writer, error);
    if (!ok) error = "writing the output failed: " + error;
  }
  if (output.file == stdout) {
    if (ok && std::fflush(stdout) != 0) {
      error = "writing the output failed: " + systemReason();
      ok = false;
    }
  } else if (ok) {
    ok = commitOutputFile(output, error);
    if (!ok) error = "writing the output failed: " + error;
  } else {
    abandonOutputFile(output);
  }
  if (!ok) {
    std::fprintf(stderr, "quenbar decode: %s -> %s: %s\n", in.c_str(), out.c_str(),
                 error.c_str());
    return kExitFailed;
  }

  // The report line of Mp3DecodeMini's decoder: PSNR over every sample written, the samples
  // past the end of the reference counting as no error.
  const double divisor = values > 0 ? static_cast<double>(values) : 1.0;
  const double meanSquare = comparison.sum / divisor;
  const double psnr = meanSquare == 0.0 ? 99.0 : 10.0 * std::log10(1073676289.0 / meanSquare);
  const bool comparisonFailed = psnr < 96.0;
  std::fprintf(report, "rate=%d samples=%" PRIu64 " max_diff=%d PSNR=%f\n%s", rate, values,
               comparison.maxDiff, psnr, comparisonFailed ? "PSNR compliance failed\n" : "");
  std::fflush(report);
  if (formatStop) {
    std::fprintf(stderr, "quenbar decode: %s: %s; %s holds the %" PRIu64
                 " samples per channel before it\n", in.c_str(), error.c_str(), out.c_str(),
                 written);
    return kExitFailed;
  }
  if (sizeStop) {
    std::fprintf(stderr, "quenbar decode: %s: the audio is longer than a WAVE file holds (4 GiB); "
                 "%s holds its first %" PRIu64 " samples per channel (write raw samples for all "
                 "of it)\n", in.c_str(), out.c_str(), written);
    return kExitFailed;
  }
  return comparisonFailed ? kExitFailed : kExitDone;
}

}  // namespace

int decodeCommand(int argc, char** argv) {
  DecodeOptions o;
  CLI::App app;
  app.add_option("IN", o.in)->required();
  app.add_option("OUT", o.out)->required();
  app.add_option("--reference", o.reference);
  int64_t rate = 0;
  int64_t threads = -1;
  addWholeNumber(app, "--rate", rate, 1, 768000, "a rate in Hz from 1 to 768000");
  app.add_flag("--mono", o.mono);
  app.add_flag("--no-gapless", o.noGapless);
  app.add_flag("--float", o.floats);
  addWholeNumber(app, "--start", o.start, 0, INT64_MAX, "a sample number, 0 or more");
  addWholeNumber(app, "--count", o.count, 0, INT64_MAX, "a number of samples, 0 or more");
  addWholeNumber(app, "--threads", threads, 0, 1024, "a number of threads from 0 to 1024");
  bool rawFlag = false;
  int64_t rawRate = 0;
  int64_t rawChannels = 0;
  app.add_flag("--raw", rawFlag);
  addWholeNumber(app, "--raw-rate", rawRate, 1, 768000, "a sample rate in Hz from 1 to 768000");
  addWholeNumber(app, "--raw-channels", rawChannels, 1, 64, "a channel count from 1 to 64");
  const int parsed = parseArguments(app, "decode", kDecodeUsage, argc, argv);
  if (parsed >= 0) return parsed;
  o.rate = static_cast<int>(rate);
  o.threads = static_cast<int>(threads);
  if (app.count("--raw-rate") > 0) o.rawAsked.rate = static_cast<int>(rawRate);
  if (app.count("--raw-channels") > 0) o.rawAsked.channels = static_cast<int>(rawChannels);
  // A signal ends the decode at once in any phase (a search through endless junk on standard
  // input included), removing the temporary output.
  catchSignals("decode", SignalMode::kEndAtOnce);
  auto usage = [](const char* text) { return usageError("decode", kDecodeUsage, text); };
  const bool converting = o.rate != 0 || o.mono;
  if (app.count("--reference") > 0 && o.reference.empty()) {
    return usage("--reference needs a file name");
  }
  if (!o.reference.empty() && (converting || o.floats)) {
    return usage("--reference compares 16-bit MPEG decoding; it is not taken with --rate, "
                      "--mono or --float");
  }
  if (o.noGapless && converting) {
    return usage("--no-gapless is not taken with --rate or --mono");
  }
  // Headerless input: --raw, or a name that says it; --raw-rate and --raw-channels describe it.
  const RawFormat* named = rawFormatOfName(o.in);
  const bool rawDetails = app.count("--raw-rate") > 0 || app.count("--raw-channels") > 0;
  if (!rawFlag && named != nullptr && named->encoding != RawEncoding::kSigned16 && rawDetails) {
    const std::string text = "--raw-rate and --raw-channels describe headerless PCM; a " +
                             o.in.substr(o.in.rfind('.')) +
                             " file has the rate and channels of its format";
    return usage(text.c_str());
  }
  if (rawFlag || named != nullptr) {
    if (!rawFlag) o.rawAsked.encoding = named->encoding;
    if (!rawFlag && app.count("--raw-rate") == 0) o.rawAsked.rate = named->rate;
    if (!rawFlag && app.count("--raw-channels") == 0) o.rawAsked.channels = named->channels;
    o.raw = &o.rawAsked;
  } else if (rawDetails) {
    return usage("--raw-rate and --raw-channels describe headerless input: give --raw, or a "
                 "name such as IN.raw");
  }

  // The input first: nothing is touched when it cannot be read.
  std::string error;
  const InputCheck input = checkInput(o.in, error);
  if (input == InputCheck::kRefused) {
    std::fprintf(stderr, "quenbar decode: %s: %s\n", shown(o.in).c_str(), error.c_str());
    return kExitFailed;
  }
  const bool fromStandardInput = input == InputCheck::kStandard;
  if (fromStandardInput && converting) {
    return usage("standard input is decoded as MPEG audio only; --rate and --mono need a "
                      "file");
  }
  if (fromStandardInput && o.raw != nullptr) {
    return usage("standard input is decoded as MPEG audio only; headerless PCM needs a file");
  }
  if (fromStandardInput && o.start > 0) {
    return usage("--start seeks, and standard input cannot: give a file");
  }
  if (!o.reference.empty()) {
    const InputCheck ref = checkInput(o.reference, error);
    if (ref != InputCheck::kFile) {
      std::fprintf(stderr, "quenbar decode: cannot open the reference %s: %s\n",
                   shown(o.reference).c_str(),
                   ref == InputCheck::kStandard ? "it is standard input" : error.c_str());
      return kExitFailed;
    }
    std::FILE* r = std::fopen(o.reference.c_str(), "rb");
    const bool empty = r != nullptr && std::fgetc(r) == EOF;
    if (r != nullptr) std::fclose(r);
    if (empty) {
      std::fprintf(stderr, "quenbar decode: the reference %s is empty\n",
                   shown(o.reference).c_str());
      return kExitFailed;
    }
    if (sameFile(o.reference, o.out)) {
      std::fprintf(stderr, "quenbar decode: %s is the reference file; it is left as it is\n",
                   shown(o.out).c_str());
      return kExitFailed;
    }
  }
  if (!fromStandardInput && sameFile(o.in, o.out)) {
    std::fprintf(stderr, "quenbar decode: cannot write %s: it is the input file itself; it is "
                 "left as it is\n", shown(o.out).c_str());
    return kExitFailed;
  }
  // Standard output opened on the input (1<>IN): the samples, or the report line, would go
  // into the file being read.
  if (!fromStandardInput && standardOutputIs(o.in)) {
    std::fprintf(stderr, "quenbar decode: cannot write standard output: it is the input file "
                 "itself; it is left as it is\n");
    return kExitFailed;
  }
  // What the content shows: a container for the conversion, or MPEG audio (in a WAVE file, or
  // wherever the decoder finds its frames: the decoder's rule, the same as quenbar info's).
  InputKind kind = InputKind::kUnknown;
  if (!fromStandardInput && o.raw == nullptr && !sniffFile(o.in.c_str(), kind, error)) {
    std::fprintf(stderr, "quenbar decode: %s: %s\n", shown(o.in).c_str(), error.c_str());
    return kExitFailed;
  }
  const bool mpeg = kind == InputKind::kMpeg || kind == InputKind::kUnknown;
  if (!fromStandardInput && (converting || o.raw != nullptr || !mpeg)) {
    if (!o.reference.empty() || o.noGapless) {
      std::fprintf(stderr, "quenbar decode: %s is not MPEG audio: --reference and "
                   "--no-gapless are for MPEG audio\n", shown(o.in).c_str());
      return kExitFailed;
    }
    return convertToPcm(o);
  }
  return decodeMpeg(o, fromStandardInput, kind);
}

}  // namespace cli
