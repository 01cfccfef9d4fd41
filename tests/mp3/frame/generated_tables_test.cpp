// SPDX-License-Identifier: MIT OR Apache-2.0
// The generated-tables check notices when the standards' data and the committed tables part.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/support/files.h"

using namespace testsupport;

namespace {

int checkTables(const std::string& dataDir) {
  return runProgram({"python3", sourcePath("scripts/gen_tables.py"), "--check", "--data", dataDir});
}

TEST(GeneratedTablesTest, CheckFailsWhenTheDataChanges) {
  const std::string dir = makeTempDir();
  const std::string data = dir + "/iso-tables";
  std::filesystem::copy(sourcePath("scripts/iso-tables"), data);
  EXPECT_EQ(checkTables(data), 0);

  // MPEG-1 Layer III, bitrate index 14: 320 kbit/s in the standard, 318 here.
  const std::string bitrates = data + "/bitrates.txt";
  std::stringstream text;
  text << std::ifstream(bitrates).rdbuf();
  std::string changed = text.str();
  const std::string row = "mpeg1 layer3: 0 32 40 48 56 64 80 96 112 128 160 192 224 256 320";
  const size_t at = changed.find(row);
  ASSERT_NE(at, std::string::npos);
  changed.replace(at + row.size() - 3, 3, "318");
  std::ofstream(bitrates, std::ios::trunc) << changed;
  EXPECT_EQ(checkTables(data), 1);
  removeTree(dir);
}

}  // namespace
