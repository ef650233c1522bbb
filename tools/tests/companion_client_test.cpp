// The companion client program as the plug-in meets it: started with its options in a private
// runtime folder, spoken to over its pipe socket byte for byte, its two output streams read.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "peers/pipe_test_support.h"
#include "qos/qel_qos_reporter.h"
#include "support/child_program.h"
#include "support/runtime_folder.h"

namespace {

using pipe_test::Framed;
using pipe_test::Le32;
using pipe_test::RawSocket;

// No test passes --pipe-name, so this has to be the name the program serves when none is given;
// Connect checks it through the socket path the program prints.
const std::string kChannelName = "6D1F04C7B92E4A83A5C0E71D384BF29A";
// The ticket request is a bare message type without a body: four bytes before Framed adds the
// length prefix. Its answer carries type 2.
const std::string kRequest = Le32(1);

// Gives the reporter's record as raw bytes without a length prefix, so a test can damage them
// before Framed wraps them. The false argument shows up as "replace":0 in the JSON line.
std::string Report(uint32_t id, std::vector<int32_t> ints, std::vector<std::string> texts) {
  const auto record = QelQosReporter::BuildRecord(id, false, ints, texts);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// One run of qel_companion_client, without the ticket the test's own environment may hold, its
// standard error kept.
class Companion : public ChildProgram {
 public:
  explicit Companion(const std::vector<std::string>& options,
                     const std::vector<std::string>& env = {})
      : ChildProgram(QEL_COMPANION_CLIENT, options, ToolOptions(env)) {}

 private:
  static Options ToolOptions(const std::vector<std::string>& env) {
    Options tool;
    tool.env = env;
    tool.unset = {"QEL_COMPANION_TICKET"};
    tool.keepErrors = true;
    return tool;
  }
};

class CompanionClientTest : public ::testing::Test {
 protected:
  std::string TicketFile(const std::string& content) {
    const std::string path = runtime_.path() + "/ticket";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Waits for the program to serve, then connects as the plug-in does. It names the socket
  // file it serves, not the Windows name of the pipe.
  RawSocket Connect(Companion& companion) {
    const std::string socket = runtime_.SocketPath(kChannelName);
    EXPECT_TRUE(companion.WaitForErrors("companion: serving " + socket + "\n"))
        << companion.errors();
    return RawSocket::Connect(socket);
  }
  // One whole message: the length prefix, then that many bytes.
  static std::string ReadMessage(RawSocket& link) {
    const std::string prefix = link.ReadExact(4);
    if (prefix.size() != 4) return prefix;
    uint32_t size = 0;
    std::memcpy(&size, prefix.data(), 4);
    return link.ReadExact(size);
  }

  RuntimeFolder runtime_;
};

TEST_F(CompanionClientTest, TicketAnswersFollowTheOptions) {
  const std::string secret = "tk-7f3a9c-one-run-only";
  static const struct {
    const char* what;
    std::vector<std::string> options;
    std::vector<std::string> env;
    size_t size;
    int32_t result;
    std::string ticket;
  } cases[] = {
      {"from the ticket file, line break dropped", {"--ticket-file", "FILE"}, {}, 2056, 0, secret},
      {"from the environment", {}, {"QEL_COMPANION_TICKET=" + secret}, 2056, 0, secret},
      {"no ticket configured", {}, {}, 2056, 1, ""},
      {"a chosen result", {"--ticket-file", "FILE", "--result", "-7"}, {}, 2056, -7, ""},
      {"one byte short", {"--ticket-file", "FILE", "--short-answer"}, {}, 2055, 0, secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = c.options;
    for (auto& o : options) {
      if (o == "FILE") o = TicketFile(secret + "\n");
    }
    Companion companion(options, c.env);
    ASSERT_TRUE(companion.started());
    RawSocket link = Connect(companion);
    ASSERT_TRUE(link.valid());
    ASSERT_TRUE(link.WriteAll(Framed(kRequest)));
    const std::string answer = ReadMessage(link);
    ASSERT_EQ(answer.size(), c.size);
    EXPECT_EQ(answer.substr(0, 4), Le32(2));
    EXPECT_EQ(answer.substr(4, 4), Le32(static_cast<uint32_t>(c.result)));
    const std::string field = answer.substr(8);
    EXPECT_EQ(field.substr(0, field.find('\0')), c.ticket);
    EXPECT_EQ(field.find_first_not_of('\0', c.ticket.size()), std::string::npos);
    link.Close();
    EXPECT_EQ(companion.Stop(), 0) << companion.errors();
    EXPECT_EQ(companion.output().find(secret), std::string::npos);
    EXPECT_EQ(companion.errors().find(secret), std::string::npos) << companion.errors();
  }
}

TEST_F(CompanionClientTest, ReportsBecomeJsonLinesAndMalformedOnesAreRejected) {
  Companion companion({});
  RawSocket link = Connect(companion);
  ASSERT_TRUE(link.valid());
  std::string wrongCount = Report(10043, {0, 1}, {});
  wrongCount[12] = 40;  // intCount
  ASSERT_TRUE(link.WriteAll(Framed(Report(10043, {0, 12, 1}, {"NO-7"})) +
                            Framed(std::string(100, '\x03').replace(0, 4, Le32(3))) +
                            Framed(wrongCount) + Framed("\x09") + Framed(Le32(77)) +
                            Framed(Report(10045, {0, 350}, {"龙"}))));
  ASSERT_TRUE(companion.WaitForOutput("\"report\":10045")) << companion.errors();
  EXPECT_EQ(companion.output(),
            "{\"report\":10043,\"name\":\"team_operation\",\"replace\":0,\"ints\":[0,12,1],"
            "\"texts\":[\"NO-7\"]}\n"
            "{\"report\":10045,\"name\":\"page_ready\",\"replace\":0,\"ints\":[0,350],"
            "\"texts\":[\"龙\"]}\n");
  EXPECT_NE(companion.errors().find("rejected a report: report of 100 bytes, expected 596"),
            std::string::npos) << companion.errors();
  EXPECT_NE(companion.errors().find("rejected a report: report 10043: intCount 40"),
            std::string::npos) << companion.errors();
  EXPECT_NE(companion.errors().find("1 bytes: too short"), std::string::npos);
  EXPECT_NE(companion.errors().find("type 77"), std::string::npos);
  link.Close();
  EXPECT_EQ(companion.Stop(), 0) << companion.errors();
  EXPECT_NE(companion.errors().find("stopped after 2 reports"), std::string::npos)
      << companion.errors();
  // The client closing its end is how every run ends, not a failure of the link.
  EXPECT_NE(companion.errors().find("client disconnected (it closed the pipe)\n"),
            std::string::npos)
      << companion.errors();
  EXPECT_EQ(companion.errors().find("code 109"), std::string::npos) << companion.errors();
}

TEST_F(CompanionClientTest, NoAnswerAndCloseAfterCount) {
  // The request is left unanswered; the second message ends the link, so everything the
  // program sent back is on the socket before its end.
  Companion companion({"--ticket-file", TicketFile("tk"), "--no-answer", "--close-after", "2"});
  RawSocket link = Connect(companion);
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(link.WriteAll(Framed(kRequest) + Framed(Report(10040, {0}, {"1.0.0.0"}))));
  EXPECT_EQ(link.ReadExact(1), "");
  EXPECT_TRUE(companion.WaitForErrors("closing the link after 2 messages")) << companion.errors();
  EXPECT_NE(companion.errors().find("left unanswered"), std::string::npos);

  // The pipe is served again, and the count starts afresh for the new link.
  ASSERT_TRUE(companion.WaitForErrors("serving the pipe again")) << companion.errors();
  link = RawSocket::Connect(runtime_.SocketPath(kChannelName));
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(link.WriteAll(Framed(Report(10047, {1}, {}))));
  ASSERT_TRUE(companion.WaitForOutput("\"report\":10047")) << companion.errors();
  ASSERT_TRUE(link.WriteAll(Framed(Report(10047, {2}, {}))));
  EXPECT_EQ(link.ReadExact(1), "");
  EXPECT_EQ(companion.Stop(), 0) << companion.errors();
}

TEST_F(CompanionClientTest, BadOptionsAndTicketsStopAtStart) {
  static const struct {
    const char* what;
    std::vector<std::string> options;
    std::string ticket;
    int exitCode;
    const char* message;
  } cases[] = {
      {"unknown option", {"--secret", "x"}, "", 2, "unrecognised option '--secret'"},
      {"stray word", {"now"}, "", 2, "too many positional options"},
      {"value missing", {"--result"}, "", 2, "for option '--result' is missing"},
      {"result zero", {"--result", "0"}, "", 2, "('0') for option '--result' is invalid"},
      {"result not a number", {"--result", "1e3"}, "", 2, "('1e3') for option '--result'"},
      {"close after zero", {"--close-after", "0"}, "", 2, "('0') for option '--close-after'"},
      {"close after too many", {"--close-after", "1000001"}, "", 2, "from 1 to 1000000"},
      {"missing ticket file", {"--ticket-file", "/nonexistent/ticket"}, "", 2,
       "for option '--ticket-file' is invalid: No such file or directory"},
      {"ticket file is a folder", {"--ticket-file", "/"}, "", 2, "it is a folder"},
      {"empty ticket file", {"--ticket-file", "FILE"}, "", 1, "/ticket holds no ticket: it is empty"},
      {"a line break alone", {"--ticket-file", "FILE"}, "\r\n", 1,
       "holds no ticket: it holds a line break and nothing else"},
      {"ticket too long", {"--ticket-file", "FILE"}, std::string(2049, 'k'), 1,
       "must be 1 to 2048 bytes; it has 2049"},
      {"ticket with a zero byte", {"--ticket-file", "FILE"}, std::string("tk\0x", 4), 1,
       "holds a zero byte"},
      {"ticket file twice", {"--ticket-file", "FILE", "--ticket-file", "FILE"}, "tk", 2,
       "option '--ticket-file' cannot be specified more than once"},
      {"empty pipe name", {"--pipe-name", ""}, "", 2,
       "for option '--pipe-name' is invalid: a pipe name cannot be empty"},
      {"pipe name with a slash", {"--pipe-name", "a/b"}, "", 2,
       "('a/b') for option '--pipe-name' is invalid: a pipe name takes no / or \\"},
      {"pipe name with a backslash", {"--pipe-name", "a\\b"}, "", 2, "takes no / or \\"},
      {"pipe name ..", {"--pipe-name", ".."}, "", 2, "is not . or .."},
      {"pipe name too long", {"--pipe-name", std::string(235, 'p')}, "", 2,
       "a pipe name has at most 234 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = c.options;
    for (auto& o : options) {
      if (o == "FILE") o = TicketFile(c.ticket);
    }
    Companion companion(options);
    EXPECT_EQ(companion.WaitExit(), c.exitCode);
    EXPECT_NE(companion.errors().find(c.message), std::string::npos) << companion.errors();
    if (c.exitCode == 2) {
      EXPECT_NE(companion.errors().find("--help"), std::string::npos);
    }
  }
}

// A pipe that cannot be served is named as this system has it (the socket file on POSIX), with the
// code and the system's words for it, and the hint fits the cause.
TEST_F(CompanionClientTest, APipeThatCannotBeServedSaysWhy) {
  Companion first({"--pipe-name", "busy"});
  ASSERT_TRUE(first.WaitForErrors("companion: serving " + runtime_.SocketPath("busy") + "\n"))
      << first.errors();
  Companion second({"--pipe-name", "busy"});
  EXPECT_EQ(second.WaitExit(), 1);
  EXPECT_NE(second.errors().find("companion: cannot serve the pipe " + runtime_.SocketPath("busy") +
                              " (code 231 (Device or resource busy): another companion client "
                              "serves it)"),
            std::string::npos)
      << second.errors();
  EXPECT_EQ(first.Stop(), 0) << first.errors();

  // A name that fits no socket address in this runtime folder: no hint of another companion.
  Companion tooLong({"--pipe-name", std::string(120, 'p')});
  EXPECT_EQ(tooLong.WaitExit(), 1);
  EXPECT_NE(tooLong.errors().find("companion: cannot serve the pipe loam_base_pipe" +
                               std::string(120, 'p') + " (code 123 ("),
            std::string::npos)
      << tooLong.errors();
  EXPECT_NE(tooLong.errors().find("longer than a socket address holds"), std::string::npos)
      << tooLong.errors();
  EXPECT_EQ(tooLong.errors().find("\\\\.\\pipe"), std::string::npos) << tooLong.errors();
  EXPECT_EQ(tooLong.errors().find("another companion"), std::string::npos) << tooLong.errors();
}

TEST_F(CompanionClientTest, HelpDescribesEveryOptionOnStandardOutput) {
  Companion companion({"--help"});
  EXPECT_EQ(companion.WaitExit(), 0);
  EXPECT_EQ(companion.errors(), "");
  for (const char* option : {"--ticket-file FILE", "--result N", "--short-answer", "--no-answer",
                             "--close-after N", "--pipe-name NAME", "--stop-at-input-end",
                             "--help"}) {
    EXPECT_NE(companion.output().find(std::string("  ") + option + " "), std::string::npos)
        << option;
  }
  // The pipe is named as it is found on this system, not by its Windows name alone. The help
  // wraps its lines, so blanks are compared as one.
  std::string words;
  for (const char c : companion.output()) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank || (!words.empty() && words.back() != ' ')) words += blank ? ' ' : c;
  }
  EXPECT_NE(words.find("the socket file loam_base_pipe<NAME> in $XDG_RUNTIME_DIR, or in "
                       "/tmp/loam-<uid> when that is unset"),
            std::string::npos)
      << words;
}

}  // namespace
