// SPDX-License-Identifier: MIT OR Apache-2.0
#include "gsmwav/convert.h"

#include <cstring>

#include "gsmwav/QuenbarGsmWav.h"
#include "gsmwav/gsm_wave.h"
#include "gsmwav/output.h"
#include "platform/file.h"

namespace gsmwav {
namespace {

constexpr size_t kInputBytes = kGsmBlockSamples * 2;

// Reads one whole 640-byte item; false at the end of the input (or of the limit), with `failed`
// set when the stream reported an error rather than its end.
bool readItem(std::FILE* input, uint64_t& remaining, uint8_t* bytes, bool& failed) {
  if (remaining < kInputBytes) return false;
  size_t got = std::fread(bytes, 1, kInputBytes, input);
  if (got != kInputBytes) {
    failed = std::ferror(input) != 0;
    return false;
  }
  remaining -= kInputBytes;
  return true;
}

}  // namespace

int32_t convertPcmToGsmFile(std::FILE* input, uint64_t byteLimit, const char16_t* outputPath,
                            int32_t* blocksWritten, int32_t maxBlocks) {
  if (blocksWritten != nullptr) *blocksWritten = 0;
  // The codec comes before the output so that a missing codec leaves the output untouched.
  gsm codec = createWav49Codec();
  if (codec == nullptr) return QUENBAR_GSM_CODEC_UNAVAILABLE;
  // An output that is the input file, under whatever name, cannot be created: emptying it would
  // lose the input.
  platform::FileIdentity inputId;
  const int keepCount = platform::fileIdentity(input, &inputId) ? 1 : 0;
  std::FILE* output = platform::openOutputFile(outputPath, &inputId, keepCount, nullptr);
  if (output == nullptr) {
    gsm_destroy(codec);
    return QUENBAR_GSM_OUTPUT_UNAVAILABLE;
  }

  GsmWaveHeader header = kProvisionalGsmWaveHeader;
  bool writeFailed = !writeGsmWaveHeader(output, header);
  bool readFailed = false;
  int32_t blockCount = 0;
  uint64_t remaining = byteLimit;
  uint8_t bytes[kInputBytes];
  int16_t samples[kGsmBlockSamples];
  uint8_t block[kGsmBlockBytes];
  // A block beyond what the header's 32-bit sample count describes ends the conversion: the
  // file stays complete and true up to there.
  bool full = false;
  while (!writeFailed && readItem(input, remaining, bytes, readFailed)) {
    if (blockCount >= maxBlocks) {
      full = true;
      break;
    }
    for (int i = 0; i < kGsmBlockSamples; ++i) {
      samples[i] = static_cast<int16_t>(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    }
    ++blockCount;
    encodeGsmBlock(codec, samples, block);
    writeFailed = std::fwrite(block, 1, sizeof block, output) != sizeof block;
  }
  gsm_destroy(codec);

  if (!writeFailed && !readFailed) writeFailed = !finishGsmWaveFile(output, header, blockCount);
  if (readFailed || writeFailed) {
    discardOutput(output, outputPath);
    return readFailed ? QUENBAR_GSM_READ_FAILED : QUENBAR_GSM_WRITE_FAILED;
  }
  bool regular = platform::isRegularFile(output);
  if (std::fclose(output) != 0) {
    if (regular) platform::removeFile(outputPath);
    return QUENBAR_GSM_WRITE_FAILED;
  }
  if (blocksWritten != nullptr) *blocksWritten = blockCount;
  return full ? QUENBAR_GSM_SIZE_LIMIT : QUENBAR_GSM_OK;
}

}  // namespace gsmwav

extern "C" QUENBAR_GSM_API int32_t Wave2GSM610(const char16_t* inputPath,
                                               const char16_t* outputPath) {
  std::FILE* input = platform::openFile(inputPath, u"rb");
  if (input == nullptr) return QUENBAR_GSM_INPUT_UNAVAILABLE;
  int32_t result = gsmwav::convertPcmToGsmFile(input, UINT64_MAX, outputPath, nullptr);
  std::fclose(input);
  return result;
}
