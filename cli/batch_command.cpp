// SPDX-License-Identifier: MIT OR Apache-2.0
// quenbar convert --out-dir DIR IN...: a collection converted on every processor (cli/batch.h
// holds the rules; this file the workers, the progress line, the report and the summary).
#include <sched.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cli/audio_output.h"
#include "cli/batch.h"
#include "cli/command_line.h"
#include "cli/commands.h"
#include "cli/paths.h"

namespace cli {
namespace {

// The help text that parseArguments and usageError print; it lays out the exit statuses that
// convertBatchCommand returns.
const char kBatchUsage[] =
    "usage: quenbar convert --out-dir DIR [--to FMT[,FMT...]] [--jobs N] [--report FILE.json]\n"
    "                       [--force] [options] IN...\n"
    "\n"
    "Converts many inputs, each as quenbar convert IN OUT converts one. Each IN is a file, a\n"
    "folder (walked recursively, in name order; files taken by their content, the others\n"
    "passed over and counted; links to folders not followed; DIR itself left out), or @LIST\n"
    "(a file of paths, one a line; @- reads them from standard input).\n"
    "\n"
    "Outputs mirror the inputs' paths under DIR with each format's extension: a file found in\n"
    "a folder IN by its path under IN, a file named (or listed) by its path as given, without\n"
    "a leading \"/\" (a path with \"..\" is refused). Two inputs that would give one output\n"
    "name are refused before anything is converted.\n"
    "\n"
    "  --out-dir DIR    where the outputs go (made when missing)\n"
    "  --to FMT,...     the outputs' formats by extension (default wav): wav gsm wav49 ulaw\n"
    "                   alaw sln sln16 ... g722, as quenbar convert --help lists them\n"
    "  --jobs N         files converted at once (default: one a processor)\n"
    "  --force          convert again outputs that exist and are not older than their input\n"
    "                   (these are otherwise skipped: a run interrupted is finished by running\n"
    "                   it again)\n"
    "  --report FILE    a JSON array of one record per input: path, outputs, status (done,\n"
    "                   skipped, not audio, failed), message, samples, rate, cpu_seconds\n"
    "  --rate HZ  --mono  --highpass HZ  --loudness LUFS   as quenbar convert\n"
    "\n"
    "Each output is written to a temporary name and renamed when complete; temporary files\n"
    "that an earlier run killed left behind are removed. An input that fails is reported and\n"
    "the others go on. A progress line is shown on a terminal. Prints a summary line: done,\n"
    "skipped, not audio, failed, hours of audio, wall time, hours of audio a second.\n"
    "Exit status: 0 all done, 1 an input failed, 2 wrong usage (or two inputs for one\n"
    "output), 130 interrupted.\n";

// The CPUs in this process's affinity mask come first, so a run confined to some processors starts
// only that many workers. The count of online processors is the fallback, and 1 is used when both
// fail.
int processors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  const long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<int>(n) : 1;
}

// Whole seconds below a minute, then minutes and seconds, then hours and minutes. For example, 125
// gives "2 min 05 s" and 7384 gives "2 h 03 min"; 59.6 rounds to "60 s".
std::string duration(double seconds) {
  char buf[32];
  if (seconds < 60) {
    std::snprintf(buf, sizeof buf, "%.0f s", seconds);
  } else if (seconds < 3600) {
    std::snprintf(buf, sizeof buf, "%d min %02d s", static_cast<int>(seconds) / 60,
                  static_cast<int>(seconds) % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%d h %02d min", static_cast<int>(seconds) / 3600,
                  static_cast<int>(seconds) % 3600 / 60);
  }
  return buf;
}

// What the workers share: the inputs waiting (a few a worker, so that memory stays bounded by
// the jobs), and the tallies.
struct Run {
  // Guards every field below, and also the progress thread's progressEnd flag.
  std::mutex lock;
  // Signalled when an input is queued or taken, a record is tallied, the walk ends or progress
  // must stop.
  std::condition_variable changed;
  std::deque<BatchItem> waiting;
  // The most inputs that may wait at once; the walker blocks at this size. Set to twice the worker
  // count.
  size_t most = 0;
  bool ended = false;  // no more inputs
  // Number of inputs, counted by checkCollisions's first walk; used only for the progress
  // estimate.
  uint64_t total = 0;
  uint64_t finished = 0, done = 0, skipped = 0, notAudio = 0, failed = 0;
  double audioSeconds = 0;
  std::FILE* report = nullptr;
  // Set on the first failed write; later records are not written, and the run then reports the
  // report as failed.
  bool reportFailed = false;
  // Chooses each record's separator ("\n" after "[", ",\n" after a record) and the closing form.
  bool firstRecord = true;
};

// Takes one input at a time, converts it without the lock held, then tallies and writes its record
// under the lock. Conversions run in parallel, while tallies, stderr lines and report lines are
// serialized.
void worker(Run& run, const BatchOptions& options) {
  for (;;) {
    BatchItem item;
    {
      std::unique_lock<std::mutex> hold(run.lock);
      run.changed.wait(hold, [&] { return !run.waiting.empty() || run.ended; });
      // The predicate means the queue is empty here only after the walk ended. On a signal, queued
      // inputs are left unconverted.
      if (run.waiting.empty() || interruptCount > 0) return;
      item = std::move(run.waiting.front());
      run.waiting.pop_front();
    }
    // Frees a slot: wakes the walker if it waits on a full queue.
    run.changed.notify_all();
    const BatchRecord record = convertItem(options, item);
    // Stopped by a signal: the conversion removed its temporary file; the input is not done.
    if (interruptCount > 0) return;
    const std::string json = recordJson(record);
    std::lock_guard<std::mutex> hold(run.lock);
    ++run.finished;
    switch (record.status) {
      case BatchStatus::kDone:
        ++run.done;
        // Only done records with a rate count as audio; for example, 48000 samples at 16000 Hz
        // adds 3 s.
        if (record.rate > 0) run.audioSeconds += static_cast<double>(record.samples) / record.rate;
        break;
      case BatchStatus::kSkipped: ++run.skipped; break;
      case BatchStatus::kNotAudio: ++run.notAudio; break;
      case BatchStatus::kFailed:
        ++run.failed;
        // On a terminal, the progress line is cleared first so that the failure message does not
        // run into it.
        std::fprintf(stderr, "%squenbar convert: %s: %s\n", isatty(2) ? "\r\033[K" : "",
                     shown(record.path).c_str(), record.message.c_str());
        break;
    }
    if (run.report != nullptr && !run.reportFailed) {
      const int n = std::fprintf(run.report, "%s%s", run.firstRecord ? "\n" : ",\n", json.c_str());
      run.reportFailed = n < 0;
      run.firstRecord = false;
    }
    // Wakes the walker early. The progress thread's predicate keeps it asleep until its 500 ms
    // pass.
    run.changed.notify_all();
  }
}

// Counters are copied under the lock and printed outside it. With last set, it only clears the
// progress line.
void showProgress(Run& run, std::chrono::steady_clock::time_point start, bool last) {
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  uint64_t finished, total;
  double hours;
  {
    std::lock_guard<std::mutex> hold(run.lock);
    finished = run.finished;
    total = run.total;
    hours = run.audioSeconds / 3600;
  }
  if (last) {
    std::fputs("\r\033[K", stderr);
    return;
  }
  std::string left = "?";
  // Time left is projected from the pace so far: 100 of 400 files in 20 s gives 20 × 300 / 100 =
  // 60 s, shown as "1 min 00 s". It shows "?" until one input finishes.
  if (finished > 0) left = duration(wall * static_cast<double>(total - finished) / finished);
  std::fprintf(stderr, "\r\033[K%llu of %llu files, %.2f h of audio, %.2f h of audio a second, %s left",
               static_cast<unsigned long long>(finished), static_cast<unsigned long long>(total),
               hours, wall > 0 ? hours / wall : 0.0, left.c_str());
  std::fflush(stderr);
}

}  // namespace

// Order matters: options, then formats, then the output folder (so the walks skip it), then
// spooling "@-". Next come the first walk (collisions and total) and opening the report. Last, the
// workers, the second walk feeding the queue, the joins, the report's close and the summary.
int convertBatchCommand(int argc, char** argv) {
  BatchOptions options;
  std::vector<std::string> inputs;
  std::string to = "wav";
  std::string reportName;
  int64_t rate = 0, jobs = 0;
  CLI::App app;
  app.add_option("IN", inputs)->required();
  app.add_option("--out-dir", options.outDir)->required();
  app.add_option("--to", to);
  // Left at 0 when not given, which means one worker a processor.
  addWholeNumber(app, "--jobs", jobs, 1, 4096, "a number of files from 1 to 4096");
  app.add_option("--report", reportName);
  app.add_flag("--force", options.force);
  addWholeNumber(app, "--rate", rate, 1, 768000, "a rate in Hz from 1 to 768000");
  app.add_flag("--mono", options.base.mono);
  addDecimalFraction(app, "--highpass", options.base.highpassHz,
                     "a frequency in Hz from 1 to 384000");
  app.add_option("--loudness", options.base.loudnessLufs)->check(CLI::Range(-70.0, 0.0));
  // A first signal stops the workers, each of which removes its temporary file as a failed
  // conversion does (no file is left between a handler's look and the end); a second one ends
  // the command at once.
  catchSignals("convert", SignalMode::kStopThenEnd);
  // A non-negative result is the status to end with (help shown or a usage error); a negative one
  // lets the command go on.
  const int parsed = parseArguments(app, "convert", kBatchUsage, argc, argv);
  if (parsed >= 0) return parsed;
  // Checked only when --highpass was given, since the field's default is not in this range.
  if (app.count("--highpass") > 0 &&
      (options.base.highpassHz < 1.0 || options.base.highpassHz > 384000.0)) {
    return usageError("convert", kBatchUsage, "--highpass takes a frequency in Hz from 1 to 384000");
  }
  // Without --rate, base.rate keeps its default.
  if (app.count("--rate") > 0) options.base.rate = static_cast<int>(rate);
  options.base.loudness = app.count("--loudness") > 0;
  std::string error;
  if (options.outDir.empty()) return usageError("convert", kBatchUsage, "--out-dir needs a folder");
  if (!parseFormats(to, options.base, options.formats, error)) {
    return usageError("convert", kBatchUsage, error);
  }
  // The number of worker threads.
  const int workers = jobs > 0 ? static_cast<int>(jobs) : processors();

  // The output folder, made first, so that a walk of a folder that holds it leaves it out.
  InputWalk walk;
  walk.arguments = inputs;
  // Makes the folder and records it in walk as the folder to skip. This must come before any walk,
  // or a rerun would take earlier outputs as inputs.
  if (!prepareOutputFolder(options.outDir, walk, error)) {
    std::fprintf(stderr, "quenbar convert: %s\n", error.c_str());
    return kExitFailed;
  }

  // Paths from standard input are kept in a temporary file: the inputs are walked twice.
  for (const std::string& input : inputs) {
    // Only the first "@-" reads standard input; a repeated "@-" reuses the same spooled file.
    if (input != "@-" || walk.standardInput != nullptr) continue;
    walk.standardInput = std::tmpfile();
    if (walk.standardInput == nullptr) {
      std::fprintf(stderr, "quenbar convert: cannot keep the list of standard input: %s\n",
                   systemReason().c_str());
      return kExitFailed;
    }
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, stdin)) > 0) {
      std::fwrite(buf, 1, n, walk.standardInput);
    }
    // A read error, or a write that the flush reports, ends the command before anything is
    // converted.
    if (std::ferror(stdin) || std::fflush(walk.standardInput) != 0) {
      std::fprintf(stderr, "quenbar convert: reading the list from standard input failed\n");
      return kExitFailed;
    }
  }

  Run run;
  // The first pass over the inputs. Two inputs for one output name end with the usage status
  // before any conversion.
  if (!checkCollisions(walk, options, run.total, error)) {
    std::fprintf(stderr, "quenbar convert: %s\n", error.c_str());
    return kExitUsage;
  }
  OutputFile report;
  if (!reportName.empty()) {
    // The report goes through an OutputFile: it is committed at the end, or abandoned on
    // interruption or failure.
    if (!openOutputFile(reportName.c_str(), nullptr, report, error)) {
      std::fprintf(stderr, "quenbar convert: cannot write %s: %s\n", shown(reportName).c_str(),
                   error.c_str());
      return kExitFailed;
    }
    run.report = report.file;
    // Opens the JSON array; worker records follow, then the closing bracket.
    run.reportFailed = std::fputs("[", report.file) < 0;
  }

  // Each file's conversion frees its buffers at the end, and glibc hands the top of a worker's
  // heap back to the kernel whenever that passes its trim threshold, so every file faulted the
  // same pages in again; with several workers those page faults and madvise calls queue on the
  // process's memory map (2,000 clips of 3 s on 8 workers: 2.3 s of system time, 1.0 s wall).
  // The memory is wanted again at once: keep up to 64 MiB a heap.
#if defined(__GLIBC__)
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
#endif
  const auto start = std::chrono::steady_clock::now();
  // For example, 8 workers allow at most 16 waiting inputs, so memory stays bounded however many
  // inputs there are.
  run.most = static_cast<size_t>(workers) * 2;
  std::vector<std::thread> threads;
  // Workers start before the walk and sleep until the first input is queued.
  for (int i = 0; i < workers; ++i) threads.emplace_back(worker, std::ref(run), std::cref(options));
  const bool terminal = isatty(2) != 0;
  std::thread progress;
  bool progressEnd = false;
  if (terminal) {
    // Redraws every 500 ms until progressEnd. The lock is dropped around showProgress, which takes
    // it itself.
    progress = std::thread([&] {
      std::unique_lock<std::mutex> hold(run.lock);
      while (!progressEnd) {
        hold.unlock();
        showProgress(run, start, false);
        hold.lock();
        run.changed.wait_for(hold, std::chrono::milliseconds(500), [&] { return progressEnd; });
      }
    });
  }
  // The second pass, which queues each input. The 50 ms timed wait lets a signal be noticed even
  // if no worker frees a slot; false stops the walk.
  const bool walked = walkInputs(walk, [&](const BatchItem& item) {
    std::unique_lock<std::mutex> hold(run.lock);
    while (run.waiting.size() >= run.most && interruptCount == 0) {
      run.changed.wait_for(hold, std::chrono::milliseconds(50));
    }
    if (interruptCount > 0) return false;
    run.waiting.push_back(item);
    run.changed.notify_all();
    return true;
  }, error);
  {
    std::lock_guard<std::mutex> hold(run.lock);
    // Set under the lock so that a worker's wait predicate cannot miss it.
    run.ended = true;
  }
  run.changed.notify_all();
  // Workers are joined before the progress thread is stopped, so progress keeps showing through
  // the last conversions.
  for (std::thread& t : threads) t.join();
  if (terminal) {
    {
      std::lock_guard<std::mutex> hold(run.lock);
      progressEnd = true;
    }
    run.changed.notify_all();
    progress.join();
    // Clears the progress line before the summary goes to standard output.
    showProgress(run, start, true);
  }
  // No summary and no report here. The inputs not reached are picked up by running the command
  // again, because up-to-date outputs are skipped.
  if (interruptCount > 0) {
    if (run.report != nullptr) abandonOutputFile(report);
    std::fprintf(stderr, "quenbar convert: interrupted by %s; %llu done, the outputs under way "
                 "left as they were (run it again to finish)\n", interruptName(),
                 static_cast<unsigned long long>(run.done));
    if (walk.standardInput != nullptr) std::fclose(walk.standardInput);
    return interruptedStatus();
  }
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  int status = run.failed > 0 ? kExitFailed : kExitDone;
  // The inputs found before the walk failed were still converted, but the status is failure.
  if (!walked) {
    // The list changed between the walks (a list file removed): what was found is converted.
    std::fprintf(stderr, "quenbar convert: %s\n", error.c_str());
    status = kExitFailed;
  }
  if (run.report != nullptr) {
    // Fails if any earlier write failed, the closing bracket cannot be written or the commit
    // fails. An empty run gives "[\n]\n".
    if (run.reportFailed || std::fputs(run.firstRecord ? "]\n" : "\n]\n", report.file) < 0 ||
        !commitOutputFile(report, error)) {
      // The file is abandoned only if it is still open at this point.
      if (report.file != nullptr) abandonOutputFile(report);
      std::fprintf(stderr, "quenbar convert: cannot write %s: %s\n", shown(reportName).c_str(),
                   error.empty() ? "writing failed" : error.c_str());
      status = kExitFailed;
    }
  }
  const double hours = run.audioSeconds / 3600;
  // Printed whenever the run was not interrupted, even after failures. Hours a second are 0 when
  // no wall time has passed.
  std::printf("%llu done, %llu skipped, %llu not audio, %llu failed; %.3f hours of audio in "
              "%.2f s: %.3f hours of audio a second\n",
              static_cast<unsigned long long>(run.done),
              static_cast<unsigned long long>(run.skipped),
              static_cast<unsigned long long>(run.notAudio),
              static_cast<unsigned long long>(run.failed), hours, wall,
              wall > 0 ? hours / wall : 0.0);
  if (walk.standardInput != nullptr) std::fclose(walk.standardInput);
  return status;
}

}  // namespace cli
