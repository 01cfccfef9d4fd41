// SPDX-License-Identifier: MIT OR Apache-2.0
// Where the commands write: a temporary file beside OUT, renamed over OUT only when everything
// was written, so that a failure leaves OUT as it was; and the writers of 16-bit PCM (raw or
// WAVE) and of GSM 06.10 (WAV49 or raw frames) on top of it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

extern "C" {
#include <gsm.h>
}

#include "gsmwav/gsm_wave.h"

namespace cli {

struct OutputFile {
  std::string name;      // OUT as given
  std::string tempName;  // the file written, relative to `folder`; empty when OUT is written directly
  std::string leaf;      // OUT relative to `folder`
  int folder = -100;     // AT_FDCWD, or the open folder of a path too long for one call
  std::FILE* file = nullptr;
  int held = -1;  // the temporary file's slot for the signal handler (holdTemporaryFile)
};

// Opens OUT for writing. A regular file (or a name not yet taken) is written through a new
// temporary file in OUT's folder (the folder of the file a symbolic link leads to, so that the
// link stays); an existing device or pipe (/dev/null, a FIFO) is written directly. Refuses an OUT that is the file `inputName` (also through a link). False with a
// message (the system's reason) when OUT cannot be written.
bool openOutputFile(const char* name, const char* inputName, OutputFile& output,
                    std::string& error);

// Closes the file and renames the temporary file over OUT. False with a message when closing or
// renaming failed; the temporary file is then removed.
bool commitOutputFile(OutputFile& output, std::string& error);

// Closes and removes the temporary file: OUT stays as it was.
void abandonOutputFile(OutputFile& output);

// 16-bit PCM or 32-bit floats, raw little-endian or in a WAVE file with a 44-byte header (format
// 1, or 3 for floats). The header written first already holds the real format; its sizes are
// set when the writer finishes.
struct PcmWriter {
  std::FILE* file = nullptr;
  bool wave = false;
  bool floats = false;
  int rate = 0;
  int channels = 0;         // of the frames written now
  int headerChannels = -1;  // the header's channel count when not `channels` (0 after a change)
  uint64_t dataBytes = 0;
};

// The largest data size a WAVE file's 32-bit RIFF size can describe behind the longer (float)
// header.
constexpr uint64_t kMaxWaveDataBytes = 0xFFFFFFFFull - 50;

bool startPcmWriter(PcmWriter& writer, std::FILE* file, bool wave, int rate, int channels,
                    std::string& error);
bool startFloatWriter(PcmWriter& writer, std::FILE* file, bool wave, int rate, int channels,
                      std::string& error);
// Writes `frames` interleaved frames. False with a message when the write failed or a WAVE
// file would pass its 4 GiB sizes.
bool writePcm(PcmWriter& writer, const int16_t* pcm, long frames, std::string& error);
bool writeFloat(PcmWriter& writer, const float* pcm, long frames, std::string& error);
bool finishPcmWriter(PcmWriter& writer, std::string& error);

// GSM 06.10 from 8000 Hz mono 16-bit samples. WAV49: the GSM 6.10 WAVE file of Wave2GSM610,
// made with the same block encoder; samples that do not fill a last block of 320 are dropped,
// as Wave2GSM610 drops them. Raw: 33-byte frames of 160 samples, as libgsm's toast writes them,
// the last frame filled up with zeros.
struct GsmWriter {
  std::FILE* file = nullptr;
  bool wav49 = false;
  gsm codec = nullptr;
  gsmwav::GsmWaveHeader header = gsmwav::kProvisionalGsmWaveHeader;
  int16_t pending[gsmwav::kGsmBlockSamples];
  int pendingCount = 0;
  uint64_t units = 0;  // blocks (WAV49) or frames (raw) written
};

bool startGsmWriter(GsmWriter& writer, std::FILE* file, bool wav49, std::string& error);
bool writeGsm(GsmWriter& writer, const int16_t* pcm, long samples, std::string& error);
bool finishGsmWriter(GsmWriter& writer, std::string& error);
void endGsmWriter(GsmWriter& writer);

// True when OUT names raw GSM frames: it ends in ".gsm" (any case).
bool namesRawGsm(const char* name);

}  // namespace cli
