// SPDX-License-Identifier: MIT OR Apache-2.0
// Decodes a whole file through quenbar_mp3_decode on N threads into bare 16-bit samples: the
// program that scripts/bench-threads times when the command line has no --threads.
// Usage: thread_scaling IN OUT THREADS
//
// `thread_scaling --in-process IN [ROUNDS]` measures inside one process instead: the open of IN
// (its walk over the stream; the first open of the process and the fastest of the others), then
// quenbar_mp3_decode of the whole file into a callback that only sums the samples, at 1, 2, 4
// and 8 threads in rotated rounds (the fastest wall time of each; the open is not timed), and
// the machine's ceiling: eight one-thread decodes on eight threads of the process at once.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "quenbar/mp3.h"

namespace {

int writeOut(void* user, const void* pcm, long count, int channels) {
  const size_t values = static_cast<size_t>(count) * static_cast<size_t>(channels);
  return std::fwrite(pcm, sizeof(int16_t), values, static_cast<std::FILE*>(user)) == values ? 0 : 1;
}

// Sums the samples (so that the decode's output is used) and counts them.
struct Sum {
  uint64_t sum = 0;
  int64_t values = 0;
};

int sumOut(void* user, const void* pcm, long count, int channels) {
  Sum* s = static_cast<Sum*>(user);
  const auto* p = static_cast<const int16_t*>(pcm);
  const long n = count * channels;
  for (long i = 0; i < n; ++i) s->sum += static_cast<uint16_t>(p[i]);
  s->values += n;
  return 0;
}

double seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// One whole decode on `threads` threads of an opened handle; the wall time.
double decodeAll(quenbar_mp3* h, int threads, Sum* sum) {
  if (quenbar_mp3_seek(h, 0) != 0) return -1;
  const double t0 = seconds();
  int64_t n;
  while ((n = quenbar_mp3_decode(h, INT64_MAX, threads, QUENBAR_MP3_S16, sumOut, sum)) != 0) {
    if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n < 0) return -1;
  }
  return seconds() - t0;
}

int inProcess(const char* path, int rounds) {
  int error = 0;
  double firstOpen = 0, bestOpen = 1e9;
  quenbar_mp3* h = nullptr;
  for (int i = 0; i < 6; ++i) {
    if (h != nullptr) quenbar_mp3_close(h);
    const double t0 = seconds();
    h = quenbar_mp3_open_file(path, 0, &error);
    const double t = seconds() - t0;
    if (h == nullptr) {
      std::fprintf(stderr, "%s: %s\n", path, quenbar_strerror(error));
      return 1;
    }
    if (i == 0) firstOpen = t;
    else bestOpen = std::min(bestOpen, t);
  }
  const int counts[] = {1, 2, 4, 8};
  double best[4] = {1e9, 1e9, 1e9, 1e9};
  Sum reference;
  if (decodeAll(h, 1, &reference) < 0) return 1;
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 4; ++k) {
      const int i = (r + k) % 4;
      Sum s;
      const double t = decodeAll(h, counts[i], &s);
      if (t < 0 || s.sum != reference.sum || s.values != reference.values) {
        std::fprintf(stderr, "the decode on %d threads differs from one thread's\n", counts[i]);
        return 1;
      }
      best[i] = std::min(best[i], t);
    }
  }
  // The ceiling: eight handles, each decoded on one thread, all at once.
  double ceiling = 1e9;
  for (int r = 0; r < rounds; ++r) {
    std::vector<quenbar_mp3*> handles;
    for (int i = 0; i < 8; ++i) handles.push_back(quenbar_mp3_open_file(path, 0, &error));
    std::vector<std::thread> workers;
    std::vector<Sum> sums(8);
    const double t0 = seconds();
    for (int i = 0; i < 8; ++i) workers.emplace_back([&, i] { decodeAll(handles[i], 1, &sums[i]); });
    for (std::thread& w : workers) w.join();
    ceiling = std::min(ceiling, seconds() - t0);
    for (quenbar_mp3* x : handles) quenbar_mp3_close(x);
  }
  quenbar_mp3_close(h);
  std::printf("open (the walk): first %.2f ms, fastest of 5 more %.2f ms\n", firstOpen * 1e3, bestOpen * 1e3);
  std::printf("| threads | wall s | speed-up |\n|---|---|---|\n");
  for (int i = 0; i < 4; ++i) {
    std::printf("| %d | %.3f | %.2f |\n", counts[i], best[i], best[0] / best[i]);
  }
  std::printf("| 8 x 1 at once (ceiling) | %.3f | %.2f |\n", ceiling, 8 * best[0] / ceiling);
  std::printf("fastest of %d rotated rounds, in one process; outputs identical at every count\n", rounds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--in-process") == 0) {
    return inProcess(argv[2], argc == 4 ? std::max(1, std::atoi(argv[3])) : 5);
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: thread_scaling IN OUT THREADS | --in-process IN [ROUNDS]\n");
    return 2;
  }
  int error = 0;
  quenbar_mp3* h = quenbar_mp3_open_file(argv[1], 0, &error);
  if (h == nullptr) {
    std::fprintf(stderr, "%s: %s\n", argv[1], quenbar_strerror(error));
    return 1;
  }
  std::FILE* out = std::fopen(argv[2], "wb");
  if (out == nullptr) return 1;
  int64_t total = 0;
  int64_t n;
  while ((n = quenbar_mp3_decode(h, INT64_MAX, std::atoi(argv[3]), QUENBAR_MP3_S16, writeOut, out)) != 0) {
    if (n == QUENBAR_MP3_FORMAT_CHANGED) continue;
    if (n < 0) {
      std::fprintf(stderr, "%s: %s\n", argv[1], quenbar_strerror(static_cast<int>(n)));
      return 1;
    }
    total += n;
  }
  quenbar_mp3_close(h);
  if (std::fclose(out) != 0) return 1;
  std::printf("samples=%lld\n", static_cast<long long>(total));
  return 0;
}
