// SPDX-License-Identifier: MIT OR Apache-2.0
// A handle's heap: at most 64 KiB plus its frame index of 8 bytes per frame, and nothing allocated
// while it reads or seeks. Measured with glibc's allocator statistics on the 10-minute stream of
// the normal build (a sanitizer's allocator would be measured instead of the library's).
#include <gtest/gtest.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "quenbar/mp3.h"

namespace {

#if defined(__GLIBC__)
// Blocks from the arena and blocks mapped on their own (large ones, such as an index).
size_t heapInUse() {
  const struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}
#else
size_t heapInUse() { return 0; }
#endif

TEST(HandleMemory, At64KiBPlusTheIndexAndNothingMoreWhileReadingOrSeeking) {
  const std::string input = QUENBAR_LONG_STREAM;
#if !defined(__GLIBC__)
  GTEST_SKIP() << "glibc's allocator statistics measure the heap here";
#endif
  if (input.empty()) {
    GTEST_SKIP() << "no 10-minute stream in this build: the memory a sanitizer or an emulator "
                    "uses would be measured, not the library's";
  }
  std::vector<int16_t> pcm(2 * 4096);
  // Once before measuring: the C library sets up its character conversion (for the path) on its
  // first use and keeps it.
  int ignored = 0;
  quenbar_mp3_close(quenbar_mp3_open_file(input.c_str(), 0, &ignored));
  for (unsigned flags : {0u, QUENBAR_MP3_NO_GAPLESS}) {
    SCOPED_TRACE(flags);
    const size_t before = heapInUse();
    int error = 0;
    quenbar_mp3* h = quenbar_mp3_open_file(input.c_str(), flags, &error);
    ASSERT_NE(h, nullptr) << quenbar_strerror(error);
    const size_t opened = heapInUse() - before;
    quenbar_mp3_info info;
    ASSERT_EQ(quenbar_mp3_get_info(h, &info), 0);
    // Frames: those of the length, and the few that trimming or the description frame leave out.
    const int64_t frames = info.length / info.frame_samples + 4;
    ASSERT_GT(frames, 20000);  // 10 minutes of 1152-sample frames at 44.1 kHz
    EXPECT_LE(opened, size_t{64 * 1024} + static_cast<size_t>(8 * frames)) << opened << " bytes";
    EXPECT_GE(opened, static_cast<size_t>(8 * (frames - 8)));  // the index is there, once
    // Reads to the end with seeks in between (to the middle, near the start, the start and near
    // the end): the heap is measured after every call, and checked after the loop.
    size_t most = opened;
    const int64_t seeks[] = {info.length / 2, 3, 0, info.length - 5000};
    size_t seek = 0;
    long calls = 0;
    long n;
    while ((n = quenbar_mp3_read_s16(h, pcm.data(), 4096)) > 0) {
      if (++calls % 40 == 0 && seek < 4 && quenbar_mp3_seek(h, seeks[seek++]) != 0) break;
      const size_t now = heapInUse() - before;
      if (now > most) most = now;
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(seek, 4u);
    EXPECT_EQ(most, opened) << "the reads or seeks allocated";
    quenbar_mp3_close(h);
    const size_t after = heapInUse();
    EXPECT_EQ(after, before) << "the close left memory behind";
  }
}

}  // namespace
