// SPDX-License-Identifier: MIT OR Apache-2.0
// Collections converted: many inputs (files, folders walked, lists of paths) to outputs that
// mirror their paths under one folder, each input converted by the one-file conversion
// (cli/convert.h) on a worker. An output that exists and is not older than its input is done
// already (unless forced); outputs are committed by rename, so that a run interrupted in any way
// is finished by running it again. `quenbar convert --out-dir` and the Python package's
// quenbar.batch share these rules.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cli/convert.h"

namespace cli {

struct BatchOptions {
  std::string outDir;
  std::vector<std::string> formats = {"wav"};  // the outputs' extensions, without the dot
  ConvertRequest base;                          // rate, mono, highpass, loudness (no names)
  bool force = false;                           // convert again outputs that are up to date
};

// One input: its path, and the path its outputs take under the output folder (without the
// extension they get).
struct BatchItem {
  std::string path;
  std::string relative;
  bool walked = false;  // found in a folder: a file that is not audio is passed over
};

enum class BatchStatus { kDone, kSkipped, kNotAudio, kFailed };

// What became of one input: the record of the report (one JSON object, recordJson).
struct BatchRecord {
  std::string path;
  std::vector<std::string> outputs;
  BatchStatus status = BatchStatus::kFailed;
  std::string message;
  uint64_t samples = 0;  // per channel, of the first output converted (0 when none was)
  int rate = 0;          // its rate
  double cpuSeconds = 0;
};

// "wav,gsm" into extensions, each checked against the formats and the options (`base`). False
// with a usage message.
bool parseFormats(const std::string& list, const ConvertRequest& base,
                  std::vector<std::string>& formats, std::string& error);

// The inputs as given: each a file, a folder (walked recursively, in name order, the folder
// `skipFolder` left out), or @LIST (a file of paths, one a line; "@-" is `standardInput`, read
// again for each pass). `visit` is called for each input found; false from it stops the walk.
// A file given by name is visited whether or not it exists (its conversion says what is
// wrong). False with a message when a list cannot be read or a path cannot be mirrored (a ".."
// in it).
struct InputWalk {
  std::vector<std::string> arguments;
  std::FILE* standardInput = nullptr;  // the paths "@-" read, spooled to a file
  bool haveSkipFolder = false;
  uint64_t skipDevice = 0, skipInode = 0;
};
bool walkInputs(const InputWalk& walk, const std::function<bool(const BatchItem&)>& visit,
                std::string& error);

// Makes the output folder when missing, and has `walk` leave it out of the folders it walks (a
// second run must not take the first run's outputs as inputs). False with a message.
bool prepareOutputFolder(const std::string& outDir, InputWalk& walk, std::string& error);

// Removes from `folder` the temporary files of processes that are gone (a worker killed during
// this run), whether or not this process looked there before.
void sweepTemporaries(const std::string& folder);

// The output names of an input.
std::vector<std::string> outputNames(const BatchOptions& options, const std::string& relative);

// Walks the inputs once to find two that would give one output name. False with a message that
// names them (the first few) when there are; `count` is the number of inputs.
bool checkCollisions(const InputWalk& walk, const BatchOptions& options, uint64_t& count,
                     std::string& error);

// Converts one input to its outputs (those not up to date), on the calling thread.
BatchRecord convertItem(const BatchOptions& options, const BatchItem& item);

// The record as one line of JSON: {"path": ..., "outputs": [...], "status": "done", "message":
// ..., "samples": N, "rate": N, "cpu_seconds": X}. Names that are not UTF-8 carry their other
// bytes as \udcXX (as Python's surrogateescape and os.fsencode take them back).
std::string recordJson(const BatchRecord& record);
const char* statusName(BatchStatus status);

}  // namespace cli
