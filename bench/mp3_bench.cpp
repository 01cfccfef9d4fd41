// SPDX-License-Identifier: MIT OR Apache-2.0
// Decodes the same MPEG audio streams with our decoder and with libmpg123, in one process and
// one run, and prints per stream the time of each and the ratio (ours / libmpg123).
//
// The streams (3 minutes each, made once by scripts/make-bench-inputs into the build tree):
// MPEG-1 Layer III 128 kbit/s stereo and joint stereo, 320 kbit/s joint stereo and lame -V 2,
// MPEG-2 Layer III 64 kbit/s, MPEG-2.5 Layer III 8 kHz 16 kbit/s mono, MPEG-1 Layer II
// 192 kbit/s. Both decoders go frame by frame from the stream in memory to 16-bit
// PCM in memory: ours through decodeFrame into one frame's buffer, libmpg123 through its feed
// interface and mpg123_decode_frame (its own frame buffer, no copy) with the decoder it picks
// for this CPU. The runs alternate between the two (and which goes first), so that both see the
// same machine load; the figure of each is its fastest run, in thread CPU time.
//
// `mp3_bench --ours-only FILE [RUNS]` decodes FILE with our decoder only (once, or RUNS times)
// and prints its duration and the fastest run (scripts/bench-decoder counts its instructions with
// callgrind); `mp3_bench --mpg123-only FILE` decodes it once with libmpg123.
#include <benchmark/benchmark.h>
#include <mpg123.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "mp3/simd.h"

extern char** environ;

namespace {

struct Input {
  const char* file;
  const char* label;
};

const Input kInputs[] = {
    {"l3-m1-128-stereo.mp3", "MPEG-1 Layer III 128 kbit/s stereo"},
    {"l3-m1-128-joint.mp3", "MPEG-1 Layer III 128 kbit/s joint stereo"},
    {"l3-m1-320-joint.mp3", "MPEG-1 Layer III 320 kbit/s joint stereo"},
    {"l3-m1-v2-vbr.mp3", "MPEG-1 Layer III -V 2 VBR joint stereo"},
    {"l3-m2-64-joint.mp3", "MPEG-2 Layer III 64 kbit/s joint stereo"},
    {"l3-m25-16-mono.mp3", "MPEG-2.5 Layer III 8 kHz 16 kbit/s mono"},
    {"l2-m1-192-joint.mp2", "MPEG-1 Layer II 192 kbit/s joint stereo"},
};
constexpr int kInputCount = sizeof(kInputs) / sizeof(kInputs[0]);

struct Result {
  double ours = 0;     // best thread CPU seconds
  double mpg123 = 0;
  double audio = 0;    // seconds of audio
  int64_t oursSamples = 0;
  int64_t mpg123Samples = 0;
};

std::string gDir;
std::vector<uint8_t> gData[kInputCount];
Result gResults[kInputCount];
std::string gMpg123Decoder;

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

struct Decoded {
  int64_t samples = 0;  // per channel
  int rate = 0;
  int channels = 0;
  uint32_t check = 0;   // keeps the output alive
};

// The whole stream with our decoder, frame by frame, as a front end would.
__attribute__((noinline)) Decoded decodeWithOurs(const uint8_t* data, int32_t length) {
  static int16_t pcm[2 * 1152];
  auto state = std::make_unique<mp3::DecoderState>();
  std::memset(state.get(), 0, sizeof(*state));
  Decoded out;
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    int32_t n = mp3::decodeFrame(state.get(), data + pos, length - pos, pcm, &info);
    if (info.bytesConsumed == 0) break;
    pos += info.bytesConsumed;
    if (n > 0) {
      out.samples += n;
      out.rate = info.sampleRate;
      out.channels = info.channels;
      out.check += static_cast<uint16_t>(pcm[n * info.channels - 1]);
    }
  }
  return out;
}

// The whole stream with libmpg123 at its best for this CPU: the decoder it chooses itself,
// native rate and channels, 16-bit output, no gapless trimming.
__attribute__((noinline)) Decoded decodeWithMpg123(const uint8_t* data, size_t length) {
  Decoded out;
  int rc = MPG123_OK;
  mpg123_handle* mh = mpg123_new(nullptr, &rc);
  if (mh == nullptr) return out;
  mpg123_param(mh, MPG123_REMOVE_FLAGS, MPG123_GAPLESS | MPG123_AUTO_RESAMPLE, 0.0);
  mpg123_param(mh, MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  mpg123_format_none(mh);
  const long* rates = nullptr;
  size_t rateCount = 0;
  mpg123_rates(&rates, &rateCount);
  for (size_t i = 0; i < rateCount; ++i) {
    mpg123_format(mh, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
  }
  if (mpg123_open_feed(mh) != MPG123_OK || mpg123_feed(mh, data, length) != MPG123_OK) {
    mpg123_delete(mh);
    return out;
  }
  int channels = 2;
  for (;;) {
    off_t num = 0;
    unsigned char* audio = nullptr;
    size_t bytes = 0;
    rc = mpg123_decode_frame(mh, &num, &audio, &bytes);
    if (rc == MPG123_NEW_FORMAT) {
      long rate = 0;
      int encoding = 0;
      mpg123_getformat(mh, &rate, &channels, &encoding);
      out.rate = static_cast<int>(rate);
      out.channels = channels;
      continue;
    }
    if (rc != MPG123_OK) break;  // MPG123_NEED_MORE: the stream is used up
    if (bytes > 0) {
      out.samples += static_cast<int64_t>(bytes / 2 / static_cast<size_t>(channels));
      out.check += static_cast<uint16_t>(reinterpret_cast<int16_t*>(audio)[bytes / 2 - 1]);
    }
  }
  gMpg123Decoder = mpg123_current_decoder(mh);
  mpg123_delete(mh);
  return out;
}

void BM_Decode(benchmark::State& state) {
  const int index = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& data = gData[index];
  Result& r = gResults[index];
  r.ours = r.mpg123 = 1e9;
  bool oursFirst = true;
  for (auto _ : state) {
    for (int k = 0; k < 2; ++k) {
      if ((k == 0) == oursFirst) {
        double t0 = cpuSeconds();
        Decoded d = decodeWithOurs(data.data(), static_cast<int32_t>(data.size()));
        double t = cpuSeconds() - t0;
        benchmark::DoNotOptimize(d.check);
        r.ours = std::min(r.ours, t);
        r.oursSamples = d.samples;
        r.audio = d.rate > 0 ? static_cast<double>(d.samples) / d.rate : 0;
      } else {
        double t0 = cpuSeconds();
        Decoded d = decodeWithMpg123(data.data(), data.size());
        double t = cpuSeconds() - t0;
        benchmark::DoNotOptimize(d.check);
        r.mpg123 = std::min(r.mpg123, t);
        r.mpg123Samples = d.samples;
      }
    }
    oursFirst = !oursFirst;
  }
  if (r.oursSamples == 0 || r.mpg123Samples == 0) state.SkipWithError("a decoder decoded nothing");
  state.counters["ours_ms"] = r.ours * 1e3;
  state.counters["mpg123_ms"] = r.mpg123 * 1e3;
  state.counters["ratio"] = r.ours / r.mpg123;
}

int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  pid_t pid;
  int status = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--mpg123-only") == 0) {
    // libmpg123's decode of FILE once (for callgrind: the instructions inside decodeWithMpg123).
    std::vector<uint8_t> data = readFile(argv[2]);
    mpg123_init();
    const Decoded d = decodeWithMpg123(data.data(), data.size());
    std::printf("samples=%lld rate=%d channels=%d decoder=%s\n", static_cast<long long>(d.samples), d.rate,
                d.channels, gMpg123Decoder.c_str());
    return d.samples > 0 ? 0 : 1;
  }
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--ours-only") == 0) {
    std::vector<uint8_t> data = readFile(argv[2]);
    if (data.empty()) {
      std::fprintf(stderr, "cannot read %s\n", argv[2]);
      return 1;
    }
    const int runs = argc == 4 ? std::max(1, std::atoi(argv[3])) : 1;
    double best = 1e9;
    Decoded d;
    for (int i = 0; i < runs; ++i) {
      const double t0 = cpuSeconds();
      d = decodeWithOurs(data.data(), static_cast<int32_t>(data.size()));
      best = std::min(best, cpuSeconds() - t0);
    }
    std::printf("samples=%lld rate=%d channels=%d seconds=%.6f check=%u best_ms=%.2f\n",
                static_cast<long long>(d.samples), d.rate, d.channels,
                d.rate > 0 ? static_cast<double>(d.samples) / d.rate : 0.0, d.check, best * 1e3);
    return d.samples > 0 ? 0 : 1;
  }

  gDir = std::string(QUENBAR_BINARY_DIR) + "/bench-inputs";
  if (run({std::string(QUENBAR_SOURCE_DIR) + "/scripts/make-bench-inputs", gDir}) != 0) {
    std::fprintf(stderr, "scripts/make-bench-inputs failed\n");
    return 1;
  }
  for (int i = 0; i < kInputCount; ++i) {
    gData[i] = readFile(gDir + "/" + kInputs[i].file);
    if (gData[i].empty()) {
      std::fprintf(stderr, "missing %s/%s\n", gDir.c_str(), kInputs[i].file);
      return 1;
    }
  }
  mpg123_init();

  for (int i = 0; i < kInputCount; ++i) {
    benchmark::RegisterBenchmark(kInputs[i].file, BM_Decode)
        ->Arg(i)
        ->Unit(benchmark::kMillisecond)
        ->Iterations(7);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();

  std::printf("\nBest of 7 alternating runs, thread CPU time; our decoder: %s%s; libmpg123 "
              "decoder: %s\n",
              mp3::simd::kName, mp3::simd::wideAvailable() ? " with the AVX synthesis and inverse MDCT" : "",
              gMpg123Decoder.c_str());
  std::printf("%-42s %8s %10s %12s %7s %10s\n", "input", "audio s", "ours ms", "libmpg123 ms",
              "ratio", "ours x rt");
  for (int i = 0; i < kInputCount; ++i) {
    const Result& r = gResults[i];
    if (r.ours <= 0 || r.ours >= 1e9) continue;
    std::printf("%-42s %8.1f %10.1f %12.1f %7.3f %10.0f\n", kInputs[i].label, r.audio,
                r.ours * 1e3, r.mpg123 * 1e3, r.ours / r.mpg123, r.audio / r.ours);
    if (r.oursSamples != r.mpg123Samples) {
      std::printf("  (samples per channel: ours %lld, libmpg123 %lld)\n",
                  static_cast<long long>(r.oursSamples), static_cast<long long>(r.mpg123Samples));
    }
  }
  benchmark::Shutdown();
  return 0;
}
