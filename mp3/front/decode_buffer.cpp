// Whole streams into one sample buffer, and the tags around them.
#include <cstdlib>
#include <cstring>

#include "mp3/front/front.h"

namespace mp3 {

namespace {

constexpr int32_t kLargestFrameSamples = 2304;  // 1152 samples per channel, 2 channels

}  // namespace

void skipTags(const uint8_t** data, uint32_t* length) {
  const uint8_t* p = *data;
  uint32_t n = *length;
  // ID3v2 (id3.org, ID3v2.4 structure 3.1): "ID3", version, flags, then a 28-bit size in four
  // bytes of 7 bits that leaves out the 10-byte header. A footer is not stepped over.
  if (n > 10 && std::memcmp(p, "ID3", 3) == 0) {
    const uint32_t size = ((p[6] & 0x7Fu) << 21) | ((p[7] & 0x7Fu) << 14) |
                          ((p[8] & 0x7Fu) << 7) | (p[9] & 0x7Fu);
    const uint32_t tag = size + 10;
    // A tag longer than the data is damaged or cut off: frame synchronisation finds whatever
    // audio there is, so nothing is skipped rather than everything.
    if (tag <= n) {
      p += tag;
      n -= tag;
    }
  }
  // ID3v1: the last 128 bytes, "TAG" first; the extended 227-byte "TAG+" block precedes it.
  if (n > 128 && std::memcmp(p + n - 128, "TAG", 3) == 0) {
    n -= 128;
    if (n > 227 && std::memcmp(p + n - 227, "TAG+", 4) == 0) n -= 227;
  }
  *data = p;
  *length = n;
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

  // The first frame goes to a local buffer so that the sample buffer can be sized from it.
  int16_t first[kLargestFrameSamples];
  int32_t n = 0;
  for (;;) {
    n = decodeFrame(state, position, remaining, first, &info);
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
    const int32_t got = decodeFrame(state, position, remaining, out, &info);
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
