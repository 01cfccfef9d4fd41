// SPDX-License-Identifier: MIT OR Apache-2.0
// Whole streams into one sample buffer, and the tags around them.
#include <cstdlib>
#include <cstring>

#include "mp3/front/front.h"

namespace mp3 {

namespace {

constexpr int32_t kLargestFrameSamples = 2304;  // 1152 samples per channel, 2 channels

}  // namespace

namespace {

uint32_t le32(const uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// `size` bytes at `offset` of the source into buffer; false when they cannot be had.
bool readBytes(const TagSource& source, uint64_t offset, uint8_t* buffer, uint32_t size) {
  return offset + size <= source.length && source.read(source.context, offset, buffer, size);
}

bool bytesAre(const TagSource& source, uint64_t offset, const char* text, uint32_t size) {
  uint8_t bytes[16];
  return readBytes(source, offset, bytes, size) && std::memcmp(bytes, text, size) == 0;
}

// Each of these looks for its tag ending at offset n of the stream, with the bytes from
// `begin` on free to hold it (n - begin of them), and returns the tag's bytes, or 0.

// ID3v1: the last 128 bytes, "TAG" first; the extended 227-byte "TAG+" block precedes it.
uint64_t id3v1At(const TagSource& source, uint64_t begin, uint64_t n) {
  if (n - begin <= 128 || !bytesAre(source, n - 128, "TAG", 3)) return 0;
  n -= 128;
  return n - begin > 227 && bytesAre(source, n - 227, "TAG+", 4) ? 128 + 227 : 128;
}

// APEv2 (and APEv1, which has no header) ending at n: a 32-byte footer "APETAGEX", version,
// tag size (items and footer), item count, flags, 8 reserved bytes; flag bit 31 says that a
// header of the same layout precedes the items (bit 29 is set in the header only).
uint64_t apeAt(const TagSource& source, uint64_t begin, uint64_t n) {
  uint8_t footer[32];
  if (n - begin < 32 || !readBytes(source, n - 32, footer, 32)) return 0;
  if (std::memcmp(footer, "APETAGEX", 8) != 0) return 0;
  const uint32_t version = le32(footer + 8);
  const uint64_t size = le32(footer + 12);
  const uint32_t flags = le32(footer + 20);
  if ((version != 1000 && version != 2000) || (flags & (1u << 29)) != 0 || size < 32) return 0;
  const bool hasHeader = (flags & (1u << 31)) != 0;
  if (size > n - begin || (hasHeader && n - begin - size < 32)) return 0;
  const uint64_t total = size + (hasHeader ? 32 : 0);
  if (hasHeader) {
    uint8_t header[32];
    if (!readBytes(source, n - total, header, 32) || std::memcmp(header, "APETAGEX", 8) != 0 ||
        le32(header + 12) != size || (le32(header + 20) & (1u << 29)) == 0) {
      return 0;
    }
  }
  return total;
}

// Lyrics3v2 ending at n: "LYRICSBEGIN", the fields, then the size of all that in six decimal
// digits and "LYRICS200".
uint64_t lyrics3At(const TagSource& source, uint64_t begin, uint64_t n) {
  uint8_t end[15];
  if (n - begin < 15 + 11 || !readBytes(source, n - 15, end, 15) || std::memcmp(end + 6, "LYRICS200", 9) != 0) {
    return 0;
  }
  uint64_t size = 0;
  for (int i = 0; i < 6; ++i) {
    if (end[i] < '0' || end[i] > '9') return 0;
    size = size * 10 + (end[i] - '0');
  }
  if (size < 11 || size > n - begin - 15) return 0;
  const uint64_t total = size + 15;
  return bytesAre(source, n - total, "LYRICSBEGIN", 11) ? total : 0;
}

bool readMemory(const void* context, uint64_t offset, uint8_t* buffer, uint32_t size) {
  std::memcpy(buffer, static_cast<const uint8_t*>(context) + offset, size);
  return true;
}

}  // namespace

uint64_t measureLeadingTag(const TagSource& source) {
  // ID3v2 (id3.org, ID3v2.4 structure 3.1): "ID3", version, flags, then a 28-bit size in four
  // bytes of 7 bits that leaves out the 10-byte header. A footer is not stepped over.
  uint8_t p[10];
  if (source.length <= 10 || !readBytes(source, 0, p, 10) || std::memcmp(p, "ID3", 3) != 0) return 0;
  const uint64_t tag = (((p[6] & 0x7Fu) << 21) | ((p[7] & 0x7Fu) << 14) |
                        ((p[8] & 0x7Fu) << 7) | (p[9] & 0x7Fu)) + 10u;
  // A tag longer than the data is damaged or cut off: frame synchronisation finds whatever
  // audio there is, so nothing is skipped rather than everything.
  return tag <= source.length ? tag : 0;
}

void measureTrailingTags(const TagSource& source, uint64_t begin, StreamTags* tags,
                         TrailingTagVisitor visit, void* context) {
  // Peeled off from the last one while one is found; every step removes at least 32 bytes.
  // Nothing before `begin` belongs to them.
  if (begin > source.length) return;
  uint64_t n = source.length;
  for (;;) {
    uint64_t size = id3v1At(source, begin, n);
    TrailingTag kind = TrailingTag::kId3v1;
    if (size != 0) {
      tags->id3v1 += size;
    } else if ((size = apeAt(source, begin, n)) != 0) {
      tags->ape += size;
      kind = TrailingTag::kApe;
    } else if ((size = lyrics3At(source, begin, n)) != 0) {
      tags->lyrics3 += size;
      kind = TrailingTag::kLyrics3;
    } else {
      break;
    }
    n -= size;
    if (visit != nullptr) visit(context, kind, n, size);
  }
}

void measureTagsOf(const TagSource& source, StreamTags* tags) {
  *tags = StreamTags{};
  tags->id3v2 = measureLeadingTag(source);
  measureTrailingTags(source, tags->id3v2, tags);
}

void measureTags(const uint8_t* data, uint32_t length, StreamTags* tags) {
  measureTagsOf(TagSource{data, readMemory, length}, tags);
}

void skipTags(const uint8_t** data, uint32_t* length) {
  StreamTags tags;
  measureTags(*data, *length, &tags);
  *data += tags.id3v2;
  *length -= static_cast<uint32_t>(tags.id3v2 + tags.id3v1 + tags.ape + tags.lyrics3);
}

const DecodeLimits kDefaultDecodeLimits = {kMaxDecodedSamples, std::realloc};

void decodeBuffer(DecoderState* state, const uint8_t* data, int32_t length, DecodedAudio* result,
                  ProgressCallback progress, void* context) {
  decodeBufferWithin(state, data, length, result, progress, context, &kDefaultDecodeLimits);
}

void decodeBufferWithin(DecoderState* state, const uint8_t* data, int32_t length,
                        DecodedAudio* result, ProgressCallback progress, void* context,
                        const DecodeLimits* limits) {
  std::memset(result, 0, sizeof *result);
  FrameInfo info = {};
  const uint8_t* position = data;
  uint32_t left = length > 0 ? static_cast<uint32_t>(length) : 0;
  if (position == nullptr) left = 0;
  if (left > 0) skipTags(&position, &left);
  if (left == 0) return;
  int32_t remaining = static_cast<int32_t>(left);
  decoderReset(state);
  // One index of free-format headers for all the searches over the buffer.
  SyncIndex index;
  syncIndexReset(&index);
  const uint8_t* const start = position;
  auto decode = [&](int16_t* out) {
    index.position = position - start;
    return decodeFrameIn(state, position, remaining, DataEnd::kStreamEnds, out, &info, &index);
  };

  // The first frame goes to a local buffer so that the sample buffer can be sized from it. The
  // first frame found (with samples or not) must begin within kFirstFrameSearchBytes.
  int16_t first[kLargestFrameSamples];
  int32_t n = 0;
  bool found = false;
  for (;;) {
    info.layer = 0;  // set by the driver when it finds a frame
    n = decode(first);
    if (info.layer != 0 && !found) {
      if (static_cast<uint64_t>(position - start + foundFrameOffset(state, info.bytesConsumed)) >=
          kFirstFrameSearchBytes) {
        return;
      }
      found = true;
    }
    position += info.bytesConsumed;
    remaining -= info.bytesConsumed;
    if (n != 0) break;
    if (info.bytesConsumed == 0) return;
  }
  const int64_t firstSamples = static_cast<int64_t>(n) * info.channels;
  if (firstSamples > limits->maxSamples) {
    result->status = kFrontSizeLimit;
    return;
  }

  // The rest of the stream estimated from the first frame, plus one largest frame of room; but
  // no more than a modest first size, since the bytes after the first frame may be anything.
  const uint64_t largestCapacity = static_cast<uint64_t>(limits->maxSamples + kLargestFrameSamples) * 2;
  uint64_t capacity = (static_cast<uint64_t>(remaining) / static_cast<uint32_t>(info.bytesConsumed) *
                           static_cast<uint64_t>(firstSamples) +
                       kLargestFrameSamples) *
                      2;
  if (capacity > kFirstSampleBufferBytes) capacity = kFirstSampleBufferBytes;
  if (capacity > largestCapacity) capacity = largestCapacity;
  int16_t* pcm = static_cast<int16_t*>(limits->resize(nullptr, static_cast<size_t>(capacity)));
  if (pcm == nullptr) {
    result->status = kFrontOutOfMemory;
    return;
  }
  std::memcpy(pcm, first, static_cast<size_t>(firstSamples) * sizeof(int16_t));
  int64_t sampleCount = firstSamples;
  result->channels = info.channels;
  result->sampleRate = info.sampleRate;
  result->layer = info.layer;
  uint64_t bitrateSum = static_cast<uint32_t>(info.bitrateKbps);
  uint64_t frames = 1;

  for (;;) {
    // Room for the largest frame, tested once per frame. Without it the frame goes to the local
    // buffer and the sample buffer grows only once the frame has given samples: the call that
    // finds the end of the stream never enlarges it.
    const bool roomy = capacity - 2 * static_cast<uint64_t>(sampleCount) >= 2 * kLargestFrameSamples;
    int16_t* out = roomy ? pcm + sampleCount : first;
    const int32_t got = decode(out);
    position += info.bytesConsumed;
    remaining -= info.bytesConsumed;
    if (got != 0) {
      if (info.sampleRate != result->sampleRate || info.layer != result->layer) break;
      const int64_t added = static_cast<int64_t>(got) * info.channels;
      if (sampleCount + added > limits->maxSamples) {
        result->status = kFrontSizeLimit;
        break;
      }
      if (!roomy) {
        uint64_t grown = capacity * 2;
        if (grown > largestCapacity) grown = largestCapacity;
        int16_t* bigger = static_cast<int16_t*>(limits->resize(pcm, static_cast<size_t>(grown)));
        if (bigger == nullptr) {
          // What was decoded stays; the caller learns that the rest is missing.
          result->status = kFrontOutOfMemory;
          break;
        }
        pcm = bigger;
        capacity = grown;
        std::memcpy(pcm + sampleCount, first, static_cast<size_t>(added) * sizeof(int16_t));
      }
      if (result->channels != 0 && result->channels != info.channels) result->channels = 0;
      bitrateSum += static_cast<uint32_t>(info.bitrateKbps);
      ++frames;
      sampleCount += added;
      if (progress != nullptr) progress(context, length, length - remaining, &info);
    } else if (info.bytesConsumed == 0) {
      break;
    }
  }

  const uint64_t exact = 2 * static_cast<uint64_t>(sampleCount);
  if (capacity != exact) {
    int16_t* trimmed = static_cast<int16_t*>(limits->resize(pcm, static_cast<size_t>(exact)));
    if (trimmed != nullptr) pcm = trimmed;
  }
  result->pcm = pcm;
  result->sampleCount = static_cast<int32_t>(sampleCount);
  result->averageKbps = static_cast<int32_t>(bitrateSum / frames);
}

}  // namespace mp3
