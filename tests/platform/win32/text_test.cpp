// SPDX-License-Identifier: MIT OR Apache-2.0
// Text conversion of the Windows platform layer: code page 0, the ANSI code page, which the
// test runs pin to Windows-1252.
#include <gtest/gtest.h>
#include <windows.h>

#include "platform/text.h"

namespace {

class AnsiTextTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(GetACP(), 1252u) << "the expected bytes are Windows-1252"; }
};

TEST_F(AnsiTextTest, RoundTripsWhatTheCodePageHolds) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {u"", ""},
      {u"out.wav", "out.wav"},
      {u"d\u00E9j\u00E0 vu", "d\xE9j\xE0 vu"},
      {u"\u20AC5 \u00FF\u0153", "\x80" "5 \xFF\x9C"},  // euro, y with diaeresis, oe ligature
  };
  for (const auto& c : cases) {
    std::string narrow;
    ASSERT_TRUE(platform::wideToNarrow(c.wide.c_str(), narrow));
    EXPECT_EQ(narrow, c.narrow);
    std::u16string wide;
    ASSERT_TRUE(platform::narrowToWide(c.narrow.c_str(), wide));
    EXPECT_EQ(wide, c.wide);
  }
}

TEST_F(AnsiTextTest, RefusesWhatTheCodePageCannotHold) {
  // Neither a default character nor a look-alike: either would name another file.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  const char16_t* refused[] = {u"\u58F0.raw", u"\U0001F3A4", u"\u0101", u"\u2260", loneHigh};
  std::string narrow;
  for (const char16_t* text : refused) {
    EXPECT_FALSE(platform::wideToNarrow(text, narrow));
    EXPECT_EQ(platform::wideToMultiByte(text, nullptr, 0), 0);
  }
  EXPECT_FALSE(platform::wideToNarrow(nullptr, narrow));
  std::u16string wide;
  EXPECT_FALSE(platform::narrowToWide(nullptr, wide));
}

TEST_F(AnsiTextTest, SizesAndShortBuffers) {
  // Size 0 asks for the size, terminator included; a short buffer fails rather than truncating.
  const char16_t* text = u"\u00E9t\u00E9";
  EXPECT_EQ(platform::wideToMultiByte(text, nullptr, 0), 4);
  char buf[4];
  EXPECT_EQ(platform::wideToMultiByte(text, buf, 3), 0);
  EXPECT_EQ(platform::wideToMultiByte(text, buf, 4), 4);
  EXPECT_STREQ(buf, "\xE9t\xE9");
  EXPECT_EQ(platform::multiByteToWide("\xE9t\xE9", nullptr, 0), 4);
  char16_t w[4];
  EXPECT_EQ(platform::multiByteToWide("\xE9t\xE9", w, 3), 0);
  EXPECT_EQ(platform::multiByteToWide("\xE9t\xE9", w, 4), 4);
  EXPECT_EQ(std::u16string(w), u"\u00E9t\u00E9");
}

}  // namespace
