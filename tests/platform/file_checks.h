// Checks of the platform layer's file positions and cutting that hold on every system; each
// system's test gives them a file in its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "platform/file.h"

namespace filechecks {

// Positions past 4 GiB on a stream open for update (best made sparse by the caller, so that
// nothing writes 5 GiB): the C library's long positions are 32 bits on 32-bit systems and on
// every Windows.
inline void checkPositionsBeyond4GiB(std::FILE* f) {
  const int64_t beyond = (int64_t{5} << 30) + 3;  // past 2^32: no 32-bit position holds it
  ASSERT_TRUE(platform::seekFile(f, beyond, SEEK_SET));
  EXPECT_EQ(platform::tellFile(f), beyond);
  ASSERT_EQ(std::fputc('Q', f), 'Q');
  EXPECT_EQ(platform::tellFile(f), beyond + 1);
  ASSERT_EQ(std::fflush(f), 0);
  EXPECT_EQ(platform::fileSize(f), beyond + 1);

  ASSERT_TRUE(platform::seekFile(f, -1, SEEK_END));
  EXPECT_EQ(platform::tellFile(f), beyond);
  EXPECT_EQ(std::fgetc(f), 'Q');
  ASSERT_TRUE(platform::seekFile(f, -(beyond + 1), SEEK_CUR));
  EXPECT_EQ(platform::tellFile(f), 0);
  EXPECT_FALSE(platform::seekFile(f, -1, SEEK_SET));

  // Cut back to below 4 GiB.
  ASSERT_TRUE(platform::truncateFile(f, 4096));
  EXPECT_EQ(platform::tellFile(f), 4096);
  EXPECT_EQ(platform::fileSize(f), 4096);

  EXPECT_EQ(platform::tellFile(nullptr), -1);
  EXPECT_FALSE(platform::seekFile(nullptr, 0, SEEK_SET));
}

// What the stream still holds unwritten never reaches the file after the cut.
inline void checkTruncateDropsUnwrittenBytes(const std::u16string& path) {
  std::FILE* f = platform::openFile(path.c_str(), u"wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
  ASSERT_EQ(std::fflush(f), 0);
  ASSERT_EQ(std::fwrite("abcdefghij", 1, 10, f), 10u);  // still in the stream's buffer
  ASSERT_TRUE(platform::truncateFile(f, 6));
  EXPECT_EQ(platform::tellFile(f), 6);
  ASSERT_EQ(std::fwrite("XY", 1, 2, f), 2u);
  ASSERT_EQ(std::fclose(f), 0);

  std::FILE* in = platform::openFile(path.c_str(), u"rb");
  ASSERT_NE(in, nullptr);
  char back[16] = {};
  EXPECT_EQ(std::fread(back, 1, sizeof back, in), 8u);
  std::fclose(in);
  EXPECT_STREQ(back, "012345XY");
}

}  // namespace filechecks
