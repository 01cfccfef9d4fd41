// SPDX-License-Identifier: MIT OR Apache-2.0
// Runs this build's quenbar with arguments and keeps what it says.
#pragma once

#include <string>
#include <vector>

#include "tests/support/files.h"

namespace testsupport {

struct CliRun {
  int status;
  std::string out;
  std::string err;
};

inline CliRun quenbar(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {QUENBAR_CLI};
  argv.insert(argv.end(), args.begin(), args.end());
  CliRun r;
  r.status = runProgram(argv, &r.out, &r.err);
  return r;
}

}  // namespace testsupport
