// SPDX-License-Identifier: MIT OR Apache-2.0
// The conformance harness as a program, for runs of any size:
//   conformance [--frames N] [--seed S] [--family NAME]... [--dump DIR]
//   conformance --family NAME --stream SEED      (one stream, frame by frame)
// N frames per family (default 300), every family unless some are named. Prints one line per
// split, unsettled or failed stream and the table of families; exits 1 when a stream fails.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "tests/support/conformance.h"
#include "tests/support/files.h"

int main(int argc, char** argv) {
  int64_t frames = 300;
  uint32_t seed = 1;
  std::string dump;
  std::vector<std::string> names;
  bool oneStream = false;
  uint32_t streamSeed = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--frames" && hasValue) {
      frames = std::strtoll(argv[++i], nullptr, 10);
    } else if (arg == "--seed" && hasValue) {
      seed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--family" && hasValue) {
      names.push_back(argv[++i]);
    } else if (arg == "--dump" && hasValue) {
      dump = argv[++i];
    } else if (arg == "--stream" && hasValue) {
      oneStream = true;
      streamSeed = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr,
                   "usage: conformance [--frames N] [--seed S] [--family NAME]... [--dump DIR]\n");
      return 2;
    }
  }
  std::vector<const testsupport::ConformanceFamily*> families;
  if (names.empty()) {
    for (const auto& f : testsupport::conformanceFamilies()) families.push_back(&f);
  }
  for (const std::string& name : names) {
    const testsupport::ConformanceFamily* f = testsupport::findConformanceFamily(name);
    if (f == nullptr) {
      std::fprintf(stderr, "unknown family %s\n", name.c_str());
      return 2;
    }
    families.push_back(f);
  }
  if (oneStream) {
    if (families.size() != 1) {
      std::fprintf(stderr, "--stream needs one --family\n");
      return 2;
    }
    const testsupport::ConformanceStream s = testsupport::generateConformanceStream(
        *families[0], streamSeed, families[0]->framesPerStream);
    std::cout << testsupport::inspectStream(s);
    if (!dump.empty()) {
      testsupport::writeFile(dump + "/" + families[0]->name + "-" + std::to_string(streamSeed) + ".mp3", s.bytes);
    }
    return 0;
  }
  std::vector<testsupport::FamilyReport> reports;
  bool failed = false;
  for (const auto* f : families) {
    reports.push_back(testsupport::runConformanceFamily(*f, frames, seed, dump, &std::cout));
    failed = failed || reports.back().failed > 0;
    std::cout << std::flush;
  }
  std::cout << testsupport::formatFamilyTable(reports);
  return failed ? 1 : 0;
}
