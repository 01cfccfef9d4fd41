// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/telephony_input.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cli/libraries.h"
#include "telephony/g711.h"

namespace cli {
namespace {

// Holds the file, the G.722 decoder and the samples decoded but not yet handed out (pcmPos up to
// pcmCount). pcm has twice the room of bytes because G.722 at 64 kbit/s and 16 kHz yields two
// samples per byte, while G.711 yields one.
struct CodedState {
  std::FILE* file = nullptr;
  CodedFormat format = CodedFormat::kUlaw;
  void* g722 = nullptr;  // spandsp's decoder state
  uint8_t bytes[2048];
  int16_t pcm[4096];
  int pcmCount = 0;
  int pcmPos = 0;
};

// Decodes the next bytes into the state's samples. False at the end or on an error.
bool refill(AudioInput& input, CodedState& s) {
  const size_t got = std::fread(s.bytes, 1, sizeof s.bytes, s.file);
  // Zero bytes means either the end or a failure. ferror tells them apart, so an error message is
  // set only for a failure.
  if (got == 0) {
    if (std::ferror(s.file)) input.error = std::string("reading failed: ") + std::strerror(errno);
    return false;
  }
  switch (s.format) {
    case CodedFormat::kUlaw:
      telephony::decodeUlaw(s.bytes, got, s.pcm);
      s.pcmCount = static_cast<int>(got);
      break;
    case CodedFormat::kAlaw:
      telephony::decodeAlaw(s.bytes, got, s.pcm);
      s.pcmCount = static_cast<int>(got);
      break;
    case CodedFormat::kG722: {
      std::string unused;
      s.pcmCount = spandsp(unused)->decode(s.g722, s.pcm, s.bytes, static_cast<int>(got));
      break;
    }
  }
  s.pcmPos = 0;
  // A refill that produces no samples counts as the end, just as an empty read does.
  return s.pcmCount > 0;
}

long readCoded(AudioInput& input, float* samples, long frames) {
  auto& s = *static_cast<CodedState*>(input.state);
  long done = 0;
  while (done < frames) {
    // Refill only once every buffered sample is used. At a clean end, return what was gathered,
    // which is 0 past the end of the file.
    if (s.pcmPos == s.pcmCount && !refill(input, s)) {
      if (!input.error.empty()) return -1;
      break;
    }
    while (done < frames && s.pcmPos < s.pcmCount) samples[done++] = s.pcm[s.pcmPos++] / 32768.0f;
  }
  return done;
}

void closeCoded(AudioInput& input) {
  auto* s = static_cast<CodedState*>(input.state);
  if (s->g722 != nullptr) {
    std::string unused;
    spandsp(unused)->decodeFree(s->g722);
  }
  std::fclose(s->file);
  delete s;
}

}  // namespace

bool openCodedInput(std::FILE* file, CodedFormat format, AudioInput& input, std::string& error) {
  void* g722 = nullptr;
  if (format == CodedFormat::kG722) {
    const SpandspCalls* sp = spandsp(error);
    if (sp != nullptr) g722 = sp->decodeInit(nullptr, 64000, 0);
    // A null decoder covers both a missing library (spandsp has already set the error) and a
    // failed init. The file is closed either way, because the input owns it even on failure.
    if (g722 == nullptr) {
      if (sp != nullptr) error = "cannot create a G.722 decoder";
      std::fclose(file);
      return false;
    }
  }
  auto* s = new CodedState;
  s->file = file;
  s->format = format;
  s->g722 = g722;
  input.kind = InputKind::kRaw;
  input.description = format == CodedFormat::kUlaw   ? "G.711 u-law"
                      : format == CodedFormat::kAlaw ? "G.711 A-law"
                                                     : "G.722";
  input.sampleRate = format == CodedFormat::kG722 ? 16000 : 8000;
  input.channels = 1;
  input.state = s;
  input.read = readCoded;
  input.close = closeCoded;
  return true;
}

}  // namespace cli
