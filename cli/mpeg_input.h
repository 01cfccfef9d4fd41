// SPDX-License-Identifier: MIT OR Apache-2.0
// MPEG audio as an AudioInput, through the decoder's public API.
#pragma once

#include <cstdint>
#include <string>

#include <quenbar/mp3.h>

#include "cli/audio_input.h"

namespace cli {

// Opens the MPEG audio file `name` (UTF-8) for reading as float samples, gapless. Returns false
// with a message when it cannot be decoded; *noAudio (when given) then says whether that is
// because the decoder found no MPEG audio in it.
bool openMpegInput(const char* name, AudioInput& input, std::string& error,
                   bool* noAudio = nullptr);

// The same input over a handle that is open already (the Python package's), read from its
// position for at most `limit` samples per channel (-1: to the end). The handle stays the
// caller's: closing the input leaves it open. The channel count kept is the handle's first
// (`channels`, 0: the count at its position). False with a message when it gives no format.
bool adoptMpegInput(quenbar_mp3* decoder, int64_t limit, int channels, AudioInput& input,
                    std::string& error);

}  // namespace cli
