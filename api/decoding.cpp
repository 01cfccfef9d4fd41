// The stream through the frame driver: tags, frames one at a time into the handle's frame
// buffer, changes of format, and the reads that hand the samples out.
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"
#include "mp3/simd.h"
#include "mp3/synth/synth.h"
#include "platform/file.h"

namespace quenbar {

namespace {

int versionOf(const uint8_t* h) {
  if (h[1] & 0x08) return 1;
  return (h[1] & 0x10) ? 2 : 25;
}

void setFormat(quenbar_mp3* h, const mp3::FrameInfo& frame, const uint8_t* header) {
  h->info.sample_rate = frame.sampleRate;
  h->info.channels = frame.channels;
  h->info.layer = frame.layer;
  h->info.version = versionOf(header);
  h->info.frame_samples = mp3::headerSamplesPerFrame(header);
  if (!h->haveFormat) h->info.bitrate_kbps = frame.bitrateKbps;
  h->haveFormat = true;
}

}  // namespace

// Walks the whole stream as the reads will decode it (mp3::decodeFrameTo's walk: the same
// frames and decisions, no audio) and returns the samples per channel of its timeline (default
// mode: every frame found but the description frame, before trimming) or of the frames that give
// samples up to the first change of rate or layer (NO_GAPLESS); negative for an error. Leaves
// the source at the stream's start.
int64_t walkStream(quenbar_mp3* h) {
  auto* state = static_cast<mp3::DecoderState*>(std::calloc(1, sizeof(mp3::DecoderState)));
  if (state == nullptr) return QUENBAR_MP3_ENOMEM;
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  int64_t total = 0;
  bool first = true;
  int rate = 0;
  int layer = 0;
  for (;;) {
    if (!fillWindow(h)) break;
    const uint8_t* data = h->kind == SourceKind::kMemory ? h->memory + h->windowPos
                                                         : h->window + h->windowStart;
    mp3::FrameInfo frame = {};
    const int32_t n =
        mp3::decodeFrameTo(state, data, h->windowLength, mp3::PcmOut{nullptr, nullptr, true}, &frame);
    if (frame.bytesConsumed == 0) break;
    uint8_t bytes[4];
    std::memcpy(bytes, state->lastHeader, 4);
    bytes[0] = 0xFF;
    const bool found = frame.layer != 0;
    bool description = false;
    if (found && first) {
      first = false;
      if (gapless) {
        const int32_t size = mp3::headerFrameLength(bytes, state->freeFormatSize) + mp3::headerPadding(bytes);
        description = readStreamTag(data + frame.bytesConsumed - size, size).kind != QUENBAR_MP3_VBR_HEADER_NONE;
      }
    }
    consumeWindow(h, frame.bytesConsumed);
    if (gapless) {
      if (found && !description) total += mp3::headerSamplesPerFrame(bytes);
    } else if (n > 0) {
      if (rate == 0) {
        rate = frame.sampleRate;
        layer = frame.layer;
      } else if (frame.sampleRate != rate || frame.layer != layer) {
        break;
      }
      total += n;
    }
  }
  std::free(state);
  if (h->error != 0) return h->error;
  // Back to the start for the decoding.
  h->windowPos = h->audioBegin;
  h->windowStart = 0;
  h->windowLength = 0;
  h->sourceEnded = false;
  if (h->kind != SourceKind::kMemory && readAt(h, h->audioBegin, nullptr, 0) < 0) {
    return QUENBAR_MP3_EIO;
  }
  return total;
}

int openStream(quenbar_mp3* h) {
  h->info = quenbar_mp3_info{};
  h->info.flags = h->flags;
  h->info.length = -1;
  h->trimEnd = INT64_MAX;
  mp3::decoderReset(&h->state);
  if (h->kind == SourceKind::kMemory) {
    // In place: the tags as the file decoder finds them.
    const uint8_t* data = h->memory;
    uint32_t length = h->memorySize > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(h->memorySize);
    if (h->memorySize <= 0xFFFFFFFFu) {
      mp3::skipTags(&data, &length);
      h->audioBegin = static_cast<uint64_t>(data - h->memory);
      h->audioEnd = h->audioBegin + length;
    } else {
      h->audioBegin = leadingTagBytes(h->memory, 10, h->memorySize);
      h->audioEnd = h->memorySize - trailingTagBytes(h->memory + h->memorySize - 355, 355,
                                                     h->memorySize - h->audioBegin);
    }
  } else if (h->seekable) {
    // A source of known size: its tags from its head and tail.
    int64_t size = -1;
    if (h->kind == SourceKind::kFile) {
      size = platform::fileSize(h->file);
    } else if (h->io.seek(h->source, 0, SEEK_END) == 0) {
      size = h->io.tell(h->source);
    }
    if (size < 0) return QUENBAR_MP3_EIO;
    const uint64_t total = static_cast<uint64_t>(size);
    uint8_t bytes[355];
    int64_t got = readAt(h, 0, bytes, 10);
    if (got < 0) return QUENBAR_MP3_EIO;
    h->audioBegin = leadingTagBytes(bytes, static_cast<size_t>(got), total);
    const uint64_t rest = total - h->audioBegin;
    const size_t tail = rest < sizeof bytes ? static_cast<size_t>(rest) : sizeof bytes;
    got = readAt(h, total - tail, bytes, tail);
    if (got != static_cast<int64_t>(tail)) return QUENBAR_MP3_EIO;
    h->audioEnd = total - trailingTagBytes(bytes, tail, rest);
    if (readAt(h, h->audioBegin, nullptr, 0) < 0) return QUENBAR_MP3_EIO;
  } else {
    h->audioBegin = 0;
    h->audioEnd = UINT64_MAX;
  }
  h->windowPos = h->audioBegin;
  h->readPos = h->audioBegin;
  h->leadChecked = h->seekable;  // tags of seekable sources are known from here on
  if (h->audioEnd <= h->audioBegin) return QUENBAR_MP3_ENOAUDIO;
  if (h->kind == SourceKind::kFeed) return 0;

  int64_t walked = -1;
  if (h->seekable) {
    walked = walkStream(h);
    if (walked < 0) return static_cast<int>(walked);
  }

  // The first frame with samples gives the format.
  const FrameResult first = nextFrame(h);
  if (first == FrameResult::kFailed) return h->error;
  if (first != FrameResult::kFrame && first != FrameResult::kFormatChanged) {
    return QUENBAR_MP3_ENOAUDIO;
  }
  h->formatPending = false;
  if (walked >= 0) {
    if ((h->flags & QUENBAR_MP3_NO_GAPLESS) != 0) {
      h->info.length = walked;
    } else {
      const int64_t end = walked < h->trimEnd ? walked : h->trimEnd;
      h->info.length = end > h->trimStart ? end - h->trimStart : 0;
    }
  }
  return 0;
}

namespace {

// The gapless figures from the first frame found (default mode only).
void takeStreamTag(quenbar_mp3* h, const uint8_t* frame, int32_t size) {
  const StreamTag tag = readStreamTag(frame, size);
  h->info.vbr_header = tag.kind;
  h->trimEnd = INT64_MAX;
  if (!tag.haveDelay) return;
  const int64_t spf = mp3::headerSamplesPerFrame(frame);
  // Plausible only when delay and padding leave samples of the frames the header counts.
  if (tag.haveFrames && int64_t{tag.delay} + tag.padding >= static_cast<int64_t>(tag.frames) * spf) {
    return;
  }
  const int decoderDelay = mp3::headerLayer(frame) == 3 ? kLayer3DecoderDelay : 0;
  h->info.encoder_delay = tag.delay;
  h->info.encoder_padding = tag.padding;
  h->info.gapless_source =
      tag.kind == QUENBAR_MP3_VBR_HEADER_VBRI ? QUENBAR_MP3_GAPLESS_VBRI : QUENBAR_MP3_GAPLESS_LAME;
  h->trimStart = tag.delay + decoderDelay;
  if (tag.haveFrames) {
    h->trimEnd = static_cast<int64_t>(tag.frames) * spf - tag.padding + decoderDelay;
  }
}

}  // namespace

FrameResult nextFrame(quenbar_mp3* h) {
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  for (;;) {
    if (!fillWindow(h)) return h->error != 0 ? FrameResult::kFailed : FrameResult::kNeedMore;
    const uint8_t* data = h->kind == SourceKind::kMemory ? h->memory + h->windowPos
                                                         : h->window + h->windowStart;
    mp3::FrameInfo frame = {};  // layer 0: the driver sets it when it finds a frame
    int32_t n = mp3::decodeFrameFloat(&h->state, data, h->windowLength, h->frame, &frame);
    if (frame.bytesConsumed == 0) {
      // Nothing more to find: at the end of the data, or a frame that runs past the window.
      if (h->sourceEnded) return FrameResult::kEnd;
      h->error = QUENBAR_MP3_EIO;  // cannot happen: the window holds more than a frame
      return FrameResult::kFailed;
    }
    // The frame's header as the driver keeps it (a bad frame clears only its first byte).
    uint8_t bytes[4];
    std::memcpy(bytes, h->state.lastHeader, 4);
    bytes[0] = 0xFF;
    const bool found = frame.layer != 0;
    if (found && gapless && !h->firstFrameSeen) {
      h->firstFrameSeen = true;
      const int32_t size = mp3::headerFrameLength(bytes, h->state.freeFormatSize) + mp3::headerPadding(bytes);
      const uint8_t* start = data + frame.bytesConsumed - size;
      takeStreamTag(h, start, size);
      if (h->info.vbr_header != QUENBAR_MP3_VBR_HEADER_NONE) {
        // The description frame is not audio.
        consumeWindow(h, frame.bytesConsumed);
        continue;
      }
    }
    consumeWindow(h, frame.bytesConsumed);
    if (n == 0) {
      if (!found || !gapless) continue;
      // On the stream's timeline a frame that gives nothing is a frame of silence.
      n = mp3::headerSamplesPerFrame(bytes);
      std::memset(h->frame, 0, sizeof(float) * static_cast<size_t>(n) * frame.channels);
    }
    h->frameSamples = n;
    h->frameChannels = frame.channels;
    h->frameRead = 0;
    if (gapless) {
      // Only the part of the frame inside [trimStart, trimEnd) is output.
      const int64_t t0 = h->timeline;
      h->timeline += n;
      if (t0 >= h->trimEnd) {
        h->frameSamples = 0;
        return FrameResult::kEnd;
      }
      const int64_t lo = t0 < h->trimStart ? h->trimStart - t0 : 0;
      const int64_t hi = h->trimEnd - t0 < n ? h->trimEnd - t0 : n;
      if (hi <= lo) continue;
      h->frameRead = static_cast<int32_t>(lo);
      h->frameSamples = static_cast<int32_t>(hi);
    }
    if (!h->haveFormat) {
      setFormat(h, frame, bytes);
      return FrameResult::kFrame;
    }
    const bool sameRateAndLayer =
        frame.sampleRate == h->info.sample_rate && frame.layer == h->info.layer;
    if (!gapless && !sameRateAndLayer) {
      // As the file decoder: the stream ends before the first frame of another rate or layer.
      h->frameSamples = 0;
      return FrameResult::kEnd;
    }
    if (!sameRateAndLayer || frame.channels != h->info.channels) {
      setFormat(h, frame, bytes);
      h->formatPending = true;
      return FrameResult::kFormatChanged;
    }
    return FrameResult::kFrame;
  }
}

long readSamples(quenbar_mp3* h, void* pcm, long count, bool asFloat) {
  if (h->error != 0) return QUENBAR_MP3_EFAILED;
  long total = 0;
  while (total < count) {
    if (h->formatPending) {
      if (total > 0) break;
      h->formatPending = false;
      return QUENBAR_MP3_FORMAT_CHANGED;
    }
    if (h->frameRead == h->frameSamples) {
      if (h->ended) break;
      const FrameResult r = nextFrame(h);
      if (r == FrameResult::kEnd) {
        if (!h->haveFormat) {
          h->error = QUENBAR_MP3_ENOAUDIO;  // a feed or stream without a single frame
          return QUENBAR_MP3_ENOAUDIO;
        }
        h->ended = true;
        h->info.length = h->position + total;
        break;
      }
      if (r == FrameResult::kNeedMore) {
        if (total > 0) break;
        return QUENBAR_MP3_NEED_MORE;
      }
      if (r == FrameResult::kFailed) {
        if (total > 0) break;
        return h->error;
      }
      continue;  // a new format is announced first
    }
    long take = h->frameSamples - h->frameRead;
    if (take > count - total) take = count - total;
    const int channels = h->frameChannels;
    const float* from = h->frame + static_cast<size_t>(h->frameRead) * channels;
    const size_t values = static_cast<size_t>(take) * channels;
    if (asFloat) {
      std::memcpy(static_cast<float*>(pcm) + static_cast<size_t>(total) * channels, from,
                  values * sizeof(float));
    } else {
      int16_t* to = static_cast<int16_t*>(pcm) + static_cast<size_t>(total) * channels;
      for (size_t i = 0; i < values; ++i) to[i] = mp3::toSample16(from[i] * 32768.0f);
    }
    h->frameRead += static_cast<int32_t>(take);
    total += take;
  }
  h->position += total;
  return total;
}

}  // namespace quenbar
