// PCM-to-GSM file conversion.
#pragma once

#include <cstdint>
#include <cstdio>

namespace gsmwav {

// Converts 16-bit little-endian mono samples from `input` (from its current position, at most
// `byteLimit` bytes) into a new GSM 6.10 WAVE file at `outputPath`. Only whole blocks of 320
// samples are encoded; up to 639 trailing bytes are dropped. Returns one of the QUENBAR_GSM_*
// results; on a failure after the output was created, the output is removed. An output that is
// the input file (under any name) is QUENBAR_GSM_OUTPUT_UNAVAILABLE, and the input is untouched. `blocksWritten`,
// when given, receives the number of blocks in the finished file.
int32_t convertPcmToGsmFile(std::FILE* input, uint64_t byteLimit, const char16_t* outputPath,
                            int32_t* blocksWritten);

}  // namespace gsmwav
