#include "core/text_conversion.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextConversionTest, WideToUtf8EncodesEachUnitByItself) {
  static const struct {
    std::u16string wide;
    std::string utf8;
  } cases[] = {
      {u"", ""},
      {u"abc", "abc"},
      {std::u16string(u"a\0b", 3), std::string("a\0b", 3)},
      {u"\u007F\u0080", "\x7F\xC2\x80"},
      {u"\u07FF\u0800", "\xDF\xBF\xE0\xA0\x80"},
      {u"\u4E2D\uFFFF", "\xE4\xB8\xAD\xEF\xBF\xBF"},
      // A pair of surrogates is not combined: two three-byte sequences.
      {u"\U0001F600", "\xED\xA0\xBD\xED\xB8\x80"},
      {std::u16string(1, char16_t(0xDC00)), "\xED\xB0\x80"},
      // A lone high surrogate, alone, before other text and at the end.
      {std::u16string(1, char16_t(0xD83D)), "\xED\xA0\xBD"},
      {std::u16string(1, char16_t(0xD800)) + u"a", "\xED\xA0\x80" "a"},
      {u"a" + std::u16string(1, char16_t(0xDBFF)), "a\xED\xAF\xBF"},
  };
  for (const auto& c : cases) EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
}

TEST(TextConversionTest, Utf8ToWideYieldsOneUnitPerSequence) {
  static const struct {
    const char* what;
    std::string utf8;
    std::u16string wide;
  } cases[] = {
      {"empty", "", u""},
      {"ASCII with NUL", std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
      {"two and three bytes", "\xC3\xA9\xE4\xB8\xAD", u"\u00E9\u4E2D"},
      {"four bytes keep the low 16 bits", "\xF0\x9F\x98\x80", std::u16string(1, char16_t(0xF600))},
      {"five bytes use the last three", "\xF8\x81\x82\x83\x84", std::u16string(1, char16_t(0x20C4))},
      {"six bytes use the last three", "\xFC\x80\x80\x81\x82\x83",
       std::u16string(1, char16_t(0x1083))},
      {"continuation bytes are not checked", "\xC3\x41", std::u16string(1, char16_t(0xC1))},
      {"stray continuation byte", "a\x80" "b\xBF", u"a\uFFFDb\uFFFD"},
      {"truncated two bytes at the end", "a\xC3", u"a\uFFFD"},
      {"truncated three bytes at the end", "a\xE4\xB8", u"a\uFFFD"},
      {"truncated four bytes at the end", "\xF0\x9F\x98", u"\uFFFD"},
      {"lone 0xFF announces six bytes", "\xFF", u"\uFFFD"},
      {"text after a complete sequence survives", "\xE4\xB8\xAD" "z", u"\u4E2Dz"},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8ToWide(c.utf8), c.wide) << c.what;
}

// Long ASCII runs are converted a block at a time: a unit or sequence of other text at any
// position of such a run, and a text that ends inside a block, must give the same result as
// converting the pieces one by one.
TEST(TextConversionTest, OtherTextAnywhereInsideAsciiRuns) {
  static const struct {
    std::u16string wide;
    std::string utf8;
  } pieces[] = {{u"\u00E9", "\xC3\xA9"}, {u"\u4E2D", "\xE4\xB8\xAD"}, {u"\u0080", "\xC2\x80"}};
  const std::string ascii = "abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGHIJ";
  const std::u16string ascii16(ascii.begin(), ascii.end());
  for (const auto& piece : pieces) {
    for (size_t at = 0; at <= ascii.size(); ++at) {
      const std::u16string wide = ascii16.substr(0, at) + piece.wide + ascii16.substr(at);
      const std::string utf8 = ascii.substr(0, at) + piece.utf8 + ascii.substr(at);
      EXPECT_EQ(WideToUtf8(wide), utf8) << "at " << at;
      EXPECT_EQ(Utf8ToWide(utf8), wide) << "at " << at;
      // A stray continuation byte there, and the text cut inside the sequence.
      EXPECT_EQ(Utf8ToWide(ascii.substr(0, at) + "\x80" + ascii.substr(at)),
                ascii16.substr(0, at) + u"\uFFFD" + ascii16.substr(at))
          << "at " << at;
      EXPECT_EQ(Utf8ToWide(ascii.substr(0, at) + piece.utf8.substr(0, 1)),
                ascii16.substr(0, at) + u"\uFFFD")
          << "at " << at;
    }
    for (size_t length = 0; length <= ascii.size(); ++length) {
      EXPECT_EQ(WideToUtf8(ascii16.substr(0, length)), ascii.substr(0, length));
      EXPECT_EQ(Utf8ToWide(ascii.substr(0, length)), ascii16.substr(0, length));
    }
  }
}

// Every 16-bit unit, surrogates included, survives the trip through UTF-8.
TEST(TextConversionTest, EveryUnitRoundTrips) {
  std::u16string all;
  for (uint32_t u = 0; u <= 0xFFFF; ++u) all.push_back(static_cast<char16_t>(u));
  EXPECT_EQ(Utf8ToWide(WideToUtf8(all)), all);
}

// Cutting valid text anywhere keeps every complete unit and turns a cut sequence into one U+FFFD.
TEST(TextConversionTest, EveryCutOfValidTextKeepsTheCompletePrefix) {
  const std::u16string wide = u"a\u00E9\u4E2D\U0001F600z";
  const std::string utf8 = WideToUtf8(wide);
  const size_t ends[] = {1, 3, 6, 9, 12, 13};  // where each unit's sequence ends
  ASSERT_EQ(utf8.size(), 13u);
  for (size_t cut = 0; cut <= utf8.size(); ++cut) {
    size_t complete = 0;
    bool onBoundary = cut == 0;
    for (size_t end : ends) {
      if (end <= cut) ++complete;
      if (end == cut) onBoundary = true;
    }
    std::u16string expected = wide.substr(0, complete);
    if (!onBoundary) expected.push_back(u'\uFFFD');
    EXPECT_EQ(Utf8ToWide(utf8.substr(0, cut)), expected) << "cut at " << cut;
  }
}

}  // namespace
