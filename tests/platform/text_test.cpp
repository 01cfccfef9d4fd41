// SPDX-License-Identifier: MIT OR Apache-2.0
// UTF-16 <-> UTF-8 conversion of the platform layer.
#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

// The cases cover each UTF-8 length: the empty string, ASCII in one byte, accented letters in two,
// CJK in three, a character past U+FFFF in four bytes and a UTF-16 surrogate pair, and the bounds
// U+0080, U+07FF, U+0800 and U+FFFF where the byte count changes.
TEST(TextTest, RoundTripsEveryPlane) {
  struct Case {
    std::u16string wide;
    std::string narrow;
  };
  const Case cases[] = {
      {u"", ""},
      {u"out.wav", "out.wav"},
      {u"d\u00E9j\u00E0", "d\xC3\xA9j\xC3\xA0"},
      {u"\u58F0\u97F3", "\xE5\xA3\xB0\xE9\x9F\xB3"},
      {u"\U0001F3A4.mp3", "\xF0\x9F\x8E\xA4.mp3"},  // surrogate pair
      {u"\uFFFF\u0080\u07FF\u0800", "\xEF\xBF\xBF\xC2\x80\xDF\xBF\xE0\xA0\x80"},
  };
  // Each case is converted both ways, so either direction must give back the other text exactly.
  for (const auto& c : cases) {
    std::string narrow;
    ASSERT_TRUE(platform::wideToNarrow(c.wide.c_str(), narrow));
    EXPECT_EQ(narrow, c.narrow);
    std::u16string wide;
    ASSERT_TRUE(platform::narrowToWide(c.narrow.c_str(), wide));
    EXPECT_EQ(wide, c.wide);
  }
}

TEST(TextTest, RejectsWhatCannotBeConverted) {
  std::string narrow;
  std::u16string wide;
  // A high surrogate followed by a letter, and a low surrogate with no high one before it, stand
  // for no code point.
  const char16_t loneHigh[] = {u'a', 0xD800, u'b', 0};
  const char16_t loneLow[] = {0xDC00, 0};
  EXPECT_FALSE(platform::wideToNarrow(loneHigh, narrow));
  EXPECT_FALSE(platform::wideToNarrow(loneLow, narrow));
  EXPECT_FALSE(platform::wideToNarrow(nullptr, narrow));
  // Refused: an overlong form, an encoded surrogate, a code point above U+10FFFF, a lone
  // continuation byte, and a sequence cut short.
  for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\x80", "\xE5\xA3"}) {
    EXPECT_FALSE(platform::narrowToWide(bad, wide)) << bad;
  }
}

TEST(TextTest, SizesAndShortBuffers) {
  // As the system's conversion: size 0 asks for the size, terminator included; a short buffer
  // fails rather than truncating.
  const char16_t* text = u"\u00E9t\u00E9";
  // Worked size: each é takes two bytes and t one, so 2 + 1 + 2 = 5, plus the terminator gives 6.
  EXPECT_EQ(platform::wideToMultiByte(text, nullptr, 0), 6);
  char buf[6];
  // A buffer of 5 has no room for the terminator, so the call returns 0.
  EXPECT_EQ(platform::wideToMultiByte(text, buf, 5), 0);
  EXPECT_EQ(platform::wideToMultiByte(text, buf, 6), 6);
  EXPECT_STREQ(buf, "\xC3\xA9t\xC3\xA9");
  // Four UTF-8 bytes make one code point, which needs two UTF-16 units; with the terminator that
  // is 3.
  EXPECT_EQ(platform::multiByteToWide("\xF0\x9F\x8E\xA4", nullptr, 0), 3);
  char16_t w[3];
  EXPECT_EQ(platform::multiByteToWide("\xF0\x9F\x8E\xA4", w, 2), 0);
  EXPECT_EQ(platform::multiByteToWide("\xF0\x9F\x8E\xA4", w, 3), 3);
  EXPECT_EQ(w[0], 0xD83C);
  EXPECT_EQ(w[1], 0xDFA4);
}

}  // namespace
