// SPDX-License-Identifier: MIT OR Apache-2.0
// The files that telephony switches play without transcoding, named by their extension (the
// names Asterisk and FreeSWITCH look for), and their writers: 16-bit PCM WAVE, GSM 06.10 (raw
// frames or WAV49), G.711 u-law and A-law, signed linear 16-bit at any of Asterisk's rates, and
// G.722. All but WAVE are mono at the rate their name says; only WAVE takes any rate and
// channels.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/audio_output.h"

namespace cli {

enum class TelephonyFormat { kWave, kGsmRaw, kGsmWave, kUlaw, kAlaw, kSlin, kG722 };

struct TelephonyFormatEntry {
  const char* extension;  // with its dot, lower case
  TelephonyFormat format;
  int rate;               // Hz; 0 for any (WAVE)
  const char* description;
};

// The entry of the extension that ends `name` (any case), or null for a name that has none of
// them.
const TelephonyFormatEntry* telephonyFormatOfName(const std::string& name);

// Every extension, for messages and the usage text: ".wav .gsm ...".
std::string telephonyExtensions();

// "8 kHz", "44.1 kHz".
std::string kilohertz(int rate);

// Writes 16-bit samples (interleaved `channels`, which is 1 for every format but WAVE) in one of
// the formats, on an open file.
struct TelephonyWriter {
  TelephonyFormat format = TelephonyFormat::kWave;
  std::FILE* file = nullptr;
  PcmWriter pcm;
  GsmWriter gsm;
  void* g722 = nullptr;  // spandsp's encoder state
  int16_t pair[2] = {0, 0};  // G.722: a sample waiting for the next to make a byte
  bool pairHalf = false;
  std::vector<uint8_t> bytes;
  uint64_t frames = 0;  // written, per channel
};

bool startTelephonyWriter(TelephonyWriter& writer, std::FILE* file,
                          const TelephonyFormatEntry& format, int rate, int channels,
                          std::string& error);
bool writeTelephony(TelephonyWriter& writer, const int16_t* pcm, long frames, std::string& error);
bool finishTelephonyWriter(TelephonyWriter& writer, std::string& error);
// Releases the encoders' state (after a finish, or instead of one when the output is abandoned).
void endTelephonyWriter(TelephonyWriter& writer);

}  // namespace cli
