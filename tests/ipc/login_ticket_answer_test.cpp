#include "ipc/channel_messages.h"

#include <gtest/gtest.h>

#include <string>

#include "base/pipe_test_support.h"

namespace {

using pipe_test::Le32;

// messageType, result and ticket field, cut or padded to `size` bytes.
std::string Message(uint32_t type, int32_t result, const std::string& field, size_t size) {
  std::string m = Le32(type) + Le32(static_cast<uint32_t>(result)) + field;
  // The size includes the 8 bytes before the field, so 2055 leaves 2047 field bytes, one short of
  // the full 2048.
  m.resize(size, '\0');
  return m;
}

TEST(LoginTicketAnswerTest, DecodesWellFormedAndMalformedMessages) {
  static const struct {
    const char* what;
    std::string bytes;
    // Expected return value: true once the type reads as 2, even if the rest is missing or reports
    // failure.
    bool isAnswer;
    bool success;
    std::string ticket;
  } cases[] = {
      {"empty", "", false, false, ""},
      {"three bytes of type 2", std::string("\x02\0\0", 3), false, false, ""},
      {"request type", Message(1, 0, "t", 2056), false, false, ""},
      {"report type", Message(3, 0, "t", 596), false, false, ""},
      {"type with a high byte set", Message(0x01000002u, 0, "t", 2056), false, false, ""},
      {"type alone", Le32(2), true, false, ""},
      {"type and result only", Message(2, 0, "", 8), true, false, ""},
      {"one byte short", Message(2, 0, "ticket", 2055), true, false, ""},
      {"short ticket", Message(2, 0, std::string("tk\0junk", 7), 2056), true, true, "tk"},
      {"field full, no terminator", Message(2, 0, std::string(2048, 'k'), 2056), true, true,
       std::string(2048, 'k')},
      {"bytes after the field ignored", Message(2, 0, std::string(2048, 'k') + "more", 2060),
       true, true, std::string(2048, 'k')},
      {"ticket with high bytes", Message(2, 0, "\xE4\xB8\xAD\xFF", 2056), true, true,
       "\xE4\xB8\xAD\xFF"},
      {"empty field", Message(2, 0, "", 2056), true, false, ""},
      {"result 5 with a ticket", Message(2, 5, "secret", 2056), true, false, ""},
      {"negative result", Message(2, -1, "secret", 2056), true, false, ""},
      {"result with only a high byte", Message(2, static_cast<int32_t>(0x80000000u), "s", 2056),
       true, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as the opposite of the expected value, so an output left unwritten fails the
    // comparison below.
    bool success = !c.success;
    std::string ticket = "untouched";
    ASSERT_EQ(DecodeLoginTicketAnswer(c.bytes, &success, &ticket), c.isAnswer);
    if (!c.isAnswer) {
      EXPECT_EQ(ticket, "untouched");
      continue;
    }
    EXPECT_EQ(success, c.success);
    // A failed answer must clear the ticket: result 5 with "secret" has to give "", not
    // "untouched".
    EXPECT_EQ(ticket, c.ticket);
  }
}

}  // namespace
