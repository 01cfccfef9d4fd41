// SPDX-License-Identifier: MIT OR Apache-2.0
// Positions in files of more than 4 GiB and cutting a file back after a failed write, through the
// platform layer: the C library's long positions are 32 bits on 32-bit systems. Whole-file views
// that another program cannot take away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/platform/file_checks.h"
#include "tests/support/files.h"

namespace {

class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = testsupport::makeTempDir(); }
  void TearDown() override { testsupport::removeTree(dir); }
  std::string dir;
};

TEST_F(FileTest, PositionsBeyond4GiB) {
  const std::u16string path = testsupport::utf16(dir + "/sparse.bin");
  std::FILE* f = platform::openFile(path.c_str(), u"wb+");  // sparse: the file system skips the gap
  ASSERT_NE(f, nullptr);
  EXPECT_NO_FATAL_FAILURE(filechecks::checkPositionsBeyond4GiB(f));
  std::fclose(f);
}

TEST_F(FileTest, TruncateDropsUnwrittenBytes) {
  filechecks::checkTruncateDropsUnwrittenBytes(testsupport::utf16(dir + "/cut.bin"));
}

TEST_F(FileTest, OutputNeverEmptiesTheInputUnderAnyName) {
  const std::string input = dir + "/input.bin";
  testsupport::writeFile(input, std::vector<uint8_t>(1000, 7));
  std::vector<std::u16string> names;
  for (const std::string& name : testsupport::namesOfTheSameFile(dir, input)) {
    names.push_back(testsupport::utf16(name));
  }
  filechecks::checkOutputKeepsTheInput(testsupport::utf16(input), names,
                                       testsupport::utf16(dir + "/other.bin"));
}

// Linux takes paths of at most 4095 bytes in one call.
TEST_F(FileTest, PathsLongerThanTheSystemTakesAtOnce) {
  const std::string deep = testsupport::makeDeepFolder(dir, 9000, nullptr);
  filechecks::checkLongPath(testsupport::utf16(deep));
}

// A file that another program cuts short (or empties) while its view is in use: the view keeps
// the bytes the file held when it was taken. Pages mapped from a file that shrank would fault
// (SIGBUS) when touched, so the check runs in a child process that must end normally.
TEST_F(FileTest, ViewKeepsItsBytesWhenTheFileIsCutShort) {
  std::vector<uint8_t> bytes(5 * 65536 + 123);
  std::mt19937 rng(20);
  for (auto& b : bytes) b = static_cast<uint8_t>(rng());
  const std::string name = dir + "/input.bin";
  testsupport::writeFile(name, bytes);
  const std::u16string path = testsupport::utf16(name);
  for (off_t cutTo : {off_t{0}, off_t{4096}, off_t{65536 + 7}}) {
    EXPECT_EXIT(
        {
          platform::FileView view;
          if (platform::mapFile(path.c_str(), UINT64_MAX, &view) != platform::kMapOk) _exit(2);
          if (::truncate(name.c_str(), cutTo) != 0) _exit(3);
          const bool same = view.size == bytes.size() &&
                            std::memcmp(view.data, bytes.data(), bytes.size()) == 0;
          platform::unmapFile(&view);
          _exit(same ? 0 : 4);
        },
        ::testing::ExitedWithCode(0), "")
        << "cut to " << cutTo;
    testsupport::writeFile(name, bytes);
  }
}

}  // namespace
