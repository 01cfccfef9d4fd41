// SPDX-License-Identifier: MIT OR Apache-2.0
// The headerless files of telephony read back as audio: G.711 u-law and A-law (8 kHz) and G.722
// at 64 kbit/s (16 kHz), mono. They have no header, so only their name tells them (the table of
// raw names in cli/audio_input).
#pragma once

#include <cstdio>
#include <string>

#include "cli/audio_input.h"

namespace cli {

enum class CodedFormat { kUlaw, kAlaw, kG722 };

// Opens `file` (positioned at the start of its code words; the input takes it over and closes
// it, also on failure) as audio of `format`. False with a message when G.722's library cannot
// be had.
bool openCodedInput(std::FILE* file, CodedFormat format, AudioInput& input, std::string& error);

}  // namespace cli
