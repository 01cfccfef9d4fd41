// SPDX-License-Identifier: MIT OR Apache-2.0
// Mp3DecodeMini and decodeToFile: decode a file, compare, report, write raw samples or WAVE.
#include "mp3/front/export.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "mp3/front/QuenbarMp3Decoder.h"
#include "platform/file.h"
#include "platform/text.h"

namespace mp3 {

namespace {

constexpr double kPsnrThreshold = 96.0;
constexpr double kPeakSquared = 1073676289.0;  // 32767^2

void putLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void putLe32(uint8_t* p, uint32_t v) {
  putLe16(p, static_cast<uint16_t>(v));
  putLe16(p + 2, static_cast<uint16_t>(v >> 16));
}

bool writeWaveHeader(std::FILE* output, const WaveHeader& header) {
  uint8_t bytes[kWaveHeaderBytes];
  waveHeaderBytes(header, bytes);
  return std::fwrite(bytes, 1, sizeof bytes, output) == sizeof bytes;
}

// Rewrites the header at the start of the file with the sizes the file position gives: what
// was really written, not what was meant to be.
bool finishWave(std::FILE* output, int32_t rate, int32_t channels) {
  const int64_t end = platform::tellFile(output);
  if (end < kWaveHeaderBytes || static_cast<uint64_t>(end) - 8 > 0xFFFFFFFFu) return false;
  if (!platform::seekFile(output, 0, SEEK_SET)) return false;
  const WaveHeader header =
      fillWaveHeader(rate, channels, 16, static_cast<uint32_t>(end - kWaveHeaderBytes));
  const bool written = writeWaveHeader(output, header);
  return std::fflush(output) == 0 && written;
}

// The samples as the file stores them, little-endian 16-bit, in the buffer itself.
void samplesToLittleEndian(int16_t* pcm, size_t count) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  for (size_t i = 0; i < count; ++i) {
    const uint16_t v = static_cast<uint16_t>(pcm[i]);
    pcm[i] = static_cast<int16_t>(static_cast<uint16_t>((v << 8) | (v >> 8)));
  }
#else
  (void)pcm;
  (void)count;
#endif
}

// A UTF-16 path as multibyte text in a heap buffer (free() it), or null. Any length: a UTF-16
// unit takes at most 3 bytes of UTF-8 (a surrogate pair 4 for its 2 units).
char* narrowName(const char16_t* path) {
  if (path == nullptr) return nullptr;
  size_t count = 1;
  while (path[count - 1] != 0) ++count;
  if (count > 0x7FFFFFFF / 3) return nullptr;
  const int32_t bytes = static_cast<int32_t>(count * 3);
  char* name = static_cast<char*>(std::malloc(static_cast<size_t>(bytes)));
  if (name == nullptr) return nullptr;
  if (widePathToNarrow(name, path, bytes, kSystemCodePage) == nullptr) {
    std::free(name);
    return nullptr;
  }
  return name;
}

}  // namespace

WaveHeader fillWaveHeader(int32_t rate, int32_t channels, int32_t bits, uint32_t dataSize) {
  WaveHeader h;
  std::memcpy(h.riffId, "RIFF", 4);
  h.riffSize = dataSize + 36;
  std::memcpy(h.waveId, "WAVE", 4);
  std::memcpy(h.formatId, "fmt ", 4);
  h.formatSize = 16;
  h.formatTag = 1;
  h.channelCount = static_cast<uint16_t>(channels);
  h.sampleRate = static_cast<uint32_t>(rate);
  h.byteRate = static_cast<uint32_t>((static_cast<int64_t>(rate) * channels * bits) >> 3);
  h.blockAlign = static_cast<uint16_t>((channels * bits) >> 3);
  h.bitsPerSample = static_cast<uint16_t>(bits);
  std::memcpy(h.dataId, "data", 4);
  h.dataSize = dataSize;
  return h;
}

void waveHeaderBytes(const WaveHeader& h, uint8_t b[kWaveHeaderBytes]) {
  std::memcpy(b, h.riffId, 4);
  putLe32(b + 4, h.riffSize);
  std::memcpy(b + 8, h.waveId, 4);
  std::memcpy(b + 12, h.formatId, 4);
  putLe32(b + 16, h.formatSize);
  putLe16(b + 20, h.formatTag);
  putLe16(b + 22, h.channelCount);
  putLe32(b + 24, h.sampleRate);
  putLe32(b + 28, h.byteRate);
  putLe16(b + 32, h.blockAlign);
  putLe16(b + 34, h.bitsPerSample);
  std::memcpy(b + 36, h.dataId, 4);
  putLe32(b + 40, h.dataSize);
}

bool outputIsWave(const char* name) {
  if (name == nullptr) return false;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && std::strncmp(dot + 1, "wav", 3) == 0;
}

char* widePathToNarrow(char* destination, const char16_t* source, int32_t destinationBytes,
                       uint32_t codePage) {
  if (destination == nullptr || source == nullptr || destinationBytes <= 0) return nullptr;
  destination[0] = 0;
  if (codePage != kSystemCodePage) return nullptr;
  if (platform::wideToMultiByte(source, destination, destinationBytes) == 0) {
    destination[0] = 0;  // never a part of a name
    return nullptr;
  }
  return destination;
}

DecodeToFileResult decodeToFile(const char* inputName, const uint8_t* reference,
                                uint32_t referenceLength, std::FILE* output, int32_t wave,
                                ProgressCallback progress, void* context) {
  DecoderState state;
  DecodedAudio audio;
  const int32_t decoded = decodeFile(&state, inputName, &audio, progress, context);
  DecodeToFileResult result = kDecodeDone;
  if (decoded == kFrontTooLarge) {
    result = kDecodeInputTooLarge;
  } else if (decoded == kFrontOutOfMemory || audio.status == kFrontOutOfMemory) {
    result = kDecodeOutOfMemory;
  } else if (audio.status == kFrontSizeLimit) {
    result = kDecodeSizeLimit;
  } else if (decoded != kFrontOk) {
    result = kDecodeNoAudio;
  }
  const bool waveOutput = wave != 0 && output != nullptr;
  bool writeFailed = false;
  // Provisional header: the sizes are known once the samples are written.
  if (waveOutput) writeFailed = !writeWaveHeader(output, fillWaveHeader(0, 0, 0, 0));

  if (decoded != kFrontOk && referenceLength != 0) {
    platform::writeQuietly(stdout, "error: file not found or read error");
    if (waveOutput) finishWave(output, 0, 0);
    std::free(audio.pcm);
    return result != kDecodeNoAudio ? result : kDecodeInputMissing;
  }

  int32_t reportedSamples = 0;
  int32_t maxDiff = 0;
  double sum = 0.0;
  double divisor = 1.0;
  if (audio.sampleCount != 0) {
    reportedSamples = audio.sampleCount;
    divisor = audio.sampleCount;
    if (reference != nullptr) {
      uint32_t n = referenceLength / 2;
      if (n > static_cast<uint32_t>(audio.sampleCount)) n = static_cast<uint32_t>(audio.sampleCount);
      for (uint32_t i = 0; i < n; ++i) {
        const int32_t d = std::abs(audio.pcm[i] - readLe16(reference + 2 * static_cast<size_t>(i)));
        if (d > maxDiff) maxDiff = d;
        const float fd = static_cast<float>(d);
        const float square = fd * fd;
        sum += static_cast<double>(square);
      }
    }
    if (output != nullptr) {
      const size_t bytes = static_cast<size_t>(audio.sampleCount) * 2;
      samplesToLittleEndian(audio.pcm, static_cast<size_t>(audio.sampleCount));
      if (std::fwrite(audio.pcm, 1, bytes, output) != bytes) writeFailed = true;
    }
    std::free(audio.pcm);
  }

  // Decoded samples past the end of the reference count as no error.
  const double meanSquare = sum / divisor;
  const double psnr = meanSquare == 0.0 ? 99.0 : 10.0 * std::log10(kPeakSquared / meanSquare);
  // The host's standard output may be a pipe nobody reads: the report never ends the process.
  const bool comparisonFailed = psnr < kPsnrThreshold;
  char report[160];
  std::snprintf(report, sizeof report, "rate=%d samples=%d max_diff=%d PSNR=%f\n%s",
                audio.sampleRate, reportedSamples, maxDiff, psnr,
                comparisonFailed ? "PSNR compliance failed\n" : "");
  platform::writeQuietly(stdout, report);

  if (waveOutput) {
    if (!finishWave(output, audio.sampleRate, audio.channels)) writeFailed = true;
  } else if (output != nullptr && std::fflush(output) != 0) {
    writeFailed = true;
  }
  if (comparisonFailed) return kDecodeComparisonFailed;
  if (writeFailed) return kDecodeWriteFailed;
  return result;
}

}  // namespace mp3

extern "C" QUENBAR_MP3_API int32_t Mp3DecodeMini(const char16_t* inputPath,
                                                 const char16_t* outputPath) {
  // A path that is null or does not convert names no file: no output, or no input to decode.
  // An output that is the input file (by another name, maybe) cannot be created either: it is
  // never emptied.
  char* outputName = mp3::narrowName(outputPath);
  char* inputName = mp3::narrowName(inputPath);
  std::FILE* output = mp3::createOutputFile(outputName, &inputName, 1, nullptr);
  const bool wave = mp3::outputIsWave(outputName);
  mp3::DecodeToFileResult result = mp3::decodeToFile(inputName, nullptr, 0, output, wave ? 1 : 0);
  std::free(inputName);
  if (output != nullptr && std::fclose(output) != 0 && result == mp3::kDecodeDone) {
    result = mp3::kDecodeWriteFailed;
  }
  std::free(outputName);
  switch (result) {
    case mp3::kDecodeInputTooLarge: return QUENBAR_MP3_INPUT_TOO_LARGE;
    case mp3::kDecodeOutOfMemory: return QUENBAR_MP3_OUT_OF_MEMORY;
    case mp3::kDecodeSizeLimit: return QUENBAR_MP3_SIZE_LIMIT;
    case mp3::kDecodeWriteFailed: return QUENBAR_MP3_WRITE_FAILED;
    default: return QUENBAR_MP3_OK;
  }
}
