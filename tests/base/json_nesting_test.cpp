/*
 * Checks a scan that decides from the raw characters whether JSON text nests deeper than a limit.
 * A table of small texts runs at a limit of 3, and where JsonCpp can parse a text, the depth of
 * the tree it builds must lead to the same verdict. Generated texts then probe the default limit
 * from both sides.
 */
#include "base/json_nesting.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <string>

namespace {

using base::JsonNestingWithin;
using base::kMaxJsonNesting;

// Nested(2, "[", "1", "]") gives [[1]]. An inner text that is itself a container adds its own
// level.
std::string Nested(size_t levels, const std::string& open, const std::string& inner,
                   const std::string& close) {
  std::string text;
  for (size_t i = 0; i < levels; ++i) text += open;
  text += inner;
  for (size_t i = 0; i < levels; ++i) text += close;
  return text;
}

// A scalar counts 0 and an empty container 1, so [[1]] has depth 2.
size_t DepthOf(const Json::Value& value) {
  if (!value.isArray() && !value.isObject()) return 0;
  size_t deepest = 0;
  for (const Json::Value& member : value) deepest = std::max(deepest, DepthOf(member));
  return deepest + 1;
}

bool Within(const std::string& text, size_t limit) {
  return JsonNestingWithin(text.data(), text.data() + text.size(), limit);
}

// In the escaped backslash row the string ends at the quote after the two backslashes, so the
// brackets behind it count: 1 + 3 = 4 levels, over the limit.
TEST(JsonNestingTest, CountsBracketsAsTheReaderSeesThem) {
  static const struct {
    const char* what;
    std::string text;
    bool within;  // at a limit of 3 levels
  } cases[] = {
      {"three arrays", "[[[]]]", true},
      {"four arrays", "[[[[]]]]", false},
      {"objects and arrays", R"({"a":{"b":[1]}})", true},
      {"one level more", R"({"a":{"b":[{}]}})", false},
      {"brackets inside a string", R"(["[[[[{{{{"])", true},
      {"an escaped quote keeps the string open", R"(["\"[[[["])", true},
      {"an escaped backslash lets the quote close it", R"(["\\",[[[]]]])", false},
      {"brackets inside a block comment", "[/* [[[[ */[]]", true},
      {"a quote inside a block comment opens no string", "[/* \" */[[[]]]]", false},
      {"brackets inside a line comment", "[// [[[[\n[]]", true},
      {"a line comment ends at a line feed", "[// \"\n[[[]]]]", false},
      {"a line comment ends at a carriage return", "[// \"\r[[[]]]]", false},
      {"text after the first value", "[[]] [[[[[[", true},
      {"objects after the first value", "{} {{{{{{", true},
      {"a stray closing bracket ends the reading", "] [[[[[[", true},
      {"an unterminated string", R"([["[[[[[[)", true},
      {"an unterminated comment", "[[/* [[[[[[", true},
      {"deep after leading blanks and a comment", " /* x */ [[[[1]]]]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Within(c.text, 3), c.within) << c.what;
    // Where JsonCpp reads the text, the depth it builds agrees with the scan.
    Json::Value root;
    // Texts that JsonCpp refuses, such as the unterminated string, are judged by the first
    // expectation alone.
    if (Json::Reader().parse(c.text, root, false)) {
      EXPECT_EQ(DepthOf(root) <= 3, c.within) << c.what << ": JsonCpp depth " << DepthOf(root);
    }
  }
}

TEST(JsonNestingTest, SixtyFourLevelsPassAndSixtyFiveDoNot) {
  EXPECT_EQ(kMaxJsonNesting, 64u);
  for (size_t levels : {64u, 65u}) {
    for (const std::string& text :
         {Nested(levels, "[", "1", "]"), Nested(levels, "{\"a\":", "1", "}"),
          Nested(levels / 2, "[{\"k\":", levels % 2 ? "{}" : "1", "}]")}) {
      // Each "[{" pair is two levels, so 64 takes 32 pairs around a 1, while 65 takes 32 pairs
      // around {}, which supplies the odd level.
      const bool expected = levels == 64;
      EXPECT_EQ(JsonNestingWithin(text.data(), text.data() + text.size()), expected)
          << levels << " levels: " << text.substr(0, 12);
    }
  }
  // Half a million levels are scanned without recursion.
  const std::string deep(500000, '[');
  EXPECT_FALSE(JsonNestingWithin(deep.data(), deep.data() + deep.size()));
  // A null range is empty text with no brackets, so it counts as within the limit.
  EXPECT_TRUE(JsonNestingWithin(nullptr, nullptr));
}

}  // namespace
