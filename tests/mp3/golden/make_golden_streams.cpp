// SPDX-License-Identifier: MIT OR Apache-2.0
// Writes the Layer III streams of the golden-output test into a folder: streams of the
// conformance writer's families (fixed seeds) for what the encoders of the corpus never write:
// mixed blocks at all nine sample rates, intensity stereo of both versions (MPEG-2 in long,
// short and mixed blocks, with the largest and the illegal positions and the last band after a
// coded band), every pair table, subblock gains, pre-emphasis, scale-factor reuse and the rest at
// random. The files are kept in
// tests/mp3/golden/streams, so that every build (and every processor) decodes the same bytes;
// this program remakes them: make_golden_streams tests/mp3/golden/streams
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/conformance.h"

namespace {

struct Pick {
  const char* family;
  uint32_t seed;
  int frames = 0;  // 0: the family's usual length
};

const Pick kPicks[] = {
    {"mixed-blocks", 0},    {"mixed-blocks", 1},    {"mixed-blocks", 2},
    {"mixed-blocks", 3},    {"mixed-blocks", 4},    {"mixed-blocks", 5},
    {"mixed-blocks", 6},    {"mixed-blocks", 7},    {"mixed-blocks", 8},
    {"intensity-mpeg1", 1}, {"intensity-mpeg1", 2}, {"intensity-mpeg2", 1},
    {"intensity-mpeg2", 2}, {"mid-side", 1},        {"block-types", 1},
    {"subblock-gain", 1},   {"pre-emphasis", 1},    {"scfsi", 1},
    {"scalefactors", 1},    {"tables", 1},          {"big-values", 1},
    {"part23-end", 1},      {"random", 1},          {"random", 2},
    {"random", 3},
    // 24 frames: damaged copies of them still hold frames to decode (tests/mp3/frame/walk_test).
    {"intensity2-long", 1, 24},      {"intensity2-long", 12, 24},
    {"intensity2-short", 1, 24},     {"intensity2-mixed", 1, 24},
    {"intensity2-positions", 1, 24}, {"intensity2-positions", 5, 24},
    {"intensity2-last-band", 1, 24},
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_golden_streams FOLDER\n");
    return 2;
  }
  const std::string dir = argv[1];
  for (const Pick& pick : kPicks) {
    const testsupport::ConformanceFamily* family = testsupport::findConformanceFamily(pick.family);
    if (family == nullptr) {
      std::fprintf(stderr, "no family %s\n", pick.family);
      return 1;
    }
    const testsupport::ConformanceStream s =
        testsupport::generateConformanceStream(*family, pick.seed,
                                               pick.frames > 0 ? pick.frames : family->framesPerStream);
    const std::string path = dir + "/l3-" + pick.family + "-" + std::to_string(pick.seed) + ".mp3";
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(s.bytes.data()), static_cast<std::streamsize>(s.bytes.size()));
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %zu bytes, %zu frames\n", path.c_str(), s.bytes.size(), s.frames.size());
  }
  return 0;
}
