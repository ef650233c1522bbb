// The standard UTF-16 <-> UTF-8 conversion of platform/text.h: pairs, unpaired halves, and
// malformed UTF-8 of each kind, which is replaced byte by byte.
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TextTest, ToUtf8CombinesPairsAndReplacesUnpairedSurrogates) {
  static const struct {
    std::u16string text;
    std::string utf8;
    bool unpaired;
  } cases[] = {
      {u"", "", false},
      {u"Ashblade", "Ashblade", false},
      {u"\u00e9\u20ac", "\xC3\xA9\xE2\x82\xAC", false},
      {u"\U0001F600", "\xF0\x9F\x98\x80", false},          // D83D DE00
      {u"\U0010FFFF", "\xF4\x8F\xBF\xBF", false},          // DBFF DFFF
      {std::u16string(1, char16_t(0xD83D)), "\xEF\xBF\xBD", true},
      {std::u16string(1, char16_t(0xDE00)), "\xEF\xBF\xBD", true},
      {u"a" + std::u16string(1, char16_t(0xD83D)) + u"b", "a\xEF\xBF\xBD" "b", true},
      // A low half before its high half is two unpaired halves.
      {std::u16string{char16_t(0xDE00), char16_t(0xD83D)}, "\xEF\xBF\xBD\xEF\xBF\xBD", true},
      // Two high halves, then a pair: only the first is unpaired.
      {std::u16string{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)},
       "\xEF\xBF\xBD\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::ToUtf8(c.text), c.utf8);
    EXPECT_EQ(platform::HasUnpairedSurrogate(c.text), c.unpaired) << c.utf8;
  }
}

TEST(TextTest, FromUtf8ReplacesEachByteThatBeginsNoWellFormedSequence) {
  const std::u16string r(1, char16_t(0xFFFD));
  static const struct {
    std::string utf8;
    std::u16string text;
  } cases[] = {
      {"", u""},
      {"Ashblade", u"Ashblade"},
      {"\xC3\xA9\xE2\x82\xAC", u"\u00e9\u20ac"},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
      {"\x80", r},                                // a continuation byte alone
      {"\xC0\xAF", r + r},                        // overlong '/'
      {"\xE0\x80\xAF", r + r + r},                // overlong '/'
      {"\xED\xA0\x80", r + r + r},                // an encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},        // beyond U+10FFFF
      {"\xE2\x82", r + r},                        // cut short at the end
      {"\xE2\x82" "a", r + r + u"a"},             // cut short before ASCII
      {"\xF8\x88\x80\x80\x80", r + r + r + r + r}, // five-byte form
      {"\xFF" "a", r + u"a"},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::FromUtf8(c.utf8), c.text) << c.utf8;
}

// Page messages encode each surrogate half on its own (ED A0..AF xx, ED B0..BF xx); a text frame
// must carry the standard form.
TEST(TextTest, PairEncodedSurrogatesJoinsHalvesAndReplacesWhatIsNotWellFormed) {
  const std::string r = "\xEF\xBF\xBD";
  const std::string high = "\xED\xA0\xBD";  // D83D
  const std::string low = "\xED\xB8\x80";   // DE00
  static const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"{\"nameId\":\"Ashblade\"}", "{\"nameId\":\"Ashblade\"}"},
      {"\xC3\xA9\xE2\x82\xAC", "\xC3\xA9\xE2\x82\xAC"},
      {high + low, "\xF0\x9F\x98\x80"},
      {"\xED\xAF\xBF\xED\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // DBFF DFFF
      {"a" + high + "b", "a" + r + "b"},
      {low + high, r + r},
      {high + high + low, r + "\xF0\x9F\x98\x80"},
      {high, r},
      {high + "\xED\xB8", r + r + r},            // the low half cut short at the end
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // already standard
      {"\x80", r},
      {"\xC0\xAF", r + r},
      {"\xF4\x90\x80\x80", r + r + r + r},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::PairEncodedSurrogates(c.in), c.out) << c.in;
}

}  // namespace
