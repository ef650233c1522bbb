// Which page messages are of a type: the two spellings of the type member the overlay looks for.
#include <gtest/gtest.h>

#include "overlay/qel_overlay_bridge.h"

namespace {

TEST(MessageTypeTest, OnlyTheTwoSpellingsMatch) {
  static const struct {
    const char* text;
    bool close;
  } cases[] = {
      {"{\"type\":\"close\"}", true},
      {"{\"type\": \"close\"}", true},
      {"{\"type\" : \"close\"}", false},
      {"{\"type\":  \"close\"}", false},
      {"{\"type\":\"closed\"}", false},
      {"{\"type\":\"Close\"}", false},
      {"{\"data\":{\"type\":\"close\"}}", true},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MessageHasType(c.text, "close"), c.close) << c.text;
  EXPECT_FALSE(MessageHasType(nullptr, "close"));
  EXPECT_FALSE(MessageHasType("{\"type\":\"close\"}", nullptr));
}

}  // namespace
