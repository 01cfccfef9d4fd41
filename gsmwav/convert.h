// SPDX-License-Identifier: MIT OR Apache-2.0
// PCM-to-GSM file conversion.
#pragma once

#include <cstdint>
#include <cstdio>

namespace gsmwav {

// The most blocks a GSM 6.10 WAVE file can describe: its fact chunk counts samples (320 a block)
// in 32 bits. (Its RIFF size, 52 + 65 bytes a block, stays within 32 bits up to there.)
constexpr int32_t kMaxGsmBlocks = static_cast<int32_t>(UINT32_MAX / 320);
static_assert(60 + 65 * static_cast<uint64_t>(kMaxGsmBlocks) - 8 <= UINT32_MAX,
              "the RIFF size holds the largest file");

// Converts 16-bit little-endian mono samples from `input` (from its current position, at most
// `byteLimit` bytes) into a new GSM 6.10 WAVE file at `outputPath`. Only whole blocks of 320
// samples are encoded; up to 639 trailing bytes are dropped. Returns one of the QUENBAR_GSM_*
// results; on a failure after the output was created, the output is removed. An output that is
// the input file (under any name) is QUENBAR_GSM_OUTPUT_UNAVAILABLE, and the input is untouched.
// Input beyond `maxBlocks` blocks is not converted: the file is complete with that many, and the
// result is QUENBAR_GSM_SIZE_LIMIT. `blocksWritten`,
// when given, receives the number of blocks in the finished file.
int32_t convertPcmToGsmFile(std::FILE* input, uint64_t byteLimit, const char16_t* outputPath,
                            int32_t* blocksWritten, int32_t maxBlocks = kMaxGsmBlocks);

}  // namespace gsmwav
