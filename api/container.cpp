// SPDX-License-Identifier: MIT OR Apache-2.0
// What the bytes where a stream's audio would begin are when they are not MPEG audio: the
// containers of other audio formats (refused), and WAVE files, whose chunks are walked to their
// data, which is MPEG audio when the format tag says so.
#include <cstring>

#include "api/handle.h"

namespace quenbar {

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

uint64_t le64(const uint8_t* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

bool at(const uint8_t* p, size_t n, size_t offset, const char* text, size_t size) {
  return offset + size <= n && std::memcmp(p + offset, text, size) == 0;
}

}  // namespace

ContainerKind classifyContainer(const uint8_t* p, size_t n, bool complete) {
  if (n < kContainerMagicBytes && !complete) return ContainerKind::kNeedMore;
  // RIFF WAVE; RF64 and BW64 (EBU Tech 3306, ITU-R BS.2088), WAVE with 64-bit sizes.
  if ((at(p, n, 0, "RIFF", 4) || at(p, n, 0, "RF64", 4) || at(p, n, 0, "BW64", 4)) &&
      at(p, n, 8, "WAVE", 4)) {
    return ContainerKind::kWave;
  }
  const bool other =
      (at(p, n, 0, "FORM", 4) && (at(p, n, 8, "AIFF", 4) || at(p, n, 8, "AIFC", 4))) ||
      at(p, n, 0, "fLaC", 4) || at(p, n, 0, "OggS", 4) ||
      at(p, n, 4, "ftyp", 4) ||                // MP4, M4A, 3GP (ISO base media file format)
      at(p, n, 0, "\x1A\x45\xDF\xA3", 4) ||    // Matroska, WebM (EBML)
      at(p, n, 0, "caff", 4) ||                // Core Audio Format
      at(p, n, 0, ".snd", 4);                  // Sun AU
  return other ? ContainerKind::kOther : ContainerKind::kNone;
}

void waveWalkStart(WaveWalk* walk, const uint8_t* riff) {
  *walk = WaveWalk{};
  walk->sizes64 = std::memcmp(riff, "RIFF", 4) != 0;
}

WaveStep waveStep(WaveWalk* walk, const uint8_t* p, size_t n, bool complete) {
  WaveStep step{};
  if (n < 8) {
    step.kind = complete ? WaveStepKind::kEnd : WaveStepKind::kNeedMore;
    return step;
  }
  const uint32_t size = le32(p + 4);
  step.kind = WaveStepKind::kSkip;
  step.bytes = 8 + static_cast<uint64_t>(size) + (size & 1);  // a chunk of odd size has a pad byte
  if (std::memcmp(p, "fmt ", 4) == 0) {
    // The format tag, and for WAVE_FORMAT_EXTENSIBLE (0xFFFE) the first two bytes of the
    // sub-format GUID, which are the tag of the format it stands for.
    const size_t want = 8 + (size < 26 ? size : 26);
    if (n < want && !complete) {
      step.kind = WaveStepKind::kNeedMore;
      return step;
    }
    if (n >= 10 && size >= 2) {
      walk->formatTag = static_cast<uint16_t>(p[8] | (p[9] << 8));
      if (walk->formatTag == 0xFFFE && size >= 26 && n >= 34) {
        walk->formatTag = static_cast<uint16_t>(p[32] | (p[33] << 8));
      }
      walk->haveFormat = true;
    }
  } else if (std::memcmp(p, "ds64", 4) == 0 && walk->sizes64) {
    // RF64: the RIFF size, then the data chunk's size, in 64 bits.
    if (n < 24 && !complete) {
      step.kind = WaveStepKind::kNeedMore;
      return step;
    }
    if (n >= 24 && size >= 16) {
      walk->dataSize64 = le64(p + 16);
      walk->haveDataSize64 = true;
    }
  } else if (std::memcmp(p, "data", 4) == 0) {
    step.kind = WaveStepKind::kData;
    step.bytes = 8;
    if (size == 0xFFFFFFFFu && walk->sizes64) {
      step.dataSizeKnown = walk->haveDataSize64;
      step.dataSize = walk->dataSize64;
    } else {
      // Writers that cannot seek back leave 0 or 0xFFFFFFFF: the data then runs to the end.
      step.dataSizeKnown = size != 0 && size != 0xFFFFFFFFu;
      step.dataSize = size;
    }
  }
  return step;
}

bool waveHoldsMpeg(const WaveWalk& walk) {
  // WAVE_FORMAT_MPEG (Layers I and II) and WAVE_FORMAT_MPEGLAYER3 (RFC 2361): MPEG audio frames
  // in the data chunk, as broadcast tools and Windows' encoders store them.
  return walk.haveFormat && (walk.formatTag == 0x0050 || walk.formatTag == 0x0055);
}

}  // namespace quenbar
