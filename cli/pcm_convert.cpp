// SPDX-License-Identifier: MIT OR Apache-2.0
#include "cli/pcm_convert.h"

#include <algorithm>
#include <cmath>

#include "cli/libraries.h"

namespace cli {
namespace {

// libsoxr's calls once a resampler exists (its creation loaded them).
const SoxrCalls& loadedSoxr() {
  std::string unused;
  return *soxr(unused);
}

constexpr long kChunkFrames = 4096;
// The most frames of resampled output held at once, beyond a chunk's worth.
constexpr double kMostOutputFrames = 16 * kChunkFrames;

// Reads the next chunk of input into conversion.mixed (downmixed as asked). Returns the frames,
// 0 at the end, -1 on an error.
long readMixed(PcmConversion& c) {
  const int channels = c.input->channels;
  const long got = readAudio(*c.input, c.read.data(), kChunkFrames);
  if (got < 0) {
    c.error = c.input->error;
    return -1;
  }
  if (c.outputChannels == channels) {
    std::copy(c.read.begin(), c.read.begin() + got * channels, c.mixed.begin());
  } else {
    for (long i = 0; i < got; ++i) {
      double sum = 0;
      for (int ch = 0; ch < channels; ++ch) sum += c.read[i * channels + ch];
      c.mixed[i] = static_cast<float>(sum / channels);
    }
  }
  return got;
}

// Refills conversion.output. False at the end or on an error (conversion.error set).
bool refill(PcmConversion& c) {
  c.outputPos = 0;
  c.outputCount = 0;
  while (c.outputCount == 0) {
    if (c.drained) return false;
    if (c.mixedPos == c.mixedCount && !c.inputEnded) {
      const long got = readMixed(c);
      if (got < 0) return false;
      c.mixedPos = 0;
      c.mixedCount = static_cast<size_t>(got);
      if (got == 0) c.inputEnded = true;
    }
    const size_t pending = c.mixedCount - c.mixedPos;
    const float* from = c.mixed.data() + c.mixedPos * c.outputChannels;
    if (c.resampler == nullptr) {
      if (c.inputEnded) {
        c.drained = true;
        return false;
      }
      std::copy(from, from + pending * c.outputChannels, c.output.begin());
      c.mixedPos = c.mixedCount;
      c.outputCount = pending;
      continue;
    }
    const size_t capacity = c.output.size() / c.outputChannels;
    size_t used = 0;
    size_t made = 0;
    // A null input tells the resampler that the input has ended: it gives what it holds back.
    const soxr_error_t e = loadedSoxr().process(c.resampler, c.inputEnded ? nullptr : from, pending,
                                        &used, c.output.data(), capacity, &made);
    if (e != nullptr) {
      c.error = std::string("resampling failed: ") + e;
      return false;
    }
    if (!c.inputEnded) c.mixedPos += used;
    if (c.inputEnded && made == 0) c.drained = true;
    c.outputCount = made;
  }
  return true;
}

// The resampler for c.inputRate -> c.outputRate (its rates and room are set).
bool createResampler(PcmConversion& c, std::string& error) {
  // Room for a chunk's output at this ratio and more; what does not fit waits for the next call.
  // A header may claim a rate of 1 Hz, whose chunk resamples to 44100 times as many frames (0.7
  // GB a channel at 44100 Hz): the room stops at kMostOutputFrames, and the resampler then takes
  // a chunk over several calls.
  const double ratio = static_cast<double>(c.outputRate) / c.inputRate;
  const size_t room =
      static_cast<size_t>(std::min(std::ceil(kChunkFrames * ratio), kMostOutputFrames)) + kChunkFrames;
  c.output.resize(room * c.outputChannels);
  const SoxrCalls* sr = soxr(error);
  if (sr == nullptr) return false;
  const soxr_io_spec_t io = sr->ioSpec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t quality = sr->qualitySpec(SOXR_HQ, SOXR_LINEAR_PHASE);
  const soxr_runtime_spec_t runtime = sr->runtimeSpec(1);
  soxr_error_t e = nullptr;
  c.resampler = sr->create(c.inputRate, c.outputRate,
                            static_cast<unsigned>(c.outputChannels), &e, &io, &quality, &runtime);
  if (c.resampler == nullptr || e != nullptr) {
    error = std::string("cannot resample from ") + std::to_string(c.inputRate) + " Hz to " +
            std::to_string(c.outputRate) + " Hz: " + (e != nullptr ? e : "no resampler");
    if (c.resampler != nullptr) sr->destroy(c.resampler);
    c.resampler = nullptr;
    return false;
  }
  return true;
}

int64_t gcd(int64_t a, int64_t b) {
  while (b != 0) {
    const int64_t t = a % b;
    a = b;
    b = t;
  }
  return a;
}

}  // namespace

bool startConversion(PcmConversion& c, AudioInput& input, int rate, bool mono,
                     std::string& error) {
  c = PcmConversion();
  c.input = &input;
  c.inputRate = input.sampleRate;
  c.outputRate = rate > 0 ? rate : input.sampleRate;
  c.outputChannels = mono ? 1 : input.channels;
  c.read.resize(static_cast<size_t>(kChunkFrames) * input.channels);
  c.mixed.resize(static_cast<size_t>(kChunkFrames) * c.outputChannels);
  if (c.outputRate == input.sampleRate) {
    c.output.resize(c.mixed.size());
    return true;
  }
  return createResampler(c, error);
}

int16_t pcm16FromFloat(float value, uint64_t& clipped) {
  const float scaled = value * 32768.0f;
  if (scaled >= 32767.0f) {
    if (scaled >= 32767.5f) ++clipped;
    return 32767;
  }
  if (scaled <= -32768.0f) {
    if (scaled < -32768.5f) ++clipped;
    return -32768;
  }
  return static_cast<int16_t>(std::lrint(scaled));
}

namespace {

// Hands out up to `frames` converted frames through `take(from, samples, at)`, which stores
// `samples` values from `from` at output value `at`.
template <typename Take>
long readConvertedWith(PcmConversion& c, long frames, Take take) {
  long done = 0;
  while (done < frames) {
    if (c.outputPos == c.outputCount && !refill(c)) {
      if (!c.error.empty()) return -1;
      break;
    }
    size_t n = c.outputCount - c.outputPos;
    if (n > static_cast<size_t>(frames - done)) n = static_cast<size_t>(frames - done);
    const float* from = c.output.data() + c.outputPos * c.outputChannels;
    take(from, n * c.outputChannels, static_cast<size_t>(done) * c.outputChannels);
    c.outputPos += n;
    done += static_cast<long>(n);
  }
  return done;
}

}  // namespace

long readConverted(PcmConversion& c, int16_t* pcm, long frames) {
  return readConvertedWith(c, frames, [&](const float* from, size_t count, size_t at) {
    for (size_t i = 0; i < count; ++i) pcm[at + i] = pcm16FromFloat(from[i], c.clipped);
  });
}

long readConvertedFloat(PcmConversion& c, float* samples, long frames) {
  return readConvertedWith(c, frames, [&](const float* from, size_t count, size_t at) {
    std::copy(from, from + count, samples + at);
  });
}

int64_t seekConversion(PcmConversion& c, int64_t frame) {
  if (c.input->seek == nullptr || frame <= 0) return 0;
  int64_t inputFrame = frame;  // where the output frame is on the input's grid
  int64_t outputFrame = frame;
  if (c.resampler != nullptr) {
    // The history the resampler needs before an output frame: its filter is far shorter than
    // this (20-bit precision: some hundreds of input frames, more when the rate goes down), and
    // decoding it costs a fraction of a second at most.
    const int64_t in = c.inputRate;
    const int64_t out = c.outputRate;
    const int64_t history = 8192 + 8192 * in / out;
    const int64_t g = gcd(in, out);
    const int64_t wanted = static_cast<int64_t>(static_cast<long double>(frame) * in / out) - history;
    if (wanted <= 0) return 0;
    const int64_t step = in / g;  // input frames between the points where both grids meet
    inputFrame = wanted / step * step;
    outputFrame = wanted / step * (out / g);
    if (inputFrame <= 0) return 0;
  }
  const int64_t wantedInput = inputFrame;
  if (!c.input->seek(*c.input, inputFrame)) {
    c.error = c.input->error;
    return -1;
  }
  if (inputFrame < wantedInput) {
    // The input ends before the frame asked for: the output is at the end's place on its grid
    // (a start there or past it gives nothing, and the caller can say so).
    outputFrame = static_cast<int64_t>(static_cast<long double>(inputFrame) * c.outputRate /
                                       c.inputRate);
  }
  c.mixedPos = c.mixedCount = 0;
  c.outputPos = c.outputCount = 0;
  c.inputEnded = false;
  c.drained = false;
  if (c.resampler != nullptr) {
    loadedSoxr().destroy(c.resampler);
    c.resampler = nullptr;
    if (!createResampler(c, c.error)) return -1;
  }
  return outputFrame;
}

void endConversion(PcmConversion& c) {
  if (c.resampler != nullptr) loadedSoxr().destroy(c.resampler);
  c.resampler = nullptr;
}

}  // namespace cli
