// SPDX-License-Identifier: MIT OR Apache-2.0
// MPEG audio as an AudioInput, through the decoder's public API.
#pragma once

#include <string>

#include "cli/audio_input.h"

namespace cli {

// Opens the MPEG audio file `name` (UTF-8) for reading as float samples, gapless. Returns false
// with a message when it cannot be decoded.
bool openMpegInput(const char* name, AudioInput& input, std::string& error);

}  // namespace cli
