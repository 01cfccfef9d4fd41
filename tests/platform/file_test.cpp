// Positions in files of more than 4 GiB and cutting a file back after a failed write, through the
// platform layer: the C library's long positions are 32 bits on 32-bit systems.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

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

}  // namespace
