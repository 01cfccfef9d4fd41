// SPDX-License-Identifier: MIT OR Apache-2.0
#include "gsmwav/gsm_wave.h"

#include <cstring>

#include "gsmwav/output.h"
#include "platform/file.h"

namespace gsmwav {

// WAV49 packing makes the encoder pack each pair of frames into a single 65-byte block.
gsm createWav49Codec() {
  gsm codec = gsm_create();
  if (codec == nullptr) return nullptr;
  int on = 1;
  gsm_option(codec, GSM_OPT_WAV49, &on);
  return codec;
}

void encodeGsmBlock(gsm codec, const int16_t* samples, uint8_t* block) {
  // gsm_encode takes its input as non-const; it does not write to it.
  gsm_signal frame[160];
  // The first frame fills block bytes 0–31, and the second fills the remaining 33 bytes starting
  // at offset 32.
  std::memcpy(frame, samples, sizeof frame);
  gsm_encode(codec, frame, block);
  std::memcpy(frame, samples + 160, sizeof frame);
  gsm_encode(codec, frame, block + 32);
}

void serializeGsmWaveHeader(const GsmWaveHeader& h, uint8_t* bytes) {
  uint8_t* p = putTag(bytes, "RIFF");
  p = put32(p, h.riffSize);
  p = putTag(p, "WAVE");
  p = putTag(p, "fmt ");
  p = put32(p, h.formatChunkSize);
  p = put16(p, h.formatTag);
  p = put16(p, h.channelCount);
  p = put32(p, h.sampleRate);
  p = put32(p, h.byteRate);
  p = put16(p, h.blockAlign);
  p = put16(p, h.bitsPerSample);
  p = put16(p, h.extraFormatSize);
  p = put16(p, h.samplesPerBlock);
  p = putTag(p, "fact");
  p = put32(p, h.factChunkSize);
  p = put32(p, h.factSampleCount);
  p = putTag(p, "data");
  put32(p, h.dataSize);
}

bool writeGsmWaveHeader(std::FILE* stream, const GsmWaveHeader& header) {
  uint8_t bytes[kGsmHeaderBytes];
  serializeGsmWaveHeader(header, bytes);
  return std::fwrite(bytes, 1, sizeof bytes, stream) == sizeof bytes;
}

// The lengths wrap modulo 2^32. For example, a 190-byte file with 2 blocks gives riffSize 182,
// factSampleCount 640 and dataSize 130.
void setGsmWaveSizes(GsmWaveHeader& header, int64_t fileLength, int32_t blockCount) {
  const uint32_t length = static_cast<uint32_t>(fileLength);
  header.riffSize = length - 8;
  header.factSampleCount = static_cast<uint32_t>(blockCount) * kGsmBlockSamples;
  header.dataSize = length - kGsmHeaderBytes;
}

bool finishGsmWaveFile(std::FILE* stream, GsmWaveHeader& header, int32_t blockCount) {
  if (!platform::seekFile(stream, 0, SEEK_END)) return false;
  const int64_t length = platform::tellFile(stream);
  // A file shorter than the header cannot be described, and dataSize would wrap, so the fix-up is
  // refused.
  if (length < kGsmHeaderBytes) return false;
  setGsmWaveSizes(header, length, blockCount);
  if (!platform::seekFile(stream, 0, SEEK_SET)) return false;
  // The stream is left just past the header, not at the end; a caller that appends after this must
  // seek back to the end first.
  return writeGsmWaveHeader(stream, header);
}

}  // namespace gsmwav
