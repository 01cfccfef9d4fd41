// SPDX-License-Identifier: MIT OR Apache-2.0
// Decodes a whole file through quenbar_mp3_decode on N threads into bare 16-bit samples: the
// program that scripts/bench-threads times when the command line has no --threads.
// Usage: thread_scaling IN OUT THREADS
#include <cstdio>
#include <cstdlib>

#include "quenbar/mp3.h"

namespace {

int writeOut(void* user, const void* pcm, long count, int channels) {
  const size_t values = static_cast<size_t>(count) * static_cast<size_t>(channels);
  return std::fwrite(pcm, sizeof(int16_t), values, static_cast<std::FILE*>(user)) == values ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: thread_scaling IN OUT THREADS\n");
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
