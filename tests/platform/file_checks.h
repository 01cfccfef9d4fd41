// SPDX-License-Identifier: MIT OR Apache-2.0
// Checks of the platform layer's file positions and cutting that hold on every system; each
// system's test gives them a file in its own temporary folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

// openOutputFile under every name of an existing input (given by the system's test: links and
// the like): the input is kept, never emptied; a file that is not kept is emptied as by "wb".
inline void checkOutputKeepsTheInput(const std::u16string& input,
                                     const std::vector<std::u16string>& sameFile,
                                     const std::u16string& other) {
  std::FILE* in = platform::openFile(input.c_str(), u"rb");
  ASSERT_NE(in, nullptr);
  platform::FileIdentity fromStream, fromPath;
  ASSERT_TRUE(platform::fileIdentity(in, &fromStream));
  std::fclose(in);
  ASSERT_TRUE(platform::pathIdentity(input.c_str(), &fromPath));
  EXPECT_EQ(fromStream.volume, fromPath.volume);
  EXPECT_EQ(fromStream.index, fromPath.index);
  const int64_t size = [&] {
    std::FILE* f = platform::openFile(input.c_str(), u"rb");
    const int64_t n = platform::fileSize(f);
    std::fclose(f);
    return n;
  }();
  ASSERT_GT(size, 0);
  for (const std::u16string& name : sameFile) {
    platform::FileIdentity id;
    EXPECT_TRUE(platform::pathIdentity(name.c_str(), &id));
    EXPECT_TRUE(id.volume == fromPath.volume && id.index == fromPath.index);
    bool kept = false;
    EXPECT_EQ(platform::openOutputFile(name.c_str(), &fromPath, 1, &kept), nullptr);
    EXPECT_TRUE(kept);
    std::FILE* f = platform::openFile(input.c_str(), u"rb");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(platform::fileSize(f), size) << "the input was emptied";
    std::fclose(f);
  }
  // Another file, existing: emptied and written. Then new, keeping the input: created.
  for (int round = 0; round < 2; ++round) {
    bool kept = true;
    std::FILE* out = platform::openOutputFile(other.c_str(), &fromPath, 1, &kept);
    ASSERT_NE(out, nullptr);
    EXPECT_FALSE(kept);
    EXPECT_EQ(platform::fileSize(out), 0);
    ASSERT_EQ(std::fwrite("abc", 1, 3, out), 3u);
    ASSERT_EQ(std::fclose(out), 0);
  }
  EXPECT_TRUE(platform::removeFile(other.c_str()));
  bool kept = true;
  std::FILE* fresh = platform::openOutputFile(other.c_str(), nullptr, 0, &kept);
  ASSERT_NE(fresh, nullptr);
  EXPECT_FALSE(kept);
  std::fclose(fresh);
  EXPECT_TRUE(platform::removeFile(other.c_str()));
  platform::FileIdentity none;
  EXPECT_FALSE(platform::pathIdentity(other.c_str(), &none));
}

// Every file operation of the platform layer on a path longer than the system takes in one piece
// (`folder` exists; the system's test makes it).
inline void checkLongPath(const std::u16string& folder) {
  const std::u16string name = folder + u"/long.bin";
  std::FILE* out = platform::openFile(name.c_str(), u"wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite("0123456789", 1, 10, out), 10u);
  ASSERT_EQ(std::fclose(out), 0);
  std::FILE* in = platform::openFile(name.c_str(), u"rb");
  ASSERT_NE(in, nullptr);
  platform::FileIdentity fromStream, fromPath;
  EXPECT_TRUE(platform::fileIdentity(in, &fromStream));
  std::fclose(in);
  ASSERT_TRUE(platform::pathIdentity(name.c_str(), &fromPath));
  EXPECT_TRUE(fromStream.volume == fromPath.volume && fromStream.index == fromPath.index);
  platform::FileView view;
  ASSERT_EQ(platform::mapFile(name.c_str(), 100, &view), platform::kMapOk);
  EXPECT_EQ(view.size, 10u);
  EXPECT_EQ(std::memcmp(view.data, "0123456789", 10), 0);
  platform::unmapFile(&view);
  bool kept = false;
  EXPECT_EQ(platform::openOutputFile(name.c_str(), &fromPath, 1, &kept), nullptr);
  EXPECT_TRUE(kept);
  std::FILE* again = platform::openOutputFile(name.c_str(), nullptr, 0, &kept);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(platform::fileSize(again), 0);
  std::fclose(again);
  EXPECT_TRUE(platform::removeFile(name.c_str()));
  EXPECT_EQ(platform::openFile(name.c_str(), u"rb"), nullptr);
}

}  // namespace filechecks
