/*
 * Checks the conversion between the pipe's fixed-size binary messages and what the companion
 * client handles, by direct calls with no process or socket. Reports go through DecodeQosReport,
 * which yields one JSON line or an error text, and ticket answers come from
 * BuildLoginTicketAnswer. Records are mainly filled by hand, so that they can hold bytes and
 * counts a well-behaved sender would not produce. One record from QelQosReporter ties the decoder
 * to the real sender's layout.
 */
#include "companion_client/companion_messages.h"

#include <gtest/gtest.h>

#include <cstring>

#include "qos/qel_qos_report.h"
#include "qos/qel_qos_reporter.h"

namespace qeltools {
namespace {

std::string Bytes(const tagZRQelReqQosReport& r) {
  return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// Zeroing the record first is what terminates the texts, since memcpy brings no zero byte of its
// own, and it leaves the replace flag at 0. Nothing is checked here: callers must keep the counts
// within the arrays and each text under 128 bytes.
tagZRQelReqQosReport Record(uint32_t id, std::vector<int32_t> ints, std::vector<std::string> texts) {
  tagZRQelReqQosReport r;
  std::memset(&r, 0, sizeof r);
  r.messageType = 3;
  r.reportId = id;
  r.intCount = static_cast<uint32_t>(ints.size());
  r.stringCount = static_cast<uint32_t>(texts.size());
  for (size_t i = 0; i < ints.size(); ++i) r.ints[i] = ints[i];
  for (size_t i = 0; i < texts.size(); ++i) std::memcpy(r.strings[i], texts[i].data(), texts[i].size());
  return r;
}

TEST(CompanionMessages, DecodesReportsIntoOneJsonLine) {
  std::string json, error;
  ASSERT_TRUE(DecodeQosReport(Bytes(Record(10043, {0, 12, 1, -3, 7}, {"CODE \"x\"\t中"})), &json, &error))
      << error;
  EXPECT_EQ(json,
            "{\"report\":10043,\"name\":\"team_operation\",\"replace\":0,\"ints\":[0,12,1,-3,7],"
            "\"texts\":[\"CODE \\\"x\\\"\\t中\"]}");

  // The reporter's own record decodes to what went in, a text cut at 127 bytes included.
  const auto built = QelQosReporter::BuildRecord(10047, true, {0, 1}, {"run", std::string(200, 'a')});
  // Of the 200 letters 127 remain, as the last byte of the 128-byte slot is kept for the
  // terminator. The json string is reused between calls, so these full comparisons also show that
  // it is replaced and not appended to.
  ASSERT_TRUE(DecodeQosReport(Bytes(built), &json, &error)) << error;
  EXPECT_EQ(json, "{\"report\":10047,\"name\":\"status\",\"replace\":1,\"ints\":[0,1],\"texts\":[\"run\",\"" +
                      std::string(127, 'a') + "\"]}");

  // An id without a known name is still a valid report, and so is one with no ints and no texts.
  ASSERT_TRUE(DecodeQosReport(Bytes(Record(12345, {}, {})), &json, &error));
  EXPECT_EQ(json, "{\"report\":12345,\"name\":\"unknown\",\"replace\":0,\"ints\":[],\"texts\":[]}");
}

TEST(CompanionMessages, BrokenUtf8InATextIsShownAsReplacement) {
  std::string json, error;
  // A cut inside a three-byte character leaves two lead bytes at the end.
  ASSERT_TRUE(DecodeQosReport(Bytes(Record(10040, {}, {"ab\xE4\xB8"})), &json, &error));
  // The search ends after the first U+FFFD, so the test leaves open whether the two stray bytes
  // become one replacement or two.
  EXPECT_NE(json.find("\"ab\xEF\xBF\xBD"), std::string::npos) << json;
}

// The halves of U+1F409 are D83D and DC09, which encoded singly give ED A0 BD and ED B0 89; the
// decoder has to join them into F0 9F 90 89. A lone half becomes one U+FFFD, and the z after it
// must survive.
TEST(CompanionMessages, CharactersBeyondTheBmpArePrintedWhole) {
  // U+1F409 as standard UTF-8, as two halves encoded one unit at a time (the plug-in's own rule),
  // and a high half with no partner.
  static const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"a\xF0\x9F\x90\x89", "a\xF0\x9F\x90\x89"},
      {"a\xED\xA0\xBD\xED\xB0\x89", "a\xF0\x9F\x90\x89"},
      {"a\xED\xA0\xBDz", "a\xEF\xBF\xBDz"},
  };
  for (const auto& c : cases) {
    std::string json, error;
    ASSERT_TRUE(DecodeQosReport(Bytes(Record(10043, {}, {c.text})), &json, &error)) << error;
    EXPECT_NE(json.find(std::string("\"texts\":[\"") + c.printed + "\"]"), std::string::npos)
        << json;
  }
}

TEST(CompanionMessages, RejectsMalformedRecords) {
  // Each bad record is a copy of this one with a single thing changed, so the reason reported can
  // be matched to that change.
  auto good = Record(10043, {1}, {"x"});
  auto tooManyInts = good;
  tooManyInts.intCount = 17;
  auto tooManyTexts = good;
  tooManyTexts.stringCount = 5;
  auto unterminated = good;
  std::memset(unterminated.strings[0], 'z', 128);
  auto wrongType = good;
  wrongType.messageType = 2;
  static const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"short", Bytes(good).substr(0, 595), "595 bytes"},
      {"long", Bytes(good) + "x", "597 bytes"},
      {"empty", std::string(), "0 bytes"},
      {"ints", Bytes(tooManyInts), "intCount 17"},
      {"texts", Bytes(tooManyTexts), "stringCount 5"},
      {"unterminated", Bytes(unterminated), "no terminator"},
      {"type", Bytes(wrongType), "message type 2"},
  };
  for (const auto& c : cases) {
    std::string json = "untouched", error;
    EXPECT_FALSE(DecodeQosReport(c.bytes, &json, &error)) << c.what;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    // A rejected record must leave the caller's json as it was.
    EXPECT_EQ(json, "untouched") << c.what;
  }
}

TEST(CompanionMessages, LoginTicketAnswerLayout) {
  const std::string answer = BuildLoginTicketAnswer(0, "tk-1", false);
  ASSERT_EQ(answer.size(), 2056u);
  // The explicit length is needed because a plain literal would end at its first zero byte.
  EXPECT_EQ(answer.substr(0, 8), std::string("\x02\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(answer.substr(8, 5), std::string("tk-1\0", 5));
  // Offset 12 is the 8 header bytes plus the 4 of "tk-1"; from there on the answer is padding.
  EXPECT_EQ(answer.find_first_not_of('\0', 12), std::string::npos);

  const std::string failed = BuildLoginTicketAnswer(-2, "", false);
  EXPECT_EQ(failed.substr(4, 4), std::string("\xFE\xFF\xFF\xFF", 4));

  const std::string full = BuildLoginTicketAnswer(0, std::string(3000, 'k'), false);
  ASSERT_EQ(full.size(), 2056u);
  // A ticket of 3000 bytes is cut to 2048 and fills the field, leaving no room for a terminator.
  EXPECT_EQ(full.substr(8), std::string(2048, 'k'));

  EXPECT_EQ(BuildLoginTicketAnswer(0, "tk", true).size(), 2055u);
}

}  // namespace
}  // namespace qeltools
