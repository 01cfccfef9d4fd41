// Faults the fuzzing and the robustness properties found, each on its reproducer in
// fuzz/regressions/<target>/ (an input of that fuzz target).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "mp3/front/front.h"
#include "mp3/frame/sync.h"
#include "tests/support/files.h"

using namespace testsupport;

namespace {

// A findFirstFrame input: the caller's free-format length (4 bytes), then the buffer.
struct SyncInput {
  int32_t freeFormat;
  std::vector<uint8_t> bytes;
};

SyncInput syncInput(const std::string& name) {
  const std::vector<uint8_t> file = readFile(sourcePath("fuzz/regressions/find_first_frame/" + name));
  SyncInput in;
  std::memcpy(&in.freeFormat, file.data(), 4);
  in.bytes.assign(file.begin() + 4, file.end());
  return in;
}

// Fourteen free-format Layer II frames of 400 bytes whose second header is broken. The first
// frame, which no header confirms, was measured as 800 bytes long (to the third header), and the
// headers every 800 bytes confirmed it: the walk, and a decoder after re-synchronising, took the
// rest of the stream in pairs of frames. The stream is measured again from the next frame now.
TEST(Regressions, FreeFormatFrameBeforeABrokenHeaderIsNotMeasuredDouble) {
  SyncInput in = syncInput("free-format-broken-header");
  int32_t frameLength = 0;
  const int32_t offset = mp3::findFirstFrame(in.bytes.data(), static_cast<int32_t>(in.bytes.size()),
                                             &in.freeFormat, &frameLength);
  EXPECT_EQ(offset, 800);
  EXPECT_EQ(frameLength, 400);
  EXPECT_EQ(in.freeFormat, 400);

  struct Walk {
    std::vector<int32_t> offsets, lengths;
  } walk;
  mp3::forEachFrame(in.bytes.data(), static_cast<int32_t>(in.bytes.size()),
                    [](void* context, const uint8_t*, int32_t length, int32_t at,
                       const mp3::FrameInfo*) -> int32_t {
                      Walk* w = static_cast<Walk*>(context);
                      w->offsets.push_back(at);
                      w->lengths.push_back(length);
                      return 0;
                    },
                    &walk);
  // The walk keeps the length it measured from frame to frame, as decoding does, to the last
  // frame.
  std::vector<int32_t> offsets;
  for (int32_t at = 800; at <= 5200; at += 400) offsets.push_back(at);
  EXPECT_EQ(walk.offsets, offsets);
  EXPECT_EQ(walk.lengths, std::vector<int32_t>(offsets.size(), 400));
}

}  // namespace
