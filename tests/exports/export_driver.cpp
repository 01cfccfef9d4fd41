// SPDX-License-Identifier: MIT OR Apache-2.0
// Calls one export of the shared libraries, as a host application does, and prints its result:
//
//   export_driver Wave2GSM610 IN OUT
//   export_driver Mp3DecodeMini IN OUT
//
// The same program is built for every system the libraries are built for, so that
// scripts/compare-exports can run the same jobs everywhere and compare the files they write.
// Paths must be ASCII: they are widened unit by unit, with no help from the system under test.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "gsmwav/QuenbarGsmWav.h"
#include "mp3/front/QuenbarMp3Decoder.h"

namespace {

bool widen(const char* text, std::u16string& out) {
  out.clear();
  for (const char* p = text; *p != 0; ++p) {
    if (static_cast<unsigned char>(*p) >= 0x80) return false;
    out.push_back(static_cast<char16_t>(*p));
  }
  return true;
}

struct Job {
  const char* exportName;
  int pathCount;
  int32_t (*call)(const std::u16string* paths);
};

const Job kJobs[] = {
    {"Wave2GSM610", 2,
     [](const std::u16string* p) { return Wave2GSM610(p[0].c_str(), p[1].c_str()); }},
    {"Mp3DecodeMini", 2,
     [](const std::u16string* p) { return Mp3DecodeMini(p[0].c_str(), p[1].c_str()); }},
};

}  // namespace

int main(int argc, char** argv) {
  for (const Job& job : kJobs) {
    if (argc < 2 || std::strcmp(argv[1], job.exportName) != 0) continue;
    if (argc != 2 + job.pathCount) break;
    std::u16string paths[2];
    for (int i = 0; i < job.pathCount; ++i) {
      if (!widen(argv[2 + i], paths[i])) {
        std::fprintf(stderr, "export_driver: paths must be ASCII\n");
        return 2;
      }
    }
    const int32_t result = job.call(paths);
    std::fflush(stdout);  // the export's own report line comes first
    std::printf("%s %d\n", job.exportName, static_cast<int>(result));
    return 0;
  }
  std::fprintf(stderr, "usage: export_driver EXPORT PATH...  (EXPORT:");
  for (const Job& job : kJobs) std::fprintf(stderr, " %s", job.exportName);
  std::fprintf(stderr, ")\n");
  return 2;
}
