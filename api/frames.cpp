// SPDX-License-Identifier: MIT OR Apache-2.0
// The stream's frames, from the index the open's walk built, and its tags.
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "mp3/frame/header.h"

namespace {

int frameVersion(const uint8_t* header) {
  if (header[1] & 0x08) return 1;
  return (header[1] & 0x10) ? 2 : 25;
}

}  // namespace

QUENBAR_EXPORT int64_t quenbar_mp3_walk_frames(quenbar_mp3* h,
                                               int (*each)(void*, const quenbar_mp3_frame*),
                                               void* context) {
  if (h == nullptr || each == nullptr) return QUENBAR_MP3_EARGUMENT;
  if (h->index == nullptr) return QUENBAR_MP3_ENOSEEK;
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  // Reading the headers moves a file or callback source: the position is taken back after.
  // The headers come in the stream's order: they are read from blocks of the stream (one read
  // for many frames, not a seek and a read for each), or one by one if no block can be had.
  const int64_t position = h->position;
  int64_t count = 0;
  int result = 0;
  constexpr size_t kBlockBytes = 64 * 1024;
  auto* block = h->kind != quenbar::SourceKind::kMemory ? static_cast<uint8_t*>(std::malloc(kBlockBytes)) : nullptr;
  uint64_t blockStart = 0;
  uint64_t blockLength = 0;
  // Where each frame's samples begin in the output: the timeline before it (as seeking counts
  // it), less the part cut at the start.
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  int64_t timeline = gapless ? -h->trimStart : 0;
  for (size_t k = 0; k < h->indexCount; ++k) {
    const quenbar::FrameEntry e = h->index[k];
    quenbar_mp3_frame f;
    std::memset(&f, 0, sizeof f);
    f.offset = static_cast<int64_t>(quenbar::entryOffset(e));
    f.samples = quenbar::entrySamples(e);
    f.position = timeline;
    if ((e & quenbar::kEntryDescription) == 0 && (gapless || (e & quenbar::kEntryGaveSamples) != 0)) {
      timeline += f.samples;
    }
    f.kind = (e & quenbar::kEntryDescription) != 0 ? QUENBAR_MP3_FRAME_DESCRIPTION
             : (e & quenbar::kEntryPassedOver) != 0 || (e & quenbar::kEntryGaveSamples) == 0
                 ? QUENBAR_MP3_FRAME_SILENT
                 : QUENBAR_MP3_FRAME_AUDIO;
    uint8_t header[4];
    const auto at = static_cast<uint64_t>(f.offset);
    int64_t got = 0;
    if (block == nullptr) {
      got = quenbar::readAt(h, at, header, 4);
    } else {
      if (at < blockStart || at + 4 > blockStart + blockLength) {
        const int64_t n = quenbar::readAt(h, at, block, kBlockBytes);
        blockStart = at;
        blockLength = n > 0 ? static_cast<uint64_t>(n) : 0;
        got = n;
      }
      if (got >= 0) {
        const uint64_t have = blockStart + blockLength - at;
        got = have < 4 ? static_cast<int64_t>(have) : 4;
        std::memcpy(header, block + (at - blockStart), static_cast<size_t>(got));
      }
    }
    if (got < 0) {
      result = QUENBAR_MP3_EIO;
      break;
    }
    if (got == 4 && mp3::headerIsValid(header)) {
      f.version = frameVersion(header);
      f.layer = mp3::headerLayer(header);
      f.sample_rate = mp3::headerSampleRate(header);
      f.bitrate_kbps = mp3::headerBitrateKbps(header);
      f.mode = header[3] >> 6;
      f.samples = mp3::headerSamplesPerFrame(header);
      f.length = mp3::headerFrameLength(header, quenbar::entryFreeFormat(e)) + mp3::headerPadding(header);
    }
    ++count;
    if (each(context, &f) != 0) break;
  }
  std::free(block);
  if (h->kind != quenbar::SourceKind::kMemory) {
    const int back = quenbar::seekTo(h, position);
    if (back != 0 && result == 0) result = back;
  }
  return result != 0 ? result : count;
}

QUENBAR_EXPORT int quenbar_mp3_get_tags(quenbar_mp3* h, quenbar_mp3_tags* tags) {
  if (h == nullptr || tags == nullptr) return QUENBAR_MP3_EARGUMENT;
  std::memset(tags, 0, sizeof *tags);
  tags->id3v2 = static_cast<int64_t>(h->tags.id3v2);
  tags->id3v1 = static_cast<int64_t>(h->tags.id3v1);
  tags->ape = static_cast<int64_t>(h->tags.ape);
  tags->lyrics3 = static_cast<int64_t>(h->tags.lyrics3);
  return 0;
}
