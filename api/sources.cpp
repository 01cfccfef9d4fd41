// SPDX-License-Identifier: MIT OR Apache-2.0
// The bytes of a stream as the decoder sees them: memory in place, files and the caller's
// functions read in blocks into the handle's window, feeds copied into it.
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "mp3/front/front.h"
#include "platform/file.h"

namespace quenbar {

namespace {

// Reads up to `size` bytes at the source's current read position; -1 on an error.
int64_t readSource(quenbar_mp3* h, uint8_t* buffer, size_t size) {
  if (h->kind == SourceKind::kFile) {
    const size_t got = std::fread(buffer, 1, size, h->file);
    if (got < size && std::ferror(h->file)) return -1;
    return static_cast<int64_t>(got);
  }
  size_t total = 0;
  while (total < size) {
    const ptrdiff_t got = h->io.read(h->source, buffer + total, size - total);
    if (got < 0) return -1;
    if (got == 0) break;
    total += static_cast<size_t>(got) <= size - total ? static_cast<size_t>(got) : size - total;
  }
  return static_cast<int64_t>(total);
}

bool seekSource(quenbar_mp3* h, uint64_t offset) {
  if (h->kind == SourceKind::kFile) {
    return platform::seekFile(h->file, static_cast<int64_t>(offset), SEEK_SET);
  }
  return h->io.seek != nullptr && h->io.seek(h->source, static_cast<int64_t>(offset), SEEK_SET) == 0;
}

}  // namespace

bool readTagBytes(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size) {
  // The handle is the context: reading moves its source's position, which the open sets again.
  auto* h = static_cast<quenbar_mp3*>(const_cast<void*>(context));
  const int64_t got = readAt(h, offset, buffer, size);
  if (got < 0) h->error = QUENBAR_MP3_EIO;
  return got == static_cast<int64_t>(size);
}

namespace {

// The bytes in a feed's window, for measuring the tags there: the window's first `count` bytes.
struct WindowBytes {
  const uint8_t* bytes;
  uint64_t count;
};

bool readWindowBytes(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size) {
  const auto* w = static_cast<const WindowBytes*>(context);
  if (offset + size > w->count) return false;
  std::memcpy(buffer, w->bytes + offset, size);
  return true;
}

}  // namespace

int64_t readAt(quenbar_mp3* h, uint64_t offset, uint8_t* buffer, size_t size) {
  if (h->kind == SourceKind::kMemory) {
    if (offset >= h->memorySize) return 0;
    const uint64_t n = h->memorySize - offset < size ? h->memorySize - offset : size;
    std::memcpy(buffer, h->memory + offset, static_cast<size_t>(n));
    return static_cast<int64_t>(n);
  }
  if (!seekSource(h, offset)) return -1;
  h->readPos = offset;
  const int64_t got = readSource(h, buffer, size);
  if (got > 0) h->readPos += static_cast<uint64_t>(got);
  return got;
}

namespace {

// Drops what is left to step over, as far as the window holds it (the ID3v2 tag's items and
// iTunes' gapless values read from its bytes as they pass). False with the handle's error when
// the tag's items could not be kept.
bool dropLead(quenbar_mp3* h) {
  const int32_t drop = h->skipLeft < static_cast<uint64_t>(h->windowLength)
                           ? static_cast<int32_t>(h->skipLeft)
                           : h->windowLength;
  if (h->skipIsTag) id3ScanBytes(&h->id3, h->window + h->windowStart, static_cast<size_t>(drop));
  consumeWindow(h, drop);
  h->skipLeft -= static_cast<uint64_t>(drop);
  if (h->skipIsTag && h->skipLeft == 0) {
    const bool failed = h->id3.failed;
    id3ScanRelease(&h->id3);
    if (failed) {
      h->error = QUENBAR_MP3_ENOMEM;
      return false;
    }
  }
  return true;
}

// The audio begins at the window's start: the search for the first frame starts there.
void leadDone(quenbar_mp3* h) {
  h->leadChecked = true;
  h->searchFrom = h->windowPos;
}

// A WAVE file without a data chunk (or none where it is looked for): another format, or MPEG
// audio by its format chunk with nothing to find. False with the handle's error for the first.
bool waveWithoutData(quenbar_mp3* h) {
  if (!waveHoldsMpeg(h->wave)) {
    h->error = QUENBAR_MP3_EFORMAT;
    return false;
  }
  h->audioEnd = h->windowPos;
  h->windowLength = 0;
  h->skipLeft = 0;
  leadDone(h);
  return true;
}

// Sources without seeking see what comes before the audio as it arrives: the ID3v2 tag (stepped
// over), then a container's header (another format is refused; a WAVE file's chunks are stepped
// over up to its data, which is the stream when it is MPEG audio). Works with the window's bytes;
// returns with the lead done, or waiting for more bytes, or false with the handle's error set.
bool takeLead(quenbar_mp3* h) {
  while (!h->leadChecked) {
    if (h->skipLeft > 0) {
      if (!dropLead(h)) return false;
      if (h->skipLeft == 0) continue;
      if (h->sourceEnded) {
        // The input ends inside what was to be stepped over: nothing of it is audio.
        if (h->leadStage == 2) return waveWithoutData(h);
        h->skipLeft = 0;
        leadDone(h);
      }
      return true;
    }
    const uint8_t* bytes = h->window + h->windowStart;
    const size_t have = static_cast<size_t>(h->windowLength);
    const bool ended = h->sourceEnded;
    if (h->leadStage == 0) {
      if (have < 10 && !ended) return true;
      // The size of the whole input is not known yet: a tag is stepped over as it arrives.
      const WindowBytes head{bytes, have};
      h->leadBytes = mp3::measureLeadingTag(mp3::TagSource{&head, readWindowBytes, UINT64_MAX});
      h->skipLeft = h->leadBytes;
      h->skipIsTag = true;
      h->tags.id3v2 = h->leadBytes;
      id3ScanReset(&h->id3, h->leadBytes, &h->tagStore);
      h->leadStage = 1;
      continue;
    }
    h->skipIsTag = false;
    if (h->leadStage == 1) {
      const ContainerKind kind = classifyContainer(bytes, have, ended);
      if (kind == ContainerKind::kNeedMore) return true;
      if (kind == ContainerKind::kOther) {
        h->error = QUENBAR_MP3_EFORMAT;
        return false;
      }
      if (kind == ContainerKind::kNone) {
        leadDone(h);
        return true;
      }
      waveWalkStart(&h->wave, bytes);
      consumeWindow(h, static_cast<int32_t>(kContainerMagicBytes));
      h->leadStage = 2;
      continue;
    }
    // A WAVE file's chunks, up to its data.
    const WaveStep step = waveStep(&h->wave, bytes, have, ended);
    if (step.kind == WaveStepKind::kNeedMore) return true;
    const bool tooFar = h->windowPos - h->leadBytes > kFirstFrameSearchBytes;
    if (step.kind == WaveStepKind::kEnd || tooFar ||
        (step.kind == WaveStepKind::kData && !waveHoldsMpeg(h->wave))) {
      return waveWithoutData(h);
    }
    if (step.kind == WaveStepKind::kSkip) {
      h->skipLeft = step.bytes;
      continue;
    }
    consumeWindow(h, static_cast<int32_t>(step.bytes));
    if (step.dataSizeKnown && step.dataSize < h->audioEnd - h->windowPos) {
      // The stream is the data chunk: what follows it (other chunks) is not read or not kept.
      h->audioEnd = h->windowPos + step.dataSize;
      if (static_cast<uint64_t>(h->windowLength) > step.dataSize) {
        h->windowLength = static_cast<int32_t>(step.dataSize);
      }
    }
    leadDone(h);
  }
  return true;
}

}  // namespace

bool fillWindow(quenbar_mp3* h) {
  if (h->kind == SourceKind::kMemory) {
    // The whole rest of the stream, in slices of at most 2 GiB (the decoder counts in 32 bits).
    const uint64_t left = h->audioEnd - h->windowPos;
    const uint64_t slice = 0x7FFF0000u;
    h->windowLength = static_cast<int32_t>(left < slice ? left : slice);
    h->sourceEnded = left <= slice;
    h->wantMore = false;
    return true;
  }
  for (;;) {
    if (!takeLead(h)) return false;
    if (h->sourceEnded) break;
    if (h->leadChecked && !h->wantMore && visibleLength(h) > 0) return true;
    // Move what is left to the front, then add to it.
    if (h->windowStart != 0) {
      std::memmove(h->window, h->window + h->windowStart, static_cast<size_t>(h->windowLength));
      h->windowStart = 0;
    }
    if (h->kind == SourceKind::kFeed) {
      if (!h->feedEnded) return false;  // quenbar_mp3_feed adds to the window
      h->sourceEnded = true;
      continue;
    }
    if (h->windowLength == kWindowBytes) {
      // The driver decides within kSyncLookahead bytes, far less than the window holds.
      h->error = QUENBAR_MP3_EIO;
      return false;
    }
    uint64_t want = static_cast<uint64_t>(kWindowBytes - h->windowLength);
    const uint64_t left = h->readPos < h->audioEnd ? h->audioEnd - h->readPos : 0;
    if (left < want) want = left;
    if (want == 0) {
      h->sourceEnded = true;
      continue;
    }
    const int64_t got = readSource(h, h->window + h->windowLength, static_cast<size_t>(want));
    if (got < 0) {
      h->error = QUENBAR_MP3_EIO;
      return false;
    }
    if (got == 0) {
      // The source ended before the length it told, or a stream ended: it ends here.
      h->audioEnd = h->readPos;
      h->sourceEnded = true;
      continue;
    }
    h->windowLength += static_cast<int32_t>(got);
    h->readPos += static_cast<uint64_t>(got);
    h->received += static_cast<uint64_t>(got);
    h->wantMore = false;
  }
  h->wantMore = false;
  if (!h->seekable && !h->tailTrimmed) {
    // The end is in the window: the tags there (the window held back kTailHoldBytes until now,
    // so that tags of that size were never shown to the driver).
    h->tailTrimmed = true;
    const WindowBytes rest{h->window + h->windowStart, static_cast<uint64_t>(h->windowLength)};
    mp3::StreamTags tags{};
    const mp3::TagSource source{&rest, readWindowBytes, rest.count};
    if (h->endTagsRead) {
      mp3::measureTrailingTags(source, 0, &tags);
    } else if (!readEndTags(&h->tagStore, source, 0, &tags)) {
      h->error = QUENBAR_MP3_ENOMEM;
      return false;
    }
    h->endTagsRead = true;
    h->windowLength -= static_cast<int32_t>(tags.id3v1 + tags.ape + tags.lyrics3);
    h->tags.id3v1 = tags.id3v1;
    h->tags.ape = tags.ape;
    h->tags.lyrics3 = tags.lyrics3;
  }
  return true;
}

bool readFeedEndTags(quenbar_mp3* h) {
  // Once the tag in front has passed, the window ends with the input's last bytes: the tags
  // there are the ones the reads will cut off when they get there.
  if (h->endTagsRead || h->tailTrimmed || !h->leadChecked || h->skipLeft > 0) return true;
  h->endTagsRead = true;
  const WindowBytes rest{h->window + h->windowStart, static_cast<uint64_t>(h->windowLength)};
  mp3::StreamTags tags{};
  return readEndTags(&h->tagStore, mp3::TagSource{&rest, readWindowBytes, rest.count}, 0, &tags);
}

namespace {

// A live feed's window: where the tags at the end of the input may begin, found by their
// signatures as they arrive, so that only bytes that are such a tag (or the start of one) are
// held back. Each candidate ends where its own layout says (ID3v1 128 bytes after "TAG", the
// "TAG+" block 227, APEv2 after the size its header gives, Lyrics3v2 at "LYRICS200"), and is
// still a tag at the end only while the input may end there or another candidate follows it.
enum : int32_t { kUnknownEnd = -1 };

bool startsWith(const uint8_t* p, int32_t have, const char* text) {
  const int32_t n = static_cast<int32_t>(std::strlen(text));
  return std::memcmp(p, text, static_cast<size_t>(have < n ? have : n)) == 0;
}

uint32_t littleEndian32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Whether window bytes [at, length) may begin the tags at the end of the input; depth bounds the
// chain of tags followed.
bool mayBeEndTags(const uint8_t* w, int32_t at, int32_t length, int depth) {
  if (at == length) return true;  // the input may end here
  if (depth == 0) return false;
  const uint8_t* p = w + at;
  const int32_t have = length - at;
  int32_t end = kUnknownEnd;
  if (startsWith(p, have, "TAG+")) {
    end = have >= 4 ? at + 227 : kUnknownEnd;
  } else if (startsWith(p, have, "TAG")) {
    end = at + 128;
  } else if (startsWith(p, have, "APETAGEX")) {
    if (have >= 32) {
      // A header (flag bit 29) says where the tag ends; a footer ends it.
      const uint32_t size = littleEndian32(p + 12);
      const bool header = (littleEndian32(p + 20) & (1u << 29)) != 0;
      if (header && size > static_cast<uint32_t>(kTailHoldBytes)) return false;  // not held
      end = header ? at + 32 + static_cast<int32_t>(size) : at + 32;
    }
  } else if (startsWith(p, have, "LYRICSBEGIN")) {
    for (int32_t i = at + 11; i + 9 <= length; ++i) {
      if (std::memcmp(w + i, "LYRICS200", 9) == 0) {
        end = i + 9;
        break;
      }
    }
  } else {
    return false;
  }
  if (end == kUnknownEnd || end >= length) return true;
  return mayBeEndTags(w, end, length, depth - 1);
}

int32_t liveVisibleLength(const quenbar_mp3* h) {
  const uint8_t* w = h->window + h->windowStart;
  const int32_t length = h->windowLength;
  const int32_t from = length > kTailHoldBytes ? length - kTailHoldBytes : 0;
  for (int32_t at = from; at < length; ++at) {
    const uint8_t c = w[at];
    if ((c == 'T' || c == 'A' || c == 'L') && mayBeEndTags(w, at, length, 8)) return at;
  }
  return length;
}

}  // namespace

int32_t visibleLength(const quenbar_mp3* h) {
  if (h->sourceEnded || h->seekable) return h->windowLength;
  if ((h->flags & QUENBAR_MP3_LIVE) != 0) return liveVisibleLength(h);
  // Bytes that may yet turn out to be the tags at the end are not shown to the decoder.
  return h->windowLength > kTailHoldBytes ? h->windowLength - kTailHoldBytes : 0;
}

void consumeWindow(quenbar_mp3* h, int32_t bytes) {
  h->windowPos += static_cast<uint64_t>(bytes);
  if (h->kind == SourceKind::kMemory) return;
  h->windowStart += bytes;
  h->windowLength -= bytes;
}

}  // namespace quenbar
