// SPDX-License-Identifier: MIT OR Apache-2.0
// MPEG audio as an AudioInput, through the decoder's public API.
#pragma once

#include <string>

#include "cli/audio_input.h"

namespace cli {

// Opens the MPEG audio file `name` (UTF-8) for reading as float samples, gapless. Returns false
// with a message when it cannot be decoded; *noAudio (when given) then says whether that is
// because the decoder found no MPEG audio in it.
bool openMpegInput(const char* name, AudioInput& input, std::string& error,
                   bool* noAudio = nullptr);

}  // namespace cli
