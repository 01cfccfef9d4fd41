// SPDX-License-Identifier: MIT OR Apache-2.0
// libquenbar's reads against the decoder's frame loop, and a handle's memory on an hour of audio.
// Columns: the frame loop's time, the API's reads (without the open) from memory and from the
// file, their ratios to the loop, and the opens' time (the walk over the whole stream).
//
// Time: the benchmark streams (scripts/make-bench-inputs, 3 minutes each) decoded to 16-bit PCM
// by decodeFrame frame by frame from the whole stream in memory (the decoder's own loop, as the
// file decoder runs it) and by quenbar_mp3_read_s16 in reads of 4096 samples, from memory and
// from the file; runs alternate, the figure of each is its fastest run in thread CPU time, and
// the ratio is API / frame loop.
//
// Memory: a 60-minute stream (six copies of the 10-minute test stream one after the other) opened
// as a file and read to its end; the heap the handle holds after the open (window, state, frame
// buffer, the index of 8 bytes per frame) and at most while reading, from mallinfo2.
//
// Instructions: `api_bench --one STREAM loop|memory|file` decodes one benchmark stream once, one
// way, for callgrind (scripts/bench-api counts the instructions inside frameLoop and apiReads,
// which are repeatable where times on a shared machine are not).
//
//   api_bench [RUNS]
//   api_bench --one STREAM WAY
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "mp3/frame/decoder.h"
#include "quenbar/mp3.h"

namespace {

std::vector<uint8_t> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

double cpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

__attribute__((noinline)) int64_t frameLoop(const uint8_t* data, int32_t length, uint32_t* check) {
  static int16_t pcm[2 * 1152];
  auto state = std::make_unique<mp3::DecoderState>();
  std::memset(state.get(), 0, sizeof(*state));
  int64_t samples = 0;
  int32_t pos = 0;
  while (pos < length) {
    mp3::FrameInfo info{};
    const int32_t n = mp3::decodeFrame(state.get(), data + pos, length - pos, pcm, &info);
    if (info.bytesConsumed == 0) break;
    pos += info.bytesConsumed;
    if (n > 0) {
      samples += n;
      *check += static_cast<uint16_t>(pcm[n * info.channels - 1]);
    }
  }
  return samples;
}

__attribute__((noinline)) int64_t apiReads(quenbar_mp3* h, uint32_t* check) {
  static int16_t pcm[2 * 4096];
  int64_t samples = 0;
  long n;
  while ((n = quenbar_mp3_read_s16(h, pcm, 4096)) > 0) {
    samples += n;
    *check += static_cast<uint16_t>(pcm[0]);
  }
  return samples;
}

// One decode of one stream, one way (--one); prints the samples per channel.
int decodeOnce(const std::string& path, const std::string& way) {
  uint32_t check = 0;
  int64_t samples = 0;
  if (way == "loop") {
    const std::vector<uint8_t> bytes = readFile(path);
    samples = frameLoop(bytes.data(), static_cast<int32_t>(bytes.size()), &check);
  } else if (way == "memory" || way == "file") {
    const std::vector<uint8_t> bytes = readFile(path);
    int error = 0;
    quenbar_mp3* h = way == "memory" ? quenbar_mp3_open_memory(bytes.data(), bytes.size(), QUENBAR_MP3_NO_GAPLESS, &error)
                                     : quenbar_mp3_open_file(path.c_str(), QUENBAR_MP3_NO_GAPLESS, &error);
    if (h == nullptr) {
      std::printf("%s: %s\n", path.c_str(), quenbar_strerror(error));
      return 1;
    }
    samples = apiReads(h, &check);
    quenbar_mp3_close(h);
  } else {
    std::printf("unknown way %s (loop, memory or file)\n", way.c_str());
    return 2;
  }
  std::printf("samples=%lld check=%u\n", static_cast<long long>(samples), check);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(QUENBAR_BINARY_DIR) + "/bench-inputs";
  const std::string make = std::string(QUENBAR_SOURCE_DIR) + "/scripts/make-bench-inputs " + dir;
  if (std::system(make.c_str()) != 0) return 1;
  if (argc == 4 && std::string(argv[1]) == "--one") return decodeOnce(dir + "/" + argv[2], argv[3]);
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const char* inputs[] = {"l3-m1-128-stereo.mp3", "l3-m1-320-joint.mp3", "l3-m2-64-joint.mp3",
                          "l2-m1-192-joint.mp2"};
  std::printf("%-22s %9s %9s %9s %7s %7s %9s %9s\n", "stream", "loop s", "memory s", "file s",
              "memory", "file", "open mem", "open file");
  uint32_t check = 0;
  for (const char* name : inputs) {
    const std::string path = dir + "/" + name;
    const std::vector<uint8_t> bytes = readFile(path);
    double best[3] = {1e9, 1e9, 1e9};
    double bestOpen[3] = {1e9, 1e9, 1e9};
    int64_t samples[3] = {};
    for (int run = 0; run < runs; ++run) {
      for (int k = 0; k < 3; ++k) {
        const int which = (k + run) % 3;
        const double t0 = cpuSeconds();
        int error = 0;
        if (which == 0) {
          samples[0] = frameLoop(bytes.data(), static_cast<int32_t>(bytes.size()), &check);
        } else {
          quenbar_mp3* h = which == 1 ? quenbar_mp3_open_memory(bytes.data(), bytes.size(),
                                                                QUENBAR_MP3_NO_GAPLESS, &error)
                                      : quenbar_mp3_open_file(path.c_str(), QUENBAR_MP3_NO_GAPLESS, &error);
          if (h == nullptr) {
            std::printf("%s: %s\n", name, quenbar_strerror(error));
            return 1;
          }
          const double opened = cpuSeconds() - t0;
          if (opened < bestOpen[which]) bestOpen[which] = opened;
          samples[which] = apiReads(h, &check);
          quenbar_mp3_close(h);
        }
        const double t = cpuSeconds() - t0;
        if (t < best[which]) best[which] = t;  // the API's with its open
      }
    }
    if (samples[1] != samples[0] || samples[2] != samples[0]) {
      std::printf("%s: the API gave %lld and %lld samples, the loop %lld\n", name,
                  static_cast<long long>(samples[1]), static_cast<long long>(samples[2]),
                  static_cast<long long>(samples[0]));
      return 1;
    }
    // The reads alone: the best whole run less the best open.
    const double memoryReads = best[1] - bestOpen[1];
    const double fileReads = best[2] - bestOpen[2];
    std::printf("%-22s %9.4f %9.4f %9.4f %7.3f %7.3f %9.4f %9.4f\n", name, best[0], memoryReads,
                fileReads, memoryReads / best[0], fileReads / best[0], bestOpen[1], bestOpen[2]);
  }

  // An hour of audio.
  const std::string ten = std::string(QUENBAR_BINARY_DIR) + "/long/ten-minutes-128k.mp3";
  const std::vector<uint8_t> piece = readFile(ten);
  if (piece.empty()) {
    std::printf("no %s: memory not measured (the normal build makes it)\n", ten.c_str());
    return 0;
  }
  const std::string hour = std::string(QUENBAR_BINARY_DIR) + "/long/sixty-minutes-128k.mp3";
  {
    std::ofstream out(hour, std::ios::binary);
    for (int i = 0; i < 6; ++i) out.write(reinterpret_cast<const char*>(piece.data()), piece.size());
  }
  const size_t before = mallinfo2().uordblks;
  const double t0 = cpuSeconds();
  int error = 0;
  // Without gapless trimming: the copies' tags each describe ten minutes.
  quenbar_mp3* h = quenbar_mp3_open_file(hour.c_str(), QUENBAR_MP3_NO_GAPLESS, &error);
  const double openSeconds = cpuSeconds() - t0;
  if (h == nullptr) return 1;
  const size_t afterOpen = mallinfo2().uordblks - before;
  size_t peak = afterOpen;
  static int16_t pcm[2 * 4096];
  long n;
  int64_t samples = 0;
  while ((n = quenbar_mp3_read_s16(h, pcm, 4096)) > 0) {
    samples += n;
    const size_t now = mallinfo2().uordblks - before;
    if (now > peak) peak = now;
  }
  quenbar_mp3_info info;
  quenbar_mp3_get_info(h, &info);
  quenbar_mp3_close(h);
  const int64_t frames = samples / 1152;
  std::printf("60 minutes (%lld samples per channel, about %lld frames): open %.1f ms (the walk "
              "that finds the length and builds the index); heap held by the handle %zu bytes "
              "after the open, %zu at most while reading (%zu + 8 per frame = %zu)\n",
              static_cast<long long>(samples), static_cast<long long>(frames), 1000 * openSeconds,
              afterOpen, peak, peak - static_cast<size_t>(8 * frames), static_cast<size_t>(8 * frames));
  std::remove(hour.c_str());
  return check == 0xFFFFFFFF ? 2 : 0;
}
