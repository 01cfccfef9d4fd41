// SPDX-License-Identifier: MIT OR Apache-2.0
// The command-line host runs where libsndfile and libsoxr do (Linux): its outputs use POSIX
// calls directly.
#include "cli/audio_output.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cli/command_line.h"
#include "cli/paths.h"
#include "platform/file.h"

namespace cli {
namespace {

uint8_t* put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  return p + 2;
}

uint8_t* put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
  return p + 4;
}

uint8_t* putTag(uint8_t* p, const char* tag) {
  std::memcpy(p, tag, 4);
  return p + 4;
}

constexpr int kPcmHeaderBytes = 44;
constexpr int kFloatHeaderBytes = 58;
constexpr uint64_t kMaxWaveData = kMaxWaveDataBytes;

// The header's bytes: 44 for PCM; 58 for floats, whose format chunk carries its extension size
// and which have a fact chunk (the sample frames), as WAVE files of other formats than PCM do.
size_t pcmHeader(const PcmWriter& w, uint8_t* bytes) {
  const uint32_t data = static_cast<uint32_t>(w.dataBytes);
  const uint32_t channels = static_cast<uint32_t>(w.headerChannels >= 0 ? w.headerChannels
                                                                         : w.channels);
  const uint32_t sampleBytes = w.floats ? 4 : 2;
  const uint32_t headerBytes = w.floats ? kFloatHeaderBytes : kPcmHeaderBytes;
  uint8_t* p = putTag(bytes, "RIFF");
  p = put32(p, data + headerBytes - 8);
  p = putTag(p, "WAVE");
  p = putTag(p, "fmt ");
  p = put32(p, w.floats ? 18 : 16);
  p = put16(p, w.floats ? 3 : 1);  // IEEE float or PCM
  p = put16(p, static_cast<uint16_t>(channels));
  p = put32(p, static_cast<uint32_t>(w.rate));
  p = put32(p, static_cast<uint32_t>(w.rate) * channels * sampleBytes);
  p = put16(p, static_cast<uint16_t>(channels * sampleBytes));
  p = put16(p, static_cast<uint16_t>(sampleBytes * 8));
  if (w.floats) {
    p = put16(p, 0);
    p = putTag(p, "fact");
    p = put32(p, 4);
    p = put32(p, channels > 0 ? data / (channels * sampleBytes) : 0);
  }
  p = putTag(p, "data");
  put32(p, data);
  return headerBytes;
}

}  // namespace

bool openOutputFile(const char* name, const char* inputName, OutputFile& output,
                    std::string& error) {
  output = OutputFile();
  output.name = name;
  struct stat outStat;
  const bool exists = statPath(name, &outStat) == 0;
  struct stat inStat;
  if (exists && inputName != nullptr && statPath(inputName, &inStat) == 0 &&
      inStat.st_dev == outStat.st_dev && inStat.st_ino == outStat.st_ino) {
    error = "it is the input file itself";
    return false;
  }
  if (exists && S_ISDIR(outStat.st_mode)) {
    error = "it is a folder";
    return false;
  }
  if (exists && !S_ISREG(outStat.st_mode)) {
    // A device or a pipe: nothing to replace; written as it is.
    const int fd = openPath(name, O_WRONLY | O_TRUNC);
    output.file = fd < 0 ? nullptr : ::fdopen(fd, "wb");
    if (output.file == nullptr) {
      error = systemReason();
      if (fd >= 0) ::close(fd);
      return false;
    }
    return true;
  }
  // The temporary file goes into OUT's folder, named relative to it (paths of any length); for a
  // link, into the folder of the file it leads to, which the rename then replaces.
  std::string target = name;
  struct stat linkStat;
  if (exists && ::lstat(name, &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    char* resolved = ::realpath(name, nullptr);
    if (resolved != nullptr) target = resolved;
    std::free(resolved);
  }
  PathAt at;
  if (!resolvePath(target, at)) {
    error = systemReason();
    return false;
  }
  const size_t slash = at.name.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : at.name.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? at.name : at.name.substr(slash + 1);
  // mkstemp makes the file private; OUT gets the permissions a newly created file gets, or keeps
  // those it had.
  mode_t mode;
  if (exists) {
    mode = outStat.st_mode & 07777;
  } else {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    mode = 0666 & ~mask;
  }
  const int heldFolder = at.folder == AT_FDCWD ? AT_FDCWD : ::dup(at.folder);
  if (at.folder != AT_FDCWD && heldFolder < 0) {
    error = systemReason();
    return false;
  }
  int fd = -1;
  int held = -1;
  std::string temp;
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, ".partial-%d-%u", static_cast<int>(::getpid()),
                  counter++);
    temp = folder + "." + base + suffix;
    // Held for the signal handler before the file exists: a signal between the creation and the
    // hold would leave the file behind. A name of this process's number that exists already is
    // left over from an earlier process that had the number; removing it is no loss.
    held = holdTemporaryFile(heldFolder, temp, name);
    fd = ::openat(at.folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      const int failed = errno;
      releaseTemporaryFile(held);
      held = -1;
      errno = failed;
      if (failed != EEXIST) break;
    }
  }
  if (fd < 0) {
    error = systemReason();
    if (heldFolder != AT_FDCWD) ::close(heldFolder);
    return false;
  }
  ::fchmod(fd, mode);
  output.tempName = temp;
  output.folder = heldFolder;
  output.leaf = at.name;
  // A signal that ends the command removes it (command_line.h).
  output.held = held;
  output.file = ::fdopen(fd, "wb");
  if (output.file == nullptr) {
    error = systemReason();
    ::close(fd);
    abandonOutputFile(output);
    return false;
  }
  return true;
}

namespace {

void releaseFolder(OutputFile& output) {
  releaseTemporaryFile(output.held);
  output.held = -1;
  if (output.folder != AT_FDCWD && output.folder >= 0) ::close(output.folder);
  output.folder = AT_FDCWD;
}

}  // namespace

bool commitOutputFile(OutputFile& output, std::string& error) {
  const bool closed = std::fclose(output.file) == 0;
  output.file = nullptr;
  if (!closed) {
    error = "writing failed: " + systemReason();
    if (!output.tempName.empty()) ::unlinkat(output.folder, output.tempName.c_str(), 0);
    releaseFolder(output);
    return false;
  }
  if (output.tempName.empty()) return true;
  if (::renameat(output.folder, output.tempName.c_str(), output.folder, output.leaf.c_str()) != 0) {
    error = systemReason();
    ::unlinkat(output.folder, output.tempName.c_str(), 0);
    releaseFolder(output);
    return false;
  }
  output.tempName.clear();
  releaseFolder(output);
  return true;
}

void abandonOutputFile(OutputFile& output) {
  if (output.file != nullptr) std::fclose(output.file);
  output.file = nullptr;
  if (!output.tempName.empty()) ::unlinkat(output.folder, output.tempName.c_str(), 0);
  output.tempName.clear();
  releaseFolder(output);
}

namespace {

// A writer of 16-bit or float samples; a WAVE file's header is written at once.
bool startWriter(PcmWriter& w, std::FILE* file, bool wave, bool floats, int rate, int channels,
                 std::string& error) {
  w = PcmWriter();
  w.file = file;
  w.wave = wave;
  w.floats = floats;
  w.rate = rate;
  w.channels = channels;
  if (!wave) return true;
  uint8_t header[kFloatHeaderBytes];
  const size_t size = pcmHeader(w, header);
  if (std::fwrite(header, 1, size, file) != size) {
    error = "writing failed: " + systemReason();
    return false;
  }
  return true;
}

}  // namespace

bool startPcmWriter(PcmWriter& w, std::FILE* file, bool wave, int rate, int channels,
                    std::string& error) {
  return startWriter(w, file, wave, false, rate, channels, error);
}

bool startFloatWriter(PcmWriter& w, std::FILE* file, bool wave, int rate, int channels,
                      std::string& error) {
  return startWriter(w, file, wave, true, rate, channels, error);
}

namespace {

bool hostIsLittleEndian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// Writes `count` samples of `width` bytes (2 or 4) as little-endian data: the caller's memory as
// it is where that is the host's order (one write for the lot), byte by byte through a buffer
// elsewhere.
bool writeSamples(PcmWriter& w, const void* samples, size_t count, size_t width,
                  std::string& error) {
  const uint64_t bytes = static_cast<uint64_t>(count) * width;
  if (w.wave && w.dataBytes + bytes > kMaxWaveData) {
    error = "the audio is longer than a WAVE file holds (4 GiB); write raw samples instead";
    return false;
  }
  if (hostIsLittleEndian()) {
    if (std::fwrite(samples, width, count, w.file) != count) {
      error = "writing failed: " + systemReason();
      return false;
    }
    w.dataBytes += bytes;
    return true;
  }
  const auto* from = static_cast<const uint8_t*>(samples);
  uint8_t buffer[8192];
  for (size_t i = 0; i < count;) {
    size_t n = count - i;
    if (n > sizeof buffer / width) n = sizeof buffer / width;
    for (size_t k = 0; k < n; ++k) {
      uint32_t v = 0;
      if (width == 2) {
        uint16_t half;
        std::memcpy(&half, from + (i + k) * 2, 2);
        v = half;
      } else {
        std::memcpy(&v, from + (i + k) * 4, 4);
      }
      for (size_t b = 0; b < width; ++b) buffer[width * k + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    if (std::fwrite(buffer, width, n, w.file) != n) {
      error = "writing failed: " + systemReason();
      return false;
    }
    i += n;
  }
  w.dataBytes += bytes;
  return true;
}

}  // namespace

bool writeFloat(PcmWriter& w, const float* pcm, long frames, std::string& error) {
  return writeSamples(w, pcm, static_cast<size_t>(frames) * w.channels, 4, error);
}

bool writePcm(PcmWriter& w, const int16_t* pcm, long frames, std::string& error) {
  return writeSamples(w, pcm, static_cast<size_t>(frames) * w.channels, 2, error);
}

bool finishPcmWriter(PcmWriter& w, std::string& error) {
  if (!w.wave) return true;
  uint8_t header[kFloatHeaderBytes];
  const size_t size = pcmHeader(w, header);
  // A pipe cannot go back to its header, which keeps sizes of 0 there.
  if (!platform::isRegularFile(w.file)) return true;
  if (!platform::seekFile(w.file, 0, SEEK_SET) ||
      std::fwrite(header, 1, size, w.file) != size) {
    error = "writing the WAVE header failed: " + systemReason();
    return false;
  }
  return true;
}

bool startGsmWriter(GsmWriter& w, std::FILE* file, bool wav49, std::string& error) {
  w.file = file;
  w.wav49 = wav49;
  w.header = gsmwav::kProvisionalGsmWaveHeader;
  w.pendingCount = 0;
  w.units = 0;
  w.codec = wav49 ? gsmwav::createWav49Codec() : gsm_create();
  if (w.codec == nullptr) {
    error = "cannot create a GSM codec state";
    return false;
  }
  if (wav49 && !gsmwav::writeGsmWaveHeader(file, w.header)) {
    error = "writing failed: " + systemReason();
    return false;
  }
  return true;
}

namespace {

// Encodes and writes the pending samples: one WAV49 block of 320, or one raw frame of 160.
bool flushGsm(GsmWriter& w, std::string& error) {
  uint8_t bytes[gsmwav::kGsmBlockBytes];
  size_t size;
  if (w.wav49) {
    // A GSM 6.10 WAVE file's sizes are 32 bits: 60 + 65 x blocks bytes at most.
    if (gsmwav::kGsmHeaderBytes + (w.units + 1) * gsmwav::kGsmBlockBytes > 0xFFFFFFFFull) {
      error = "the audio is longer than a GSM 6.10 WAVE file holds (4 GiB)";
      return false;
    }
    gsmwav::encodeGsmBlock(w.codec, w.pending, bytes);
    size = gsmwav::kGsmBlockBytes;
  } else {
    gsm_encode(w.codec, w.pending, bytes);
    size = sizeof(gsm_frame);
  }
  if (std::fwrite(bytes, 1, size, w.file) != size) {
    error = "writing failed: " + systemReason();
    return false;
  }
  ++w.units;
  w.pendingCount = 0;
  return true;
}

}  // namespace

bool writeGsm(GsmWriter& w, const int16_t* pcm, long samples, std::string& error) {
  const int unit = w.wav49 ? gsmwav::kGsmBlockSamples : 160;
  for (long i = 0; i < samples;) {
    long n = unit - w.pendingCount;
    if (n > samples - i) n = samples - i;
    std::memcpy(w.pending + w.pendingCount, pcm + i, static_cast<size_t>(n) * 2);
    w.pendingCount += static_cast<int>(n);
    i += n;
    if (w.pendingCount == unit && !flushGsm(w, error)) return false;
  }
  return true;
}

bool finishGsmWriter(GsmWriter& w, std::string& error) {
  if (!w.wav49) {
    if (w.pendingCount > 0) {
      std::memset(w.pending + w.pendingCount, 0, static_cast<size_t>(160 - w.pendingCount) * 2);
      w.pendingCount = 160;
      if (!flushGsm(w, error)) return false;
    }
    return true;
  }
  if (!platform::isRegularFile(w.file)) return true;  // a pipe keeps the provisional sizes
  if (!gsmwav::finishGsmWaveFile(w.file, w.header, static_cast<int32_t>(w.units))) {
    error = "writing the WAVE header failed: " + systemReason();
    return false;
  }
  return true;
}

void endGsmWriter(GsmWriter& w) {
  if (w.codec != nullptr) gsm_destroy(w.codec);
  w.codec = nullptr;
}

bool namesRawGsm(const char* name) {
  const size_t length = std::strlen(name);
  return length >= 4 && strcasecmp(name + length - 4, ".gsm") == 0;
}

}  // namespace cli
