// SPDX-License-Identifier: MIT OR Apache-2.0
// The GSM 6.10 WAVE file: a 60-byte header (RIFF, "fmt " with format tag 49, "fact", "data")
// followed by 65-byte blocks, each two GSM 06.10 frames of 160 samples in the WAV49 packing.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {
#include <gsm.h>
}

namespace gsmwav {

constexpr int kGsmHeaderBytes = 60;
constexpr int kGsmBlockBytes = 65;
constexpr int kGsmBlockSamples = 320;

// The header's values in file order. Only riffSize, factSampleCount and dataSize ever change.
struct GsmWaveHeader {
  uint32_t riffSize;
  uint32_t formatChunkSize;
  uint16_t formatTag;
  uint16_t channelCount;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  uint16_t extraFormatSize;
  uint16_t samplesPerBlock;
  uint32_t factChunkSize;
  uint32_t factSampleCount;
  uint32_t dataSize;
};

// The header a writer puts down when it creates the file; the sizes are placeholders until the
// fix-up.
constexpr GsmWaveHeader kProvisionalGsmWaveHeader = {
    2000000, 20, 49, 1, 8000, 1625, 65, 0, 2, 320, 4, 2000160, 2000000};

// A fresh codec state with the WAV49 packing on, or null when none can be made.
gsm createWav49Codec();

// Encodes 320 samples into one 65-byte block: two gsm_encode calls, the second writing from
// offset 32. The codec alternates between the two halves of a WAV49 pair, so the calls always
// come in this order and in pairs.
void encodeGsmBlock(gsm codec, const int16_t* samples, uint8_t* block);

// The sizes of a file of `fileLength` bytes holding `blockCount` blocks: riffSize = fileLength -
// 8, factSampleCount = blockCount x 320, dataSize = fileLength - 60.
void setGsmWaveSizes(GsmWaveHeader& header, int64_t fileLength, int32_t blockCount);

// The 60 header bytes, little-endian, in file order.
void serializeGsmWaveHeader(const GsmWaveHeader& header, uint8_t* bytes);

// Writes the 60 header bytes at the stream's position. Returns false when the write failed.
bool writeGsmWaveHeader(std::FILE* stream, const GsmWaveHeader& header);

// The fix-up after the last block: measures the file length L, sets riffSize = L - 8,
// factSampleCount = blockCount x 320, and rewrites the header at offset 0 with dataSize = L - 60.
// The stream stays open. Returns false when a seek, the measurement or the write failed.
bool finishGsmWaveFile(std::FILE* stream, GsmWaveHeader& header, int32_t blockCount);

}  // namespace gsmwav
