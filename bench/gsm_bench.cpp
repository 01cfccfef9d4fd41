// SPDX-License-Identifier: MIT OR Apache-2.0
// Converts the same 10 minutes of 8 kHz speech with Wave2GSM610 and with sox, in one run, and
// prints both times and their ratio (ours / sox).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "gsmwav/QuenbarGsmWav.h"
#include "platform/text.h"

// Passed to posix_spawnp so that sox runs with this process's environment.
extern char** environ;

namespace {

// The scratch directory that main makes before any benchmark runs; every path below is built under
// it.
std::string gDir;
// Best times in seconds, handed from the benchmark to main's summary line; they stay 0 if the
// benchmark never runs.
double gOurs = 0, gSox = 0;

std::string inputPath() { return gDir + "/ten-minutes.raw"; }

void makeInput() {
  std::ifstream speech(std::string(QUENBAR_SOURCE_DIR) + "/samples/speech-8k.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(speech)), {});
  if (bytes.empty()) {
    std::fprintf(stderr, "samples/speech-8k.raw is missing\n");
    std::exit(1);
  }
  std::ofstream out(inputPath(), std::ios::binary);
  // Ten minutes of 16-bit mono at 8 kHz: 8000 × 2 × 600 = 9,600,000 bytes.
  const size_t total = 8000 * 2 * 600;
  for (size_t written = 0; written < total;) {
    // Each copy is cut to an even length so that it ends on a whole sample (a 3001-byte sample is
    // written 3000 bytes at a time), and the last copy is cut to what remains.
    size_t n = std::min(bytes.size() & ~size_t(1), total - written);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int runSox(std::vector<char*>& argv) {
  pid_t pid;
  int status = 0;
  // Returns sox's exit status, or -1 when it cannot be started, waited for, or did not exit
  // normally (as when a signal ends it).
  if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0 ||
      waitpid(pid, &status, 0) < 0 || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// Each iteration converts the input once with each converter, alternating, so that both see
// the same machine load; the fastest run of each is reported (the least disturbed).
void BM_Wave2GSM610VersusSox(benchmark::State& state) {
  std::u16string in, out;
  platform::narrowToWide(inputPath().c_str(), in);
  platform::narrowToWide((gDir + "/ours.wav").c_str(), out);
  std::vector<std::string> args = {"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16",
                                   "-c", "1", inputPath(), "-e", "gsm-full-rate", gDir + "/sox.wav"};
  std::vector<char*> argv;
  // The pointers point into args, which outlives argv; the list must end with a null pointer for
  // posix_spawnp.
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  double bestOurs = 1e9, bestSox = 1e9;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    if (Wave2GSM610(in.c_str(), out.c_str()) != QUENBAR_GSM_OK) state.SkipWithError("Wave2GSM610 failed");
    auto t1 = std::chrono::steady_clock::now();
    if (runSox(argv) != 0) state.SkipWithError("sox failed");
    auto t2 = std::chrono::steady_clock::now();
    bestOurs = std::min(bestOurs, seconds(t0, t1));
    bestSox = std::min(bestSox, seconds(t1, t2));
  }
  state.counters["ours_ms"] = bestOurs * 1e3;
  state.counters["sox_ms"] = bestSox * 1e3;
  state.counters["ratio"] = bestOurs / bestSox;
  gOurs = bestOurs;
  gSox = bestSox;
}

// Wall time is used because sox's work is done in a child process and does not count in this
// process's CPU time.
BENCHMARK(BM_Wave2GSM610VersusSox)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
  // mkdtemp writes the directory's name over the Xs, so the pattern must be a writable array.
  char pattern[] = "/tmp/quenbar-gsm-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gDir = pattern;
  makeInput();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\n10 minutes of 8 kHz speech (best of 10 alternating runs): Wave2GSM610 %.1f ms, "
              "sox %.1f ms, ratio ours/sox %.3f\n",
              gOurs * 1e3, gSox * 1e3, gSox > 0 ? gOurs / gSox : 0.0);
  std::remove((gDir + "/ours.wav").c_str());
  std::remove((gDir + "/sox.wav").c_str());
  std::remove(inputPath().c_str());
  // rmdir succeeds only once the three files are gone.
  rmdir(gDir.c_str());
  benchmark::Shutdown();
  return 0;
}
