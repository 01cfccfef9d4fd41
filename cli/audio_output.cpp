// The command-line host runs where libsndfile and libsoxr do (Linux): its outputs use POSIX
// calls directly.
#include "cli/audio_output.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/file.h"

namespace cli {
namespace {

std::string systemReason() { return std::strerror(errno); }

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
// The largest data size a WAVE file's 32-bit RIFF size can describe.
constexpr uint64_t kMaxWaveData = 0xFFFFFFFFull - 36;

void pcmHeader(const PcmWriter& w, uint8_t* bytes) {
  const uint32_t data = static_cast<uint32_t>(w.dataBytes);
  uint8_t* p = putTag(bytes, "RIFF");
  p = put32(p, data + 36);
  p = putTag(p, "WAVE");
  p = putTag(p, "fmt ");
  p = put32(p, 16);
  p = put16(p, 1);  // PCM
  p = put16(p, static_cast<uint16_t>(w.channels));
  p = put32(p, static_cast<uint32_t>(w.rate));
  p = put32(p, static_cast<uint32_t>(w.rate) * static_cast<uint32_t>(w.channels) * 2);
  p = put16(p, static_cast<uint16_t>(w.channels * 2));
  p = put16(p, 16);
  p = putTag(p, "data");
  put32(p, data);
}

}  // namespace

bool openOutputFile(const char* name, const char* inputName, OutputFile& output,
                    std::string& error) {
  output = OutputFile();
  output.name = name;
  struct stat outStat;
  const bool exists = ::stat(name, &outStat) == 0;
  struct stat inStat;
  if (exists && inputName != nullptr && ::stat(inputName, &inStat) == 0 &&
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
    output.file = std::fopen(name, "wb");
    if (output.file == nullptr) {
      error = systemReason();
      return false;
    }
    return true;
  }
  const std::string path = name;
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temp = folder + "." + base + ".partial-XXXXXX";
  std::vector<char> buffer(temp.begin(), temp.end());
  buffer.push_back('\0');
  const int fd = ::mkstemp(buffer.data());
  if (fd < 0) {
    error = systemReason();
    return false;
  }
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
  ::fchmod(fd, mode);
  output.tempName = buffer.data();
  output.file = ::fdopen(fd, "wb");
  if (output.file == nullptr) {
    error = systemReason();
    ::close(fd);
    ::unlink(output.tempName.c_str());
    return false;
  }
  return true;
}

bool commitOutputFile(OutputFile& output, std::string& error) {
  const bool closed = std::fclose(output.file) == 0;
  output.file = nullptr;
  if (!closed) {
    error = "writing failed: " + systemReason();
    if (!output.tempName.empty()) ::unlink(output.tempName.c_str());
    return false;
  }
  if (output.tempName.empty()) return true;
  if (::rename(output.tempName.c_str(), output.name.c_str()) != 0) {
    error = systemReason();
    ::unlink(output.tempName.c_str());
    return false;
  }
  return true;
}

void abandonOutputFile(OutputFile& output) {
  if (output.file != nullptr) std::fclose(output.file);
  output.file = nullptr;
  if (!output.tempName.empty()) ::unlink(output.tempName.c_str());
}

bool startPcmWriter(PcmWriter& w, std::FILE* file, bool wave, int rate, int channels,
                    std::string& error) {
  w = PcmWriter();
  w.file = file;
  w.wave = wave;
  w.rate = rate;
  w.channels = channels;
  if (!wave) return true;
  uint8_t header[kPcmHeaderBytes];
  pcmHeader(w, header);
  if (std::fwrite(header, 1, sizeof header, file) != sizeof header) {
    error = "writing failed: " + systemReason();
    return false;
  }
  return true;
}

bool writePcm(PcmWriter& w, const int16_t* pcm, long frames, std::string& error) {
  const size_t count = static_cast<size_t>(frames) * w.channels;
  const uint64_t bytes = count * 2;
  if (w.wave && w.dataBytes + bytes > kMaxWaveData) {
    error = "the audio is longer than a WAVE file holds (4 GiB); write raw samples instead";
    return false;
  }
  uint8_t buffer[8192];
  for (size_t i = 0; i < count;) {
    size_t n = count - i;
    if (n > sizeof buffer / 2) n = sizeof buffer / 2;
    for (size_t k = 0; k < n; ++k) put16(buffer + 2 * k, static_cast<uint16_t>(pcm[i + k]));
    if (std::fwrite(buffer, 1, n * 2, w.file) != n * 2) {
      error = "writing failed: " + systemReason();
      return false;
    }
    i += n;
  }
  w.dataBytes += bytes;
  return true;
}

bool finishPcmWriter(PcmWriter& w, std::string& error) {
  if (!w.wave) return true;
  uint8_t header[kPcmHeaderBytes];
  pcmHeader(w, header);
  // A pipe cannot go back to its header, which keeps sizes of 0 there.
  if (!platform::isRegularFile(w.file)) return true;
  if (!platform::seekFile(w.file, 0, SEEK_SET) ||
      std::fwrite(header, 1, sizeof header, w.file) != sizeof header) {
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
