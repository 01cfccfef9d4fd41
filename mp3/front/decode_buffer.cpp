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

// ID3v1: the last 128 bytes, "TAG" first; the extended 227-byte "TAG+" block precedes it.
// Returns the bytes of both, or 0.
uint32_t id3v1At(const uint8_t* p, uint32_t n) {
  if (n <= 128 || std::memcmp(p + n - 128, "TAG", 3) != 0) return 0;
  n -= 128;
  return n > 227 && std::memcmp(p + n - 227, "TAG+", 4) == 0 ? 128 + 227 : 128;
}

// APEv2 (and APEv1, which has no header) ending at p + n: a 32-byte footer "APETAGEX", version,
// tag size (items and footer), item count, flags, 8 reserved bytes; flag bit 31 says that a
// header of the same layout precedes the items (bit 29 is set in the header only). Returns the
// tag's bytes, or 0.
uint32_t apeAt(const uint8_t* p, uint32_t n) {
  if (n < 32) return 0;
  const uint8_t* footer = p + n - 32;
  if (std::memcmp(footer, "APETAGEX", 8) != 0) return 0;
  const uint32_t version = le32(footer + 8);
  const uint32_t size = le32(footer + 12);
  const uint32_t flags = le32(footer + 20);
  if ((version != 1000 && version != 2000) || (flags & (1u << 29)) != 0 || size < 32) return 0;
  const bool hasHeader = (flags & (1u << 31)) != 0;
  if (size > n || (hasHeader && n - size < 32)) return 0;
  const uint32_t total = size + (hasHeader ? 32 : 0);
  if (hasHeader) {
    const uint8_t* header = p + n - total;
    if (std::memcmp(header, "APETAGEX", 8) != 0 || le32(header + 12) != size ||
        (le32(header + 20) & (1u << 29)) == 0) {
      return 0;
    }
  }
  return total;
}

// Lyrics3v2 ending at p + n: "LYRICSBEGIN", the fields, then the size of all that in six
// decimal digits and "LYRICS200". Returns the block's bytes, or 0.
uint32_t lyrics3At(const uint8_t* p, uint32_t n) {
  if (n < 15 + 11 || std::memcmp(p + n - 9, "LYRICS200", 9) != 0) return 0;
  uint32_t size = 0;
  for (const uint8_t* d = p + n - 15; d < p + n - 9; ++d) {
    if (*d < '0' || *d > '9') return 0;
    size = size * 10 + (*d - '0');
  }
  if (size < 11 || size > n - 15) return 0;
  const uint32_t total = size + 15;
  return std::memcmp(p + n - total, "LYRICSBEGIN", 11) == 0 ? total : 0;
}

}  // namespace

void measureTags(const uint8_t* data, uint32_t length, StreamTags* tags) {
  *tags = StreamTags{};
  const uint8_t* p = data;
  uint32_t n = length;
  // ID3v2 (id3.org, ID3v2.4 structure 3.1): "ID3", version, flags, then a 28-bit size in four
  // bytes of 7 bits that leaves out the 10-byte header. A footer is not stepped over.
  if (n > 10 && std::memcmp(p, "ID3", 3) == 0) {
    const uint32_t size = ((p[6] & 0x7Fu) << 21) | ((p[7] & 0x7Fu) << 14) |
                          ((p[8] & 0x7Fu) << 7) | (p[9] & 0x7Fu);
    const uint32_t tag = size + 10;
    // A tag longer than the data is damaged or cut off: frame synchronisation finds whatever
    // audio there is, so nothing is skipped rather than everything.
    if (tag <= n) {
      tags->id3v2 = tag;
      p += tag;
      n -= tag;
    }
  }
  // The tags at the end, peeled off from the last one while one is found; every step removes
  // at least 32 bytes.
  for (;;) {
    uint32_t size = id3v1At(p, n);
    if (size != 0) {
      tags->id3v1 += size;
    } else if ((size = apeAt(p, n)) != 0) {
      tags->ape += size;
    } else if ((size = lyrics3At(p, n)) != 0) {
      tags->lyrics3 += size;
    } else {
      break;
    }
    n -= size;
  }
}

void skipTags(const uint8_t** data, uint32_t* length) {
  StreamTags tags;
  measureTags(*data, *length, &tags);
  *data += tags.id3v2;
  *length -= tags.id3v2 + tags.id3v1 + tags.ape + tags.lyrics3;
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

  // The first frame goes to a local buffer so that the sample buffer can be sized from it.
  int16_t first[kLargestFrameSamples];
  int32_t n = 0;
  for (;;) {
    n = decode(first);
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
