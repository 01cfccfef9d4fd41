// SPDX-License-Identifier: MIT OR Apache-2.0
// The stream through the frame driver: tags, frames one at a time into the handle's frame
// buffer, changes of format, and the reads that hand the samples out.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "api/handle.h"
#include "mp3/frame/header.h"
#include "mp3/front/front.h"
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
namespace {

// Whether the window's visible bytes end the stream: the driver then decides on them as on a
// whole buffer; otherwise it asks for more where a decision would look past them.
mp3::DataEnd dataEnd(const quenbar_mp3* h) {
  return h->sourceEnded ? mp3::DataEnd::kStreamEnds : mp3::DataEnd::kMoreMayFollow;
}

// A frame of the stream the driver trusts starts the data: the header matches the last one.
bool startsWithStreamFrame(const mp3::DecoderState* state, const uint8_t* data, int32_t length) {
  return state->lastHeader[0] == 0xFF && length > 4 && mp3::headersMatch(state->lastHeader, data);
}

// After a call on data that started with such a frame: whether the driver passed over it, that
// is re-synchronised (zeroing its state, which a fast-path frame never does) and then found no
// frame at offset 0. libmpg123 decodes such a frame (typically the last one before junk); on the
// timeline it is one frame.
bool passedOver(const mp3::DecoderState* state, const uint8_t* data, int32_t result,
                const mp3::FrameInfo& frame) {
  if (result == mp3::kNeedMoreData) return state->lastHeader[0] != 0xFF;  // a search goes on
  if (frame.layer == 0) return true;                                      // nothing found at all
  uint8_t header[4];
  std::memcpy(header, state->lastHeader, 4);
  header[0] = 0xFF;
  const int32_t size = mp3::headerFrameLength(header, state->freeFormatSize) + mp3::headerPadding(header);
  return frame.bytesConsumed - size > 0;
}

bool appendEntry(quenbar_mp3* h, FrameEntry entry) {
  if (h->indexCount == h->indexCapacity) {
    // Grows by half (the walk then trims it to its size).
    const size_t capacity = h->indexCapacity < 1024 ? 1024 : h->indexCapacity + h->indexCapacity / 2;
    auto* bigger = static_cast<FrameEntry*>(std::realloc(h->index, capacity * sizeof(FrameEntry)));
    if (bigger == nullptr) return false;
    h->index = bigger;
    h->indexCapacity = capacity;
  }
  h->index[h->indexCount++] = entry;
  return true;
}

enum class RunResult { kNone, kTaken, kStreamEnds, kFailed };

// The walk's frames on the driver's fast path (mp3::walkFrames) from the window's start, each
// entered and counted as walkStream does the driver's frames: kTaken when there were some, kNone
// when the driver must decide on the next frame, kStreamEnds where walkStream's loop ends (the
// format changed, with NO_GAPLESS), kFailed when the index cannot hold them.
RunResult takeRun(quenbar_mp3* h, mp3::DecoderState* state, const uint8_t* data, bool gapless,
                  int64_t* total, int* rate, int* layer) {
  mp3::WalkedFrame run[256];
  const int32_t count = mp3::walkFrames(state, data, visibleLength(h), run, 256);
  if (count == 0) return RunResult::kNone;
  // The frames of a run share samples per frame, sample rate and layer (the header's).
  const int spf = mp3::headerSamplesPerFrame(data);
  const int frameRate = mp3::headerSampleRate(data);
  const int frameLayer = mp3::headerLayer(data);
  const FrameEntry common = (static_cast<uint64_t>(state->freeFormatSize & 0xFFF) << kEntryFreeFormatShift) |
                            static_cast<uint64_t>(spf == 384 ? 0 : spf == 576 ? 1 : 2) << kEntrySpfShift;
  for (int32_t i = 0; i < count; ++i) {
    const uint64_t offset = h->windowPos;
    if (offset > kMaxIndexedOffset) return RunResult::kFailed;  // beyond what the index can say
    FrameEntry entry = offset | common | static_cast<uint64_t>(run[i].reservoirBefore) << kEntryReservoirShift;
    if (run[i].samples > 0) entry |= kEntryGaveSamples;
    if (!appendEntry(h, entry)) return RunResult::kFailed;
    consumeWindow(h, run[i].size);
    if (gapless) {
      *total += spf;
    } else if (run[i].samples > 0) {
      if (*rate == 0) {
        *rate = frameRate;
        *layer = frameLayer;
      } else if (frameRate != *rate || frameLayer != *layer) {
        --h->indexCount;  // the frame that ends the stream is not a part of it
        return RunResult::kStreamEnds;
      }
      *total += run[i].samples;
    }
  }
  return RunResult::kTaken;
}

}  // namespace

int64_t walkStream(quenbar_mp3* h) {
  h->indexCount = 0;
  auto* state = static_cast<mp3::DecoderState*>(std::calloc(1, sizeof(mp3::DecoderState)));
  if (state == nullptr) return QUENBAR_MP3_ENOMEM;
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  int64_t total = 0;
  int32_t dropSamples = 0;  // a frame of the stream the driver passed over, waiting for the next
  int32_t dropChannels = 0;
  uint64_t dropOffset = 0;
  bool first = true;
  int rate = 0;
  int layer = 0;
  for (;;) {
    // The first frame must begin within kFirstFrameSearchBytes of the audio's start.
    if (first && h->windowPos - h->searchFrom >= kFirstFrameSearchBytes) break;
    if (!fillWindow(h)) break;
    const uint8_t* data = h->kind == SourceKind::kMemory ? h->memory + h->windowPos
                                                         : h->window + h->windowStart;
    if (!first && dropSamples == 0) {
      // The frames the driver takes on its fast path, many at a time; each counts as below.
      const RunResult run = takeRun(h, state, data, gapless, &total, &rate, &layer);
      if (run == RunResult::kFailed) {
        std::free(state);
        return QUENBAR_MP3_ENOMEM;
      }
      if (run == RunResult::kStreamEnds) break;
      if (run == RunResult::kTaken) continue;
    }
    mp3::FrameInfo frame = {};
    // The walk never touches the overlap: a zero here after the call means the driver
    // re-synchronised (which zeroes the whole state).
    state->l3Overlap[0][0] = 1.0f;
    const int32_t reservoirBefore = state->reservoirSize;
    const int32_t visible = visibleLength(h);
    const bool streamFrameFirst = gapless && startsWithStreamFrame(state, data, visible);
    const int32_t n = mp3::decodeFrameIn(state, data, visible, dataEnd(h),
                                         mp3::PcmOut{nullptr, nullptr, true}, &frame);
    if (streamFrameFirst && passedOver(state, data, n, frame)) {
      dropSamples = mp3::headerSamplesPerFrame(data);
      dropChannels = mp3::headerChannels(data);
      dropOffset = h->windowPos;
    }
    if (n == mp3::kNeedMoreData) {
      consumeWindow(h, frame.bytesConsumed);
      h->wantMore = true;
      continue;
    }
    if (frame.bytesConsumed == 0) break;
    const bool resynchronised = state->l3Overlap[0][0] == 0.0f;
    uint8_t bytes[4];
    std::memcpy(bytes, state->lastHeader, 4);
    bytes[0] = 0xFF;
    const bool found = frame.layer != 0;
    bool description = false;
    if (found && first) {
      const int64_t at = mp3::foundFrameOffset(state, frame.bytesConsumed);
      if (h->windowPos + static_cast<uint64_t>(at) - h->searchFrom >= kFirstFrameSearchBytes) break;
      first = false;
      if (gapless) {
        const int32_t size = mp3::headerFrameLength(bytes, state->freeFormatSize) + mp3::headerPadding(bytes);
        description = readStreamTag(data + frame.bytesConsumed - size, size).kind != QUENBAR_MP3_VBR_HEADER_NONE;
      }
    }
    if (found && dropSamples > 0) {
      if (dropChannels == frame.channels) {
        // Silence on the timeline for the frame passed over (see nextFrame).
        const FrameEntry silence = dropOffset | kEntryPassedOver |
                                   static_cast<uint64_t>(dropSamples == 384 ? 0 : dropSamples == 576 ? 1 : 2)
                                       << kEntrySpfShift;
        if (dropOffset > kMaxIndexedOffset || !appendEntry(h, silence)) {
          std::free(state);
          return QUENBAR_MP3_ENOMEM;
        }
        total += dropSamples;
      }
      dropSamples = 0;
    }
    if (found) {
      const int32_t size = mp3::headerFrameLength(bytes, state->freeFormatSize) + mp3::headerPadding(bytes);
      const uint64_t offset = h->windowPos + static_cast<uint64_t>(frame.bytesConsumed - size);
      const int spf = mp3::headerSamplesPerFrame(bytes);
      if (offset > kMaxIndexedOffset) {
        std::free(state);
        return QUENBAR_MP3_ENOMEM;  // beyond what the index can say
      }
      FrameEntry entry = offset |
                         (static_cast<uint64_t>(state->freeFormatSize & 0xFFF) << kEntryFreeFormatShift) |
                         (static_cast<uint64_t>(resynchronised ? 0 : reservoirBefore) << kEntryReservoirShift);
      if (resynchronised) entry |= kEntryResync;
      if (n > 0) entry |= kEntryGaveSamples;
      if (description) entry |= kEntryDescription;
      entry |= static_cast<uint64_t>(spf == 384 ? 0 : spf == 576 ? 1 : 2) << kEntrySpfShift;
      if (!appendEntry(h, entry)) {
        std::free(state);
        return QUENBAR_MP3_ENOMEM;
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
        --h->indexCount;  // the frame that ends the stream is not a part of it
        break;
      }
      total += n;
    }
  }
  std::free(state);
  if (h->error != 0) return h->error;
  if (h->indexCount > 0 && h->indexCount < h->indexCapacity) {
    auto* exact = static_cast<FrameEntry*>(std::realloc(h->index, h->indexCount * sizeof(FrameEntry)));
    if (exact != nullptr) {
      h->index = exact;
      h->indexCapacity = h->indexCount;
    }
  }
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

namespace {

// The ID3v2 tag of a source of known size: its items and iTunes' gapless values. Frames that
// the reader does not look at (a picture's image) are stepped over without reading them.
bool scanLeadingTag(quenbar_mp3* h, uint64_t tagBytes) {
  id3ScanReset(&h->id3, tagBytes, &h->tagStore);
  if (h->kind == SourceKind::kMemory) {
    id3ScanBytes(&h->id3, h->memory, static_cast<size_t>(tagBytes));
  } else {
    uint8_t block[4096];
    for (uint64_t at = 0; at < tagBytes && !id3ScanDone(&h->id3);) {
      const uint64_t jump = id3ScanSkippable(&h->id3);
      if (jump > 0) {
        id3ScanSkip(&h->id3, jump);
        at += jump;
        continue;
      }
      const size_t want = tagBytes - at < sizeof block ? static_cast<size_t>(tagBytes - at) : sizeof block;
      const int64_t got = readAt(h, at, block, want);
      if (got < 0) {
        h->error = QUENBAR_MP3_EIO;
        return false;
      }
      if (got == 0) break;
      id3ScanBytes(&h->id3, block, static_cast<size_t>(got));
      at += static_cast<uint64_t>(got);
    }
  }
  const bool failed = h->id3.failed;
  id3ScanRelease(&h->id3);
  if (failed) {
    h->error = QUENBAR_MP3_ENOMEM;
    return false;
  }
  return true;
}

}  // namespace

namespace {

// Where the stream lies in a source of known size (`total` bytes): after the ID3v2 tag, or in a
// WAVE file's data chunk; before the tags at its end. Another audio format is refused. Sets
// audioBegin, audioEnd and the tags; returns 0 or a negative result.
int findAudio(quenbar_mp3* h, uint64_t total) {
  const mp3::TagSource whole{h, readTagBytes, total};
  const uint64_t lead = mp3::measureLeadingTag(whole);
  if (h->error != 0) return h->error;
  uint64_t begin = lead;
  uint64_t end = total;
  uint8_t head[kWaveStepBytes];
  int64_t got = readAt(h, lead, head, kContainerMagicBytes);
  if (got < 0) return QUENBAR_MP3_EIO;
  const ContainerKind kind = classifyContainer(head, static_cast<size_t>(got), true);
  if (kind == ContainerKind::kOther) return QUENBAR_MP3_EFORMAT;
  if (kind == ContainerKind::kWave) {
    // The chunks up to the data, as a source without seeking steps over them.
    waveWalkStart(&h->wave, head);
    uint64_t at = lead + kContainerMagicBytes;
    for (;;) {
      const uint64_t left = at < total ? total - at : 0;
      const size_t want = left < kWaveStepBytes ? static_cast<size_t>(left) : kWaveStepBytes;
      got = want > 0 ? readAt(h, at, head, want) : 0;
      if (got < 0) return QUENBAR_MP3_EIO;
      const WaveStep step = waveStep(&h->wave, head, static_cast<size_t>(got), true);
      const bool tooFar = at - lead > kFirstFrameSearchBytes;
      if (step.kind == WaveStepKind::kSkip && !tooFar) {
        at += step.bytes;
        continue;
      }
      if (!waveHoldsMpeg(h->wave)) return QUENBAR_MP3_EFORMAT;
      if (step.kind != WaveStepKind::kData || tooFar) return QUENBAR_MP3_ENOAUDIO;
      begin = at + step.bytes;
      if (step.dataSizeKnown && step.dataSize < total - begin) end = begin + step.dataSize;
      break;
    }
  }
  mp3::StreamTags tags{};
  tags.id3v2 = lead;
  // The tag in front is read before those at the end: its items come first.
  if (lead > 0 && !scanLeadingTag(h, lead)) return h->error;
  // The tags at the end of the stream (of the data chunk, in a WAVE file).
  const bool read = readEndTags(&h->tagStore, mp3::TagSource{h, readTagBytes, end}, begin, &tags);
  if (h->error != 0) return h->error;
  if (!read) return QUENBAR_MP3_ENOMEM;
  h->tags = tags;
  h->audioBegin = begin;
  h->audioEnd = end - tags.id3v1 - tags.ape - tags.lyrics3;
  return 0;
}

}  // namespace

int openStream(quenbar_mp3* h) {
  h->info = quenbar_mp3_info{};
  h->walked = -1;
  id3ScanReset(&h->id3, 0, nullptr);
  tagStoreClear(&h->tagStore);
  h->info.flags = h->flags;
  h->info.length = -1;
  h->trimEnd = INT64_MAX;
  h->countEnd = INT64_MAX;
  h->frameHeldAt = -1;
  h->seekFrom = 0;
  mp3::decoderReset(&h->state);
  if (h->kind == SourceKind::kMemory || h->seekable) {
    // A source of known size: its tags, measured as the file decoder measures them (from a few
    // small reads at the ends).
    uint64_t total = h->memorySize;
    if (h->kind == SourceKind::kFile) {
      const int64_t size = platform::fileSize(h->file);
      if (size < 0) return QUENBAR_MP3_EIO;
      total = static_cast<uint64_t>(size);
    } else if (h->kind == SourceKind::kCallbacks) {
      if (h->io.seek(h->source, 0, SEEK_END) != 0) return QUENBAR_MP3_EIO;
      const int64_t size = h->io.tell(h->source);
      if (size < 0) return QUENBAR_MP3_EIO;
      total = static_cast<uint64_t>(size);
    }
    h->error = 0;
    const int where = findAudio(h, total);
    if (where != 0) return where;
    if (h->kind != SourceKind::kMemory && readAt(h, h->audioBegin, nullptr, 0) < 0) {
      return QUENBAR_MP3_EIO;
    }
  } else {
    h->audioBegin = 0;
    h->audioEnd = UINT64_MAX;
  }
  h->windowPos = h->audioBegin;
  h->readPos = h->audioBegin;
  h->searchFrom = h->audioBegin;
  h->leadChecked = h->seekable;  // tags of seekable sources are known from here on
  if (h->audioEnd <= h->audioBegin) return QUENBAR_MP3_ENOAUDIO;
  if (h->kind == SourceKind::kFeed) return 0;

  int64_t walked = -1;
  if (h->seekable) {
    walked = walkStream(h);
    if (walked < 0) return static_cast<int>(walked);
    h->walked = walked;
  }

  // The first frame with samples gives the format.
  const FrameResult first = nextFrame(h);
  if (first == FrameResult::kFailed) return h->error;
  if (first == FrameResult::kEnd && h->haveFormat) {
    // Frames, but the encoder's delay and padding cut all their samples: an empty stream, as a
    // feed of the same bytes gives it.
    h->ended = true;
    h->info.length = 0;
    return 0;
  }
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

// The gapless figures from the first frame found (default mode only). False when the memory to
// hold the padding (sources without seeking) cannot be had.
bool takeStreamTag(quenbar_mp3* h, const uint8_t* frame, int32_t size) {
  const StreamTag tag = readStreamTag(frame, size);
  h->info.vbr_header = tag.kind;
  h->info.header_frames = tag.haveFrames ? tag.frames : 0;
  h->trimEnd = INT64_MAX;
  const int decoderDelay = mp3::headerLayer(frame) == 3 ? kLayer3DecoderDelay : 0;
  const int64_t spf = mp3::headerSamplesPerFrame(frame);
  // Plausible only when delay and padding leave samples of the frames the header counts.
  if (!tag.haveDelay ||
      (tag.haveFrames && int64_t{tag.delay} + tag.padding >= static_cast<int64_t>(tag.frames) * spf)) {
    // Else iTunes' values, plausible when delay and padding leave samples of the stream and the
    // samples they say fit into it, where its length is known (the walk's timeline).
    const Id3Scan& itunes = h->id3;
    if (!itunes.found) return true;
    if (h->walked >= 0 && (int64_t{itunes.delay} + itunes.padding >= h->walked ||
                           itunes.samples > h->walked - itunes.delay)) {
      return true;
    }
    h->info.encoder_delay = itunes.delay;
    h->info.encoder_padding = itunes.padding;
    h->info.gapless_source = QUENBAR_MP3_GAPLESS_ITUNES;
    h->trimStart = int64_t{itunes.delay} + decoderDelay;
    h->trimEnd = int64_t{itunes.delay} + itunes.samples + decoderDelay;
    return true;
  }
  h->info.encoder_delay = tag.delay;
  h->info.encoder_padding = tag.padding;
  h->info.gapless_source =
      tag.kind == QUENBAR_MP3_VBR_HEADER_VBRI ? QUENBAR_MP3_GAPLESS_VBRI : QUENBAR_MP3_GAPLESS_LAME;
  h->trimStart = tag.delay + decoderDelay;
  if (tag.haveFrames) {
    // The padding is cut at the end of the frames the count covers, when the stream ends there
    // (or before). A count short of the stream's frames is wrong for the rest of the stream:
    // every frame is output, and the padding is not cut in the middle of the audio. A source of
    // known length knows from the walk; the others learn it when a frame follows the count.
    const int64_t countEnd = static_cast<int64_t>(tag.frames) * spf;
    if (h->walked < 0 || h->walked <= countEnd) h->trimEnd = countEnd - tag.padding + decoderDelay;
    if (h->walked < 0 && h->trimEnd < countEnd && h->held == nullptr) {
      // The frames that reach past the cut before the count's end: their samples, two channels
      // at most, and a frame more (one passed over in front of the last, or of other lengths).
      const int64_t floats = (countEnd - h->trimEnd + 2 * 1152) * 2;
      h->held = static_cast<float*>(std::malloc(static_cast<size_t>(floats) * sizeof(float)));
      if (h->held == nullptr) return false;
      h->heldCapacity = static_cast<int32_t>(floats);
    }
    if (h->walked < 0) h->countEnd = countEnd;
  }
  return true;
}

}  // namespace

namespace {

// The stream has ended. Frames were found but none gave the output samples (a description frame
// alone; with QUENBAR_MP3_NO_GAPLESS, frames without their reservoir): an empty stream in the
// first one's format.
FrameResult streamEnds(quenbar_mp3* h) {
  if (!h->haveFormat && h->frameFound) setFormat(h, h->firstFound, h->firstFoundHeader);
  // Samples held for a count that the end has shown right: the padding, cut.
  h->heldCount = 0;
  h->heldUsed = 0;
  return FrameResult::kEnd;
}

// Places the frame whose samples are in the frame buffer (frameSamples of them, frameLead of
// silence first; n in all) at timeline position t0: the part inside [trimStart, trimEnd) and
// after a seek's target is output. Returns false when nothing of it is (go on with the next
// frame), else true with *result.
bool placeFrame(quenbar_mp3* h, const mp3::FrameInfo& frame, const uint8_t* bytes, int64_t t0,
                int64_t n, FrameResult* result) {
  if (t0 >= h->trimEnd) {
    h->frameSamples = 0;
    *result = FrameResult::kEnd;
    return true;
  }
  const int64_t from = h->trimStart > h->seekFrom ? h->trimStart : h->seekFrom;
  const int64_t lo = t0 < from ? from - t0 : 0;
  const int64_t hi = h->trimEnd - t0 < n ? h->trimEnd - t0 : n;
  if (hi <= lo) {
    // Nothing of this frame is output: it must not be left for the reads to find when the
    // next frame is not there yet (a feed).
    h->frameSamples = 0;
    h->frameRead = 0;
    // The stream has a format even if the cut leaves none of its samples (a feed that trusts
    // iTunes' values without knowing its length).
    if (!h->haveFormat) setFormat(h, frame, bytes);
    return false;
  }
  h->frameRead = static_cast<int32_t>(lo);
  h->frameSamples = static_cast<int32_t>(hi);
  const bool sameRateAndLayer =
      !h->haveFormat || (frame.sampleRate == h->info.sample_rate && frame.layer == h->info.layer);
  *result = FrameResult::kFrame;
  if (!h->haveFormat) {
    setFormat(h, frame, bytes);
  } else if (!sameRateAndLayer || frame.channels != h->info.channels) {
    setFormat(h, frame, bytes);
    h->formatPending = true;
    *result = FrameResult::kFormatChanged;
  }
  return true;
}

// A source without seeking, at a frame (t0, n samples with its silence in front) that reaches
// past trimEnd, the cut that the description frame's count puts into the last counted frames:
// its samples after trimEnd wait in `held` until a frame after the count shows the count short
// or the end shows it right. False when they cannot (no room, which the buffer's size rules out).
bool holdPadding(quenbar_mp3* h, const mp3::FrameInfo& frame, const uint8_t* bytes, int64_t t0,
                 int64_t n) {
  const int64_t first = h->trimEnd > t0 ? h->trimEnd - t0 : 0;
  const int32_t channels = frame.channels;
  if (h->held == nullptr || h->heldCount == kMostHeldFrames ||
      h->heldUsed + (n - first) * channels > h->heldCapacity) {
    return false;
  }
  HeldFrame& held = h->heldFrames[h->heldCount++];
  held.offset = h->heldUsed;
  held.samples = static_cast<int32_t>(n - first);
  held.start = t0 + first;
  held.info = frame;
  std::memcpy(held.header, bytes, 4);
  float* to = h->held + h->heldUsed;
  for (int64_t i = first; i < n; ++i, to += channels) {
    if (i < h->frameLead) {
      for (int32_t c = 0; c < channels; ++c) to[c] = 0.0f;
    } else {
      std::memcpy(to, h->frame + static_cast<size_t>(i - h->frameLead) * channels,
                  sizeof(float) * static_cast<size_t>(channels));
    }
  }
  h->heldUsed += static_cast<int32_t>((n - first) * channels);
  return true;
}

// Once the count is known short: the held frames in turn, then the frame that showed it. False
// when there is nothing more to output from them.
bool replayHeld(quenbar_mp3* h, FrameResult* result) {
  while (h->heldNext < h->heldCount) {
    const HeldFrame& held = h->heldFrames[h->heldNext++];
    h->frameHeldAt = held.offset;
    h->frameSamples = held.samples;
    h->frameLead = 0;
    h->frameChannels = held.info.channels;
    h->frameRead = 0;
    if (placeFrame(h, held.info, held.header, held.start, held.samples, result)) return true;
  }
  h->replaying = false;
  h->heldCount = 0;
  h->heldUsed = 0;
  h->frameHeldAt = -1;
  h->frameSamples = h->pendingSamples;
  h->frameLead = h->pendingLead;
  h->frameChannels = h->pendingInfo.channels;
  h->frameRead = 0;
  return placeFrame(h, h->pendingInfo, h->pendingHeader, h->pendingStart, h->pendingSamples, result);
}

}  // namespace

namespace {

// A live feed whose decoder has no trusted frame (at the start, after damage): the frame at the
// data's start is taken as soon as the next frame's header matches it, where the synchroniser
// would wait for a run of headers. It is decoded as the whole input up to the next header would
// decode it (the stream ending there), on a copy of the state that replaces the decoder's only
// when that found this very frame. Sets *frame and h->liveSamples then.
bool liveFrameConfirmed(quenbar_mp3* h, const uint8_t* data, int32_t visible, mp3::FrameInfo* frame) {
  if ((h->flags & QUENBAR_MP3_LIVE) == 0 || h->sourceEnded || h->state.lastHeader[0] == 0xFF) return false;
  if (visible < 4 || !mp3::headerIsValid(data) || mp3::headerBitrateKbps(data) == 0) return false;
  const int32_t size = mp3::headerFrameLength(data, 0) + mp3::headerPadding(data);
  if (size <= 4 || size + 4 > visible || !mp3::headersMatch(data, data + size)) return false;
  mp3::DecoderState trial = h->state;
  mp3::FrameInfo found = {};
  const int32_t n = mp3::decodeFrameIn(&trial, data, size + 4, mp3::DataEnd::kStreamEnds,
                                       mp3::PcmOut{nullptr, h->frame, false}, &found);
  if (n < 0 || found.layer == 0 || found.bytesConsumed != size) return false;
  h->state = trial;
  *frame = found;
  h->liveSamples = n;
  return true;
}

}  // namespace

FrameResult nextFrame(quenbar_mp3* h) {
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  if (h->replaying) {
    FrameResult result;
    if (replayHeld(h, &result)) return result;
  }
  h->frameHeldAt = -1;
  for (;;) {
    // The first frame must begin within kFirstFrameSearchBytes of the audio's start.
    if (!h->frameFound && h->leadChecked && h->windowPos - h->searchFrom >= kFirstFrameSearchBytes) {
      return FrameResult::kEnd;
    }
    if (!fillWindow(h)) return h->error != 0 ? FrameResult::kFailed : FrameResult::kNeedMore;
    const uint8_t* data = h->kind == SourceKind::kMemory ? h->memory + h->windowPos
                                                         : h->window + h->windowStart;
    mp3::FrameInfo frame = {};  // layer 0: the driver sets it when it finds a frame
    const int32_t visible = visibleLength(h);
    const bool streamFrameFirst = gapless && startsWithStreamFrame(&h->state, data, visible);
    const int32_t passedSamples = streamFrameFirst ? mp3::headerSamplesPerFrame(data) : 0;
    const int32_t passedChannels = streamFrameFirst ? mp3::headerChannels(data) : 0;
    int32_t n;
    if (liveFrameConfirmed(h, data, visible, &frame)) {
      n = h->liveSamples;
    } else {
      n = mp3::decodeFrameIn(&h->state, data, visible, dataEnd(h),
                             mp3::PcmOut{nullptr, h->frame, false}, &frame);
    }
    if (streamFrameFirst && passedOver(&h->state, data, n, frame)) {
      h->dropPending = passedSamples;
      h->dropChannels = passedChannels;
    }
    if (n == mp3::kNeedMoreData) {
      consumeWindow(h, frame.bytesConsumed);
      h->wantMore = true;
      continue;
    }
    if (frame.bytesConsumed == 0) {
      // Nothing more to find: the stream has ended.
      if (h->sourceEnded) return streamEnds(h);
      h->error = QUENBAR_MP3_EIO;  // cannot happen: the driver asks for more instead
      return FrameResult::kFailed;
    }
    // The frame's header as the driver keeps it (a bad frame clears only its first byte).
    uint8_t bytes[4];
    std::memcpy(bytes, h->state.lastHeader, 4);
    bytes[0] = 0xFF;
    const bool found = frame.layer != 0;
    if (found && !h->frameFound) {
      const int64_t at = mp3::foundFrameOffset(&h->state, frame.bytesConsumed);
      if (h->windowPos + static_cast<uint64_t>(at) - h->searchFrom >= kFirstFrameSearchBytes) {
        return FrameResult::kEnd;
      }
      h->frameFound = true;
      h->firstFound = frame;
      std::memcpy(h->firstFoundHeader, bytes, 4);
    }
    // A frame passed over before this one is one frame of silence in front of it (in the
    // stream's format: when the channels differ it is left out, as in the walk).
    int32_t lead = 0;
    if (found && h->dropPending > 0) {
      if (h->dropChannels == frame.channels) lead = h->dropPending;
      h->dropPending = 0;
      if (lead > 0 && h->rollLeft > 0) {
        ++h->rollIndex;
        --h->rollLeft;
      }
    }
    bool straightGave = n > 0;
    if (found && h->rollLeft > 0) {
      // Pre-roll after a seek: the frame as the straight decode had it.
      straightGave = (h->index[h->rollIndex] & kEntryGaveSamples) != 0;
      ++h->rollIndex;
      --h->rollLeft;
    }
    if (found && gapless && !h->firstFrameSeen) {
      h->firstFrameSeen = true;
      const int32_t size = mp3::headerFrameLength(bytes, h->state.freeFormatSize) + mp3::headerPadding(bytes);
      const uint8_t* start = data + frame.bytesConsumed - size;
      if (!takeStreamTag(h, start, size)) {
        h->error = QUENBAR_MP3_ENOMEM;
        return FrameResult::kFailed;
      }
      if (h->info.vbr_header != QUENBAR_MP3_VBR_HEADER_NONE) {
        // The description frame is not audio.
        consumeWindow(h, frame.bytesConsumed);
        continue;
      }
    }
    consumeWindow(h, frame.bytesConsumed);
    if (n == 0 && !gapless && found && straightGave) {
      // Cannot happen with the state the pre-roll sets; were it to, the timeline stays right.
      h->timeline += mp3::headerSamplesPerFrame(bytes);
      continue;
    }
    if (n == 0) {
      if (!found || !gapless) continue;
      // On the stream's timeline a frame that gives nothing is a frame of silence.
      n = mp3::headerSamplesPerFrame(bytes);
      std::memset(h->frame, 0, sizeof(float) * static_cast<size_t>(n) * frame.channels);
    }
    h->frameSamples = lead + n;
    h->frameLead = lead;
    h->frameChannels = frame.channels;
    h->frameRead = 0;
    n += lead;
    const bool sameRateAndLayer =
        !h->haveFormat || (frame.sampleRate == h->info.sample_rate && frame.layer == h->info.layer);
    if (!gapless && !sameRateAndLayer) {
      // As the file decoder: the stream ends before the first frame of another rate or layer.
      h->frameSamples = 0;
      return FrameResult::kEnd;
    }
    // Only the part of the frame inside [trimStart, trimEnd) is output, and after a seek only
    // from the sample sought on.
    const int64_t t0 = h->timeline;
    h->timeline += n;
    if (t0 >= h->countEnd) {
      // A frame after those the description frame counts: the count is short, and wrong for
      // the rest of the stream, whose every frame is output. The samples held back for it go
      // first; this frame waits for them in the frame buffer.
      h->countEnd = INT64_MAX;
      h->trimEnd = INT64_MAX;
      if (h->heldCount > 0) {
        h->replaying = true;
        h->heldNext = 0;
        h->pendingSamples = h->frameSamples;
        h->pendingLead = h->frameLead;
        h->pendingInfo = frame;
        std::memcpy(h->pendingHeader, bytes, 4);
        h->pendingStart = t0;
        FrameResult result;
        if (replayHeld(h, &result)) return result;
        continue;
      }
    } else if (h->countEnd != INT64_MAX && t0 + n > h->trimEnd) {
      // Among the last counted frames, past the cut their count puts there: held until it is
      // known whether frames follow the count.
      if (!holdPadding(h, frame, bytes, t0, n)) {
        h->countEnd = INT64_MAX;  // cannot happen (see kMostHeldFrames); the count is taken as right
        h->heldCount = 0;
        h->heldUsed = 0;
      } else if (t0 >= h->trimEnd) {
        h->frameSamples = 0;
        continue;
      }
      // Else the part before the cut is output now (placeFrame), the rest waits.
    }
    FrameResult result;
    if (placeFrame(h, frame, bytes, t0, n, &result)) return result;
  }
}

namespace {

// Whether the 4 bytes read again at index entry e can be the header the walk at open found
// there: a valid header of the samples per frame the entry says. A source whose bytes changed
// since the open fails here rather than feed the decoder a header it never checked (a reserved
// sample rate would index past the rate table).
bool sameHeader(const uint8_t* header, FrameEntry e) {
  return mp3::headerIsValid(header) && mp3::headerSamplesPerFrame(header) == entrySamples(e);
}

// The decoder's state before frame p of the index as the straight decode has it, but for the
// overlap and the synthesis history: the previous header trusted, the free-format length, and
// the reservoir, which is always the tail of the main data of the frames since the last
// re-synchronisation (main data: the frame's bytes after header, CRC word and side information).
// Every header read here is checked as the walk at open found it; false when the source's bytes
// are not those of the open.
bool primeState(quenbar_mp3* h, size_t p) {
  mp3::DecoderState* state = &h->state;
  uint8_t header[4];
  if (readAt(h, entryOffset(h->index[p]), header, 4) != 4 || !sameHeader(header, h->index[p])) {
    return false;
  }
  std::memcpy(state->lastHeader, header, 4);
  state->freeFormatSize = entryFreeFormat(h->index[p]);
  int32_t want = entryReservoir(h->index[p]);
  state->reservoirSize = want;
  // From frame p - 1 backwards, each frame's main data in front of what is collected.
  uint8_t frame[4 + 4095 + 4];  // the longest frame the index can describe (free format)
  for (size_t j = p; want > 0 && j > 0; --j) {
    const FrameEntry e = h->index[j - 1];
    const uint64_t at = entryOffset(e);
    if (readAt(h, at, frame, 4) != 4 || !sameHeader(frame, e) || mp3::headerLayer(frame) != 3) {
      return false;
    }
    const int32_t size = mp3::headerFrameLength(frame, entryFreeFormat(e)) + mp3::headerPadding(frame);
    if (size <= 0 || size > static_cast<int32_t>(sizeof frame)) return false;
    if (readAt(h, at, frame, static_cast<size_t>(size)) != size) return false;
    const bool mono = mp3::headerChannels(frame) == 1;
    const int32_t side = mp3::headerIsMpeg1(frame) ? (mono ? 17 : 32) : (mono ? 9 : 17);
    const int32_t skip = 4 + ((frame[1] & 1) == 0 ? 2 : 0) + side;
    const int32_t bytes = size - skip;
    if (bytes <= 0) continue;
    const int32_t take = bytes < want ? bytes : want;
    std::memcpy(state->reservoir + (want - take), frame + size - take, static_cast<size_t>(take));
    want -= take;
  }
  return want == 0;
}

}  // namespace

int seekTo(quenbar_mp3* h, int64_t sample) {
  if (h->info.length < 0 || h->index == nullptr) return QUENBAR_MP3_ENOSEEK;
  if (sample < 0 || sample > h->info.length) return QUENBAR_MP3_ERANGE;
  const bool gapless = (h->flags & QUENBAR_MP3_NO_GAPLESS) == 0;
  const int64_t target = (gapless ? h->trimStart : 0) + sample;
  // The frame that holds the target on the timeline, and the timeline before each frame.
  size_t k = 0;
  int64_t start = 0;
  if (h->seekHintIndex < h->indexCount && h->seekHintStart <= target) {
    k = h->seekHintIndex;
    start = h->seekHintStart;
  }
  for (; k < h->indexCount; ++k) {
    const FrameEntry e = h->index[k];
    if (e & kEntryDescription) continue;
    if (!gapless && (e & kEntryGaveSamples) == 0) continue;
    const int spf = entrySamples(e);
    if (start + spf > target) break;
    start += spf;
  }
  h->seekHintIndex = k;
  h->seekHintStart = start;
  h->frameRead = 0;
  h->frameSamples = 0;
  h->frameLead = 0;
  h->frameHeldAt = -1;
  h->dropPending = 0;
  h->formatPending = false;
  h->position = sample;
  if (sample == h->info.length || k == h->indexCount) {
    h->ended = true;
    return 0;
  }
  h->ended = false;
  // Pre-roll: the decoder's state before frame k is the straight decode's once the synthesis
  // history (15 slots), the Layer III overlap (one granule) and the reservoir are. The reservoir
  // is set exactly (below); the history and the overlap are refilled by decoding frames before k:
  // two granules of Layer III, one Layer II frame (36 slots), two Layer I frames. Frames that gave
  // no samples in the straight decode leave them alone there and here alike. Behind a
  // re-synchronisation nothing is needed: the straight decode started afresh there too.
  size_t p = k;
  int slots = 0;
  while (slots < 30 && p > 0 && (h->index[p] & kEntryResync) == 0) {
    --p;
    const FrameEntry e = h->index[p];
    if (e & kEntryGaveSamples) slots += entrySamples(e) == 384 ? 12 : entrySamples(e) == 576 ? 18 : 36;
  }
  // Timeline before frame p.
  int64_t before = start;
  for (size_t i = k; i > p; --i) {
    const FrameEntry e = h->index[i - 1];
    if (e & kEntryDescription) continue;
    if (!gapless && (e & kEntryGaveSamples) == 0) continue;
    before -= entrySamples(e);
  }
  // Nothing before p but the description frame: the straight decode's own start.
  const bool fromStart = p == 0 || (p == 1 && (h->index[0] & kEntryDescription) != 0);
  std::memset(&h->state, 0, sizeof h->state);
  if (fromStart) {
    p = 0;
    before = 0;
    h->firstFrameSeen = false;
  } else {
    // The stream's first frame (its tags, read at open) lies behind.
    h->firstFrameSeen = true;
  }
  if (!fromStart && (h->index[p] & kEntryResync) == 0) {
    // As the straight decode has it there: trusting the previous header, with the stream's
    // free-format length and its reservoir.
    if (!primeState(h, p)) {
      h->error = QUENBAR_MP3_EIO;
      return QUENBAR_MP3_EIO;
    }
  }
  const uint64_t offset = fromStart ? h->audioBegin : entryOffset(h->index[p]);
  h->windowPos = offset;
  h->windowStart = 0;
  h->windowLength = 0;
  h->sourceEnded = false;
  if (h->kind != SourceKind::kMemory && readAt(h, offset, nullptr, 0) < 0) {
    h->error = QUENBAR_MP3_EIO;
    return QUENBAR_MP3_EIO;
  }
  h->timeline = before;
  h->seekFrom = target;
  h->rollIndex = p;
  h->rollLeft = k - p;
  return 0;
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
        if (h->walked >= 0 && h->position + total != h->info.length) {
          // The walk at open counted another length: the source's bytes have changed since.
          h->error = QUENBAR_MP3_EIO;
          if (total > 0) break;
          return QUENBAR_MP3_EIO;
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
    if (h->walked >= 0 && h->position + total + take > h->info.length) {
      // More samples than the walk at open counted: the source's bytes have changed since.
      h->error = QUENBAR_MP3_EIO;
      if (total > 0) break;
      return QUENBAR_MP3_EIO;
    }
    const int channels = h->frameChannels;
    if (h->frameRead < h->frameLead) {
      // The silence in front of the frame.
      if (take > h->frameLead - h->frameRead) take = h->frameLead - h->frameRead;
      const size_t values = static_cast<size_t>(take) * channels;
      if (asFloat) {
        std::memset(static_cast<float*>(pcm) + static_cast<size_t>(total) * channels, 0, values * sizeof(float));
      } else {
        std::memset(static_cast<int16_t*>(pcm) + static_cast<size_t>(total) * channels, 0, values * sizeof(int16_t));
      }
      h->frameRead += static_cast<int32_t>(take);
      total += take;
      continue;
    }
    const float* frameSamples = h->frameHeldAt >= 0 ? h->held + h->frameHeldAt : h->frame;
    const float* from = frameSamples + static_cast<size_t>(h->frameRead - h->frameLead) * channels;
    const size_t values = static_cast<size_t>(take) * channels;
    if (asFloat) {
      std::memcpy(static_cast<float*>(pcm) + static_cast<size_t>(total) * channels, from,
                  values * sizeof(float));
    } else {
      // The synthesis's own rounding of the values the floats were scaled from.
      mp3::floatSamplesTo16(from, static_cast<int16_t*>(pcm) + static_cast<size_t>(total) * channels, values);
    }
    h->frameRead += static_cast<int32_t>(take);
    total += take;
  }
  h->position += total;
  return total;
}

}  // namespace quenbar
