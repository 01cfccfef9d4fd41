// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/telephony_formats.h"

#include <cerrno>
#include <cstring>

#include "cli/libraries.h"
#include "telephony/g711.h"

namespace cli {
namespace {

// Extensions with their leading dot, matched against a lowercased file name. Several extensions
// can name one format. The order of the table is the order telephonyExtensions lists them in. Only
// the `.wav` entry has no fixed rate (0).
const TelephonyFormatEntry kFormats[] = {
    {".wav", TelephonyFormat::kWave, 0, "16-bit PCM WAVE"},
    {".gsm", TelephonyFormat::kGsmRaw, 8000, "raw GSM 06.10"},
    {".wav49", TelephonyFormat::kGsmWave, 8000, "GSM 6.10 WAVE"},
    {".ulaw", TelephonyFormat::kUlaw, 8000, "G.711 u-law"},
    {".ul", TelephonyFormat::kUlaw, 8000, "G.711 u-law"},
    {".mu", TelephonyFormat::kUlaw, 8000, "G.711 u-law"},
    {".alaw", TelephonyFormat::kAlaw, 8000, "G.711 A-law"},
    {".al", TelephonyFormat::kAlaw, 8000, "G.711 A-law"},
    {".sln", TelephonyFormat::kSlin, 8000, "signed linear 16-bit"},
    {".raw", TelephonyFormat::kSlin, 8000, "signed linear 16-bit"},
    {".sln12", TelephonyFormat::kSlin, 12000, "signed linear 16-bit"},
    {".sln16", TelephonyFormat::kSlin, 16000, "signed linear 16-bit"},
    {".sln24", TelephonyFormat::kSlin, 24000, "signed linear 16-bit"},
    {".sln32", TelephonyFormat::kSlin, 32000, "signed linear 16-bit"},
    {".sln44", TelephonyFormat::kSlin, 44100, "signed linear 16-bit"},
    {".sln48", TelephonyFormat::kSlin, 48000, "signed linear 16-bit"},
    {".sln96", TelephonyFormat::kSlin, 96000, "signed linear 16-bit"},
    {".sln192", TelephonyFormat::kSlin, 192000, "signed linear 16-bit"},
    {".g722", TelephonyFormat::kG722, 16000, "G.722 64 kbit/s"},
};

// Writes the first `count` bytes of `w.bytes` to the writer's file.
bool writeBytes(TelephonyWriter& w, size_t count, std::string& error) {
  if (std::fwrite(w.bytes.data(), 1, count, w.file) != count) {
    error = std::string("writing failed: ") + std::strerror(errno);
    return false;
  }
  return true;
}

// Encodes an even number of samples; returns the bytes made.
int encodeG722(TelephonyWriter& w, const int16_t* pcm, size_t count, uint8_t* bytes) {
  // An empty call returns 0 without reaching the encoder.
  if (count == 0) return 0;
  // The error is dropped here: the library was already obtained by startTelephonyWriter when it
  // made `w.g722`.
  std::string unused;
  return spandsp(unused)->encode(w.g722, bytes, pcm,
                                 static_cast<int>(count));
}

}  // namespace

const TelephonyFormatEntry* telephonyFormatOfName(const std::string& name) {
  const size_t dot = name.rfind('.');
  const size_t slash = name.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && slash > dot)) return nullptr;
  std::string extension = name.substr(dot);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& f : kFormats) {
    if (extension == f.extension) return &f;
  }
  return nullptr;
}

std::string telephonyExtensions() {
  std::string all;
  for (const auto& f : kFormats) {
    if (!all.empty()) all += ' ';
    all += f.extension;
  }
  return all;
}

// Whole kilohertz print as integers (8000 gives "8 kHz"); others use %g (44100 gives "44.1 kHz").
std::string kilohertz(int rate) {
  char text[32];
  if (rate % 1000 == 0) {
    std::snprintf(text, sizeof text, "%d kHz", rate / 1000);
  } else {
    std::snprintf(text, sizeof text, "%g kHz", rate / 1000.0);
  }
  return text;
}

// Resets the frame count and prepares the codec state for `format`. `rate` comes from the caller;
// the table's rate is not read here. `.wav` keeps `channels`, raw linear is written as one
// channel, G.711 needs no setup, and G.722 gets a 64000 bit/s encoder.
bool startTelephonyWriter(TelephonyWriter& w, std::FILE* file, const TelephonyFormatEntry& format,
                          int rate, int channels, std::string& error) {
  w.format = format.format;
  w.file = file;
  w.frames = 0;
  switch (format.format) {
    case TelephonyFormat::kWave:
      return startPcmWriter(w.pcm, file, true, rate, channels, error);
    case TelephonyFormat::kSlin:
      return startPcmWriter(w.pcm, file, false, rate, 1, error);
    case TelephonyFormat::kGsmRaw:
    case TelephonyFormat::kGsmWave:
      return startGsmWriter(w.gsm, file, format.format == TelephonyFormat::kGsmWave, error);
    case TelephonyFormat::kUlaw:
    case TelephonyFormat::kAlaw:
      return true;
    case TelephonyFormat::kG722: {
      const SpandspCalls* sp = spandsp(error);
      if (sp == nullptr) return false;
      w.g722 = sp->encodeInit(nullptr, 64000, 0);
      if (w.g722 == nullptr) {
        error = "cannot create a G.722 encoder";
        return false;
      }
      return true;
    }
  }
  return false;
}

bool writeTelephony(TelephonyWriter& w, const int16_t* pcm, long frames, std::string& error) {
  // Frames are counted before writing, so a failed write still adds them.
  w.frames += static_cast<uint64_t>(frames);
  const size_t n = static_cast<size_t>(frames);
  switch (w.format) {
    case TelephonyFormat::kWave:
    case TelephonyFormat::kSlin:
      return writePcm(w.pcm, pcm, frames, error);
    case TelephonyFormat::kGsmRaw:
    case TelephonyFormat::kGsmWave:
      return writeGsm(w.gsm, pcm, frames, error);
    case TelephonyFormat::kUlaw:
      w.bytes.resize(n);
      telephony::encodeUlaw(pcm, n, w.bytes.data());
      return writeBytes(w, n, error);
    case TelephonyFormat::kAlaw:
      w.bytes.resize(n);
      telephony::encodeAlaw(pcm, n, w.bytes.data());
      return writeBytes(w, n, error);
    case TelephonyFormat::kG722: {
      // A byte codes two samples: an odd sample waits for the next call's first.
      w.bytes.resize(n / 2 + 1);
      size_t made = 0;
      size_t from = 0;
      if (w.pairHalf && n > 0) {
        w.pair[1] = pcm[0];
        made += static_cast<size_t>(encodeG722(w, w.pair, 2, w.bytes.data()));
        w.pairHalf = false;
        from = 1;
      }
      // The remaining count rounded down to even; a last odd sample is held in `pair[0]` for the
      // next call or for finishTelephonyWriter.
      const size_t even = (n - from) & ~static_cast<size_t>(1);
      made += static_cast<size_t>(encodeG722(w, pcm + from, even, w.bytes.data() + made));
      if (from + even < n) {
        w.pair[0] = pcm[n - 1];
        w.pairHalf = true;
      }
      return writeBytes(w, made, error);
    }
  }
  return false;
}

// Finishes the container or codec for the format. G.711 formats have nothing pending and succeed
// at once.
bool finishTelephonyWriter(TelephonyWriter& w, std::string& error) {
  switch (w.format) {
    case TelephonyFormat::kWave:
    case TelephonyFormat::kSlin:
      return finishPcmWriter(w.pcm, error);
    case TelephonyFormat::kGsmRaw:
    case TelephonyFormat::kGsmWave:
      return finishGsmWriter(w.gsm, error);
    case TelephonyFormat::kG722:
      if (w.pairHalf) {
        // The last sample, with a silent one to fill its byte.
        w.pair[1] = 0;
        w.pairHalf = false;
        w.bytes.resize(1);
        const int made = encodeG722(w, w.pair, 2, w.bytes.data());
        return writeBytes(w, static_cast<size_t>(made), error);
      }
      return true;
    default:
      return true;
  }
}

void endTelephonyWriter(TelephonyWriter& w) {
  // The G.722 encoder is freed whenever it exists, whatever the format. Setting it to null makes a
  // second call skip it.
  if (w.format == TelephonyFormat::kGsmRaw || w.format == TelephonyFormat::kGsmWave) {
    endGsmWriter(w.gsm);
  }
  if (w.g722 != nullptr) {
    std::string unused;
    spandsp(unused)->encodeFree(w.g722);
    w.g722 = nullptr;
  }
}

}  // namespace cli
