// SPDX-License-Identifier: MIT OR Apache-2.0
// The GSM library's exports as a Windows host reaches them: the DLL loaded by name and the
// functions looked up by their exported names. On a machine without a capture device (the tests'
// Wine has its sound drivers switched off) the recorders' Start reports the missing device and
// leaves a complete, empty WAVE file.
#include <gtest/gtest.h>
#include <windows.h>
#include <mmsystem.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Start = int32_t (*)(const char16_t*);
using Stop = int32_t (*)();

const wchar_t* wide(const std::u16string& s) { return reinterpret_cast<const wchar_t*>(s.c_str()); }

std::vector<uint8_t> readAll(const std::u16string& path) {
  std::vector<uint8_t> bytes;
  HANDLE f = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return bytes;
  uint8_t chunk[4096];
  DWORD got = 0;
  while (ReadFile(f, chunk, sizeof chunk, &got, nullptr) && got > 0) {
    bytes.insert(bytes.end(), chunk, chunk + got);
  }
  CloseHandle(f);
  return bytes;
}

std::u16string number(unsigned long n) {
  std::u16string s;
  do {
    s.insert(s.begin(), static_cast<char16_t>(u'0' + n % 10));
    n /= 10;
  } while (n != 0);
  return s;
}

uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}
uint16_t le16(const std::vector<uint8_t>& b, size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

class RecorderExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    library = LoadLibraryW(L"QuenbarGsmWav.dll");
    ASSERT_NE(library, nullptr) << "QuenbarGsmWav.dll beside the test program";
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    dir = reinterpret_cast<const char16_t*>(temp);
    dir += u"quenbar-rec-" + number(GetCurrentProcessId()) + u"-" + number(GetTickCount());
    ASSERT_TRUE(CreateDirectoryW(wide(dir), nullptr));
  }
  void TearDown() override {
    for (const std::u16string& f : made) DeleteFileW(wide(f));
    RemoveDirectoryW(wide(dir));
    if (library != nullptr) FreeLibrary(library);
  }
  template <typename F>
  F function(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(library, name)));
  }
  HMODULE library = nullptr;
  std::u16string dir;
  std::vector<std::u16string> made;
};

TEST_F(RecorderExportTest, StartWithoutCaptureDevice) {
  ASSERT_EQ(waveInGetNumDevs(), 0u) << "this test expects a system without capture devices";
  struct Case {
    const char* start;
    const char* stop;
    size_t headerBytes;
  };
  const Case cases[] = {{"GSMSoundRecorderStart", "GSMSoundRecorderStop", 60},
                        {"GSMWAVSoundRecorderStart", "GSMWAVSoundRecorderStop", 44}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.start);
    Start start = function<Start>(c.start);
    Stop stop = function<Stop>(c.stop);
    ASSERT_NE(start, nullptr);
    ASSERT_NE(stop, nullptr);
    const std::u16string out = dir + u"\\" + std::u16string(c.start, c.start + 3) + u"-\u58F0.wav";
    made.push_back(out);
    EXPECT_EQ(start(out.c_str()), 1);  // no capture device
    EXPECT_EQ(stop(), -7);             // nothing is recording

    // A complete WAVE file of no samples.
    const std::vector<uint8_t> f = readAll(out);
    ASSERT_EQ(f.size(), c.headerBytes);
    EXPECT_EQ(std::string(f.begin(), f.begin() + 4), "RIFF");
    EXPECT_EQ(le32(f, 4), c.headerBytes - 8);
    EXPECT_EQ(std::string(f.begin() + 8, f.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(le16(f, 20), c.headerBytes == 60 ? 0x31u : 1u) << "format tag";
    EXPECT_EQ(le32(f, 24), 8000u);
    EXPECT_EQ(std::string(f.end() - 8, f.end() - 4), "data");
    EXPECT_EQ(le32(f, c.headerBytes - 4), 0u) << "data size";

    // The same again: the failed start kept nothing open.
    EXPECT_EQ(start(out.c_str()), 1);
  }
}

// A recording runs the library's code on winmm's thread whatever the host does with its handle:
// once loaded, the DLL stays loaded when the host frees it (as the Linux library does on
// dlclose).
TEST_F(RecorderExportTest, TheLibraryStaysLoadedWhenTheHostFreesIt) {
  ASSERT_TRUE(FreeLibrary(library));
  library = nullptr;
  EXPECT_NE(GetModuleHandleW(L"QuenbarGsmWav.dll"), nullptr);
}

// Only the exports are there: a name the library does not export is not found.
TEST_F(RecorderExportTest, OnlyTheExportsAreFound) {
  for (const char* name : {"Wave2GSM610", "GSMSoundRecorderStart", "GSMSoundRecorderStop",
                           "GSMWAVSoundRecorderStart", "GSMWAVSoundRecorderStop"}) {
    EXPECT_NE(GetProcAddress(library, name), nullptr) << name;
  }
  for (const char* name : {"gsm_create", "gsm_encode", "Mp3DecodeMini"}) {
    EXPECT_EQ(GetProcAddress(library, name), nullptr) << name;
  }
}

}  // namespace
