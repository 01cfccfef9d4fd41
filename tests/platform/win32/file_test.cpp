// SPDX-License-Identifier: MIT OR Apache-2.0
// Files by UTF-16 path on Windows: names outside the ANSI code page reach the file system whole.
#include <gtest/gtest.h>
#include <windows.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/file.h"
#include "tests/platform/file_checks.h"

namespace {

// Each test works in a fresh folder under the temporary path, named from the process id and the
// tick count. TearDown deletes only the files directly inside it and then the folder, so a test
// that makes subfolders must remove them itself.
class WideFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    // wchar_t is 16 bits on Windows, so the cast passes the UTF-16 units through unchanged.
    dir = reinterpret_cast<const char16_t*>(temp);
    dir += u"quenbar-" + number(GetCurrentProcessId()) + u"-" + number(GetTickCount());
    ASSERT_TRUE(CreateDirectoryW(wide(dir), nullptr));
  }
  void TearDown() override {
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW(wide(dir + u"\\*"), &found);
    if (h != INVALID_HANDLE_VALUE) {
      do {
        std::u16string name = reinterpret_cast<const char16_t*>(found.cFileName);
        if (name != u"." && name != u"..") DeleteFileW(wide(dir + u"\\" + name));
      } while (FindNextFileW(h, &found));
      FindClose(h);
    }
    RemoveDirectoryW(wide(dir));
  }
  // Digits are put in front, lowest first: 407 gives "7", then "07", then "407". The do-while loop
  // makes 0 give "0".
  static std::u16string number(unsigned long n) {
    std::u16string s;
    do {
      s.insert(s.begin(), static_cast<char16_t>(u'0' + n % 10));
      n /= 10;
    } while (n != 0);
    return s;
  }
  // The pointer is valid only while s lives, so pass a string that outlives the call.
  static const wchar_t* wide(const std::u16string& s) {
    return reinterpret_cast<const wchar_t*>(s.c_str());
  }
  bool exists(const std::u16string& path) {
    return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
  }
  std::u16string dir;
};

TEST_F(WideFileTest, NamesOutsideTheAnsiCodePage) {
  // Names with CJK characters, a character that needs a surrogate pair, and accented letters.
  for (const char16_t* name : {u"\u58F0\u97F3.raw", u"\U0001F3A4 take 1.wav", u"d\u00E9j\u00E0.gsm"}) {
    std::u16string path = dir + u"\\" + name;
    std::FILE* out = platform::openFile(path.c_str(), u"wb");
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(platform::isRegularFile(out));
    ASSERT_EQ(std::fwrite("0123456789", 1, 10, out), 10u);
    ASSERT_EQ(std::fflush(out), 0);
    EXPECT_EQ(platform::fileSize(out), 10);
    std::fclose(out);
    // The check goes through the system's own wide call, not through the platform layer.
    EXPECT_TRUE(exists(path)) << "the system sees the file under its own wide name";

    std::FILE* in = platform::openFile(path.c_str(), u"rb");
    ASSERT_NE(in, nullptr);
    char back[16] = {};
    EXPECT_EQ(std::fread(back, 1, sizeof back, in), 10u);
    EXPECT_STREQ(back, "0123456789");
    std::fclose(in);

    EXPECT_TRUE(platform::removeFile(path.c_str()));
    EXPECT_FALSE(exists(path));
    // A second remove fails, because the file is already gone.
    EXPECT_FALSE(platform::removeFile(path.c_str()));
  }
}

TEST_F(WideFileTest, RefusedOpens) {
  EXPECT_EQ(platform::openFile(dir.c_str(), u"rb"), nullptr) << "a folder is not read";
  EXPECT_EQ(platform::openFile((dir + u"\\missing.raw").c_str(), u"rb"), nullptr);
  EXPECT_EQ(platform::openFile(nullptr, u"rb"), nullptr);
  EXPECT_EQ(platform::openFile(u"", u"wb"), nullptr);
  // A low surrogate with no high one before it cannot become a file name, so the open must fail.
  std::u16string unpaired = dir + u"\\a" + char16_t(0xDC00) + u".wav";
  EXPECT_EQ(platform::openFile(unpaired.c_str(), u"wb"), nullptr);
  EXPECT_FALSE(exists(unpaired)) << "nothing is created under a name that is not text";
}

TEST_F(WideFileTest, DevicesAreNotRegularFiles) {
  // NUL is the system's null device: it opens for writing but is not a regular file.
  std::FILE* device = platform::openFile(u"NUL", u"wb");
  ASSERT_NE(device, nullptr);
  EXPECT_FALSE(platform::isRegularFile(device));
  std::fclose(device);
}

// Positions past 4 GiB: the C runtime's long is 32 bits on every Windows.
TEST_F(WideFileTest, PositionsBeyond4GiB) {
  const std::u16string path = dir + u"\\sparse.bin";
  std::FILE* f = platform::openFile(path.c_str(), u"wb+");
  ASSERT_NE(f, nullptr);
  // Sparse, so that the test does not write 5 GiB.
  DWORD returned = 0;
  // The handle comes from the C runtime's descriptor. The result is not checked, so the checks run
  // whether or not the file is marked sparse.
  DeviceIoControl(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(f))), FSCTL_SET_SPARSE, nullptr,
                  0, nullptr, 0, &returned, nullptr);
  EXPECT_NO_FATAL_FAILURE(filechecks::checkPositionsBeyond4GiB(f));
  std::fclose(f);
  EXPECT_TRUE(platform::removeFile(path.c_str()));
}

TEST_F(WideFileTest, OutputNeverEmptiesTheInputUnderAnyName) {
  const std::u16string input = dir + u"\\input.bin";
  std::FILE* f = platform::openFile(input.c_str(), u"wb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fwrite("0123456789", 1, 10, f), 10u);
  std::fclose(f);
  const std::u16string hardlink = dir + u"\\hardlink.bin";
  // The hard link, the path through sub\.. and the path with a forward slash all name the input
  // file.
  ASSERT_TRUE(CreateHardLinkW(wide(hardlink), wide(input), nullptr));
  ASSERT_TRUE(CreateDirectoryW(wide(dir + u"\\sub"), nullptr));
  filechecks::checkOutputKeepsTheInput(
      input, {input, hardlink, dir + u"\\sub\\..\\input.bin", dir + u"/input.bin"},
      dir + u"\\other.bin");
  // TearDown deletes only files, so the subfolder is removed here.
  RemoveDirectoryW(wide(dir + u"\\sub"));
}

// Windows takes paths of MAX_PATH (260) characters or more only in their "\\?\" form. (Under
// Wine the path must also stay within what the host system takes: 4095 bytes on Linux.)
TEST_F(WideFileTest, PathsLongerThanMaxPath) {
  std::u16string folder = dir;
  std::vector<std::u16string> made;
  // Each level adds a backslash and 100 units. Folders are made in their "\\?\" form, since the
  // path soon passes MAX_PATH.
  while (folder.size() < 700) {
    folder += u"\\" + std::u16string(100, u'n');
    ASSERT_TRUE(CreateDirectoryW(wide(u"\\\\?\\" + folder), nullptr));
    made.push_back(folder);
  }
  // checkLongPath is given the plain form, so the platform layer must reach long paths on its own.
  filechecks::checkLongPath(folder);
  // Deepest first, since a folder must be empty before it can be removed.
  for (auto it = made.rbegin(); it != made.rend(); ++it) {
    RemoveDirectoryW(wide(u"\\\\?\\" + *it));
  }
}

TEST_F(WideFileTest, TruncateDropsUnwrittenBytes) {
  const std::u16string path = dir + u"\\cut.bin";
  filechecks::checkTruncateDropsUnwrittenBytes(path);
  EXPECT_TRUE(platform::removeFile(path.c_str()));
}

}  // namespace
