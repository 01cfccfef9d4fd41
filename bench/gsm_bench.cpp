// Converts the same 10 minutes of 8 kHz speech with Wave2GSM610 and with sox, in one run, and
// prints both times and their ratio (ours / sox).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "gsmwav/QuenbarGsmWav.h"
#include "platform/text.h"

extern char** environ;

namespace {

std::string gDir;

std::string inputPath() { return gDir + "/ten-minutes.raw"; }

void makeInput() {
  std::ifstream speech(std::string(QUENBAR_SOURCE_DIR) + "/samples/speech-8k.raw", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(speech)), {});
  if (bytes.empty()) {
    std::fprintf(stderr, "samples/speech-8k.raw is missing\n");
    std::exit(1);
  }
  std::ofstream out(inputPath(), std::ios::binary);
  const size_t total = 8000 * 2 * 600;
  for (size_t written = 0; written < total;) {
    size_t n = std::min(bytes.size() & ~size_t(1), total - written);
    out.write(bytes.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

void BM_Wave2GSM610(benchmark::State& state) {
  std::u16string in, out;
  platform::narrowToWide(inputPath().c_str(), in);
  platform::narrowToWide((gDir + "/ours.wav").c_str(), out);
  for (auto _ : state) {
    if (Wave2GSM610(in.c_str(), out.c_str()) != QUENBAR_GSM_OK) state.SkipWithError("failed");
  }
}

void BM_Sox(benchmark::State& state) {
  std::string out = gDir + "/sox.wav";
  std::vector<std::string> args = {"sox", "-t", "raw", "-r", "8000", "-e", "signed", "-b", "16",
                                   "-c", "1", inputPath(), "-e", "gsm-full-rate", out};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, "sox", nullptr, nullptr, argv.data(), environ) != 0 ||
        waitpid(pid, &status, 0) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("sox failed");
    }
  }
}

BENCHMARK(BM_Wave2GSM610)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_Sox)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Keeps the real time per iteration of each run to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) times[r.benchmark_name()] = r.GetAdjustedRealTime();
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  char pattern[] = "/tmp/quenbar-gsm-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return 1;
  gDir = pattern;
  makeInput();
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double ours = 0, sox = 0;
  for (const auto& [name, t] : reporter.times) {
    if (name.rfind("BM_Wave2GSM610", 0) == 0) ours = t;
    if (name.rfind("BM_Sox", 0) == 0) sox = t;
  }
  std::printf("\n10 minutes of 8 kHz speech: Wave2GSM610 %.1f ms, sox %.1f ms, ratio ours/sox %.3f\n",
              ours, sox, sox > 0 ? ours / sox : 0.0);
  std::remove((gDir + "/ours.wav").c_str());
  std::remove((gDir + "/sox.wav").c_str());
  std::remove(inputPath().c_str());
  rmdir(gDir.c_str());
  benchmark::Shutdown();
  return 0;
}
