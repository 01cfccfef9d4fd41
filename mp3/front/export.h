// SPDX-License-Identifier: MIT OR Apache-2.0
// Decoding a file to a file: the WAVE header, the comparison against reference samples and the
// report line, behind the export Mp3DecodeMini.
#pragma once

#include <cstdint>
#include <cstdio>

#include "mp3/front/front.h"

namespace mp3 {

// The 44-byte header of a PCM WAVE file, fields in file order. Written little-endian by
// waveHeaderBytes, whatever the host's byte order.
struct WaveHeader {
  char riffId[4];          // "RIFF"
  uint32_t riffSize;       // file size - 8
  char waveId[4];          // "WAVE"
  char formatId[4];        // "fmt "
  uint32_t formatSize;     // 16
  uint16_t formatTag;      // 1, PCM
  uint16_t channelCount;
  uint32_t sampleRate;
  uint32_t byteRate;
  uint16_t blockAlign;
  uint16_t bitsPerSample;
  char dataId[4];          // "data"
  uint32_t dataSize;       // bytes of samples
};

constexpr int kWaveHeaderBytes = 44;

// A complete header for PCM samples: riffSize = dataSize + 36, byteRate = rate x channels x
// bits / 8, blockAlign = channels x bits / 8.
WaveHeader fillWaveHeader(int32_t rate, int32_t channels, int32_t bits, uint32_t dataSize);
void waveHeaderBytes(const WaveHeader& header, uint8_t bytes[kWaveHeaderBytes]);

// What decodeToFile leads to. The report line is printed in every case but kDecodeInputMissing
// and kDecodeInputTooLarge with reference samples.
enum DecodeToFileResult : int32_t {
  kDecodeDone = 0,
  kDecodeComparisonFailed = 1,  // PSNR below 96 dB; "PSNR compliance failed" was printed
  kDecodeInputMissing = 2,      // no samples while reference samples are present; the error
                                // line was printed and nothing compared
  kDecodeInputTooLarge = 3,     // an input of 2 GiB or more; nothing decoded
  kDecodeOutOfMemory = 4,       // no memory for the input, or the sample buffer could not be
                                // had or grown; what was decoded is written
  kDecodeSizeLimit = 5,         // decoding stopped at kMaxDecodedSamples; those are written
  kDecodeWriteFailed = 6,       // writing, positioning or flushing the output failed
  kDecodeNoAudio = 7,           // no reference, and the input is missing, unreadable or holds
                                // no audio: the report shows zeros, a WAVE output is a bare header
};

// Decodes the file named by the narrow path inputName, compares the samples with the reference
// (little-endian 16-bit samples, referenceLength bytes; null for none), writes them to output
// (an open binary stream at its start, or null) behind a WAVE header when wave is nonzero, and
// prints the report line. A WAVE output always ends with its final header. progress, when
// given, is called after each decoded frame.
DecodeToFileResult decodeToFile(const char* inputName, const uint8_t* reference,
                                uint32_t referenceLength, std::FILE* output, int32_t wave,
                                ProgressCallback progress = nullptr, void* context = nullptr);

// True when the output name asks for a WAVE file: its last "." (directories included) is followed
// by "wav", case-sensitive (out.wav, out.wave, dir.wav/out).
bool outputIsWave(const char* name);

// Converts the zero-terminated UTF-16 string source to multibyte text in destination
// (destinationBytes bytes, terminator included). Returns destination, or null when a pointer is
// null, the size is not positive, the code page is not kSystemCodePage or the text does not
// convert (an unpaired surrogate) or fit.
char* widePathToNarrow(char* destination, const char16_t* source, int32_t destinationBytes,
                       uint32_t codePage);

}  // namespace mp3
