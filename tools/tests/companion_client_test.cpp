// The companion client program as the plug-in meets it: started with its options in a private
// runtime folder, spoken to over its pipe socket byte for byte, its two output streams read.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "base/pipe_test_support.h"
#include "qos/qel_qos_reporter.h"

extern char** environ;

namespace {

using pipe_test::Framed;
using pipe_test::Le32;
using pipe_test::RawSocket;

const std::string kChannelName = "6D1F04C7B92E4A83A5C0E71D384BF29A";
const std::string kRequest = Le32(1);

std::string Report(uint32_t id, std::vector<int32_t> ints, std::vector<std::string> texts) {
  const auto record = QelQosReporter::BuildRecord(id, false, ints, texts);
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

// One run of qel_companion_client; its standard output and error are collected as they come.
class Companion {
 public:
  Companion(const std::vector<std::string>& options, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{QEL_COMPANION_CLIENT};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> envText;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "QEL_COMPANION_TICKET=", 21) != 0) envText.push_back(*e);
    }
    envText.insert(envText.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(&e[0]);
    envp.push_back(nullptr);

    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    fds_[0] = out[0];
    fds_[1] = err[0];
  }
  ~Companion() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }

  bool started() const { return pid_ > 0; }
  const std::string& out() const { return text_[0]; }
  const std::string& err() const { return text_[1]; }

  // Reads output until `text` shows in stream 0 (stdout) or 1 (stderr), for at most timeoutMs.
  bool WaitFor(int stream, const std::string& text, int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (text_[stream].find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0 || !ReadSome(static_cast<int>(left))) return false;
    }
    return true;
  }

  // SIGTERM, then the exit code (or -1); whatever it printed until then is read.
  int Stop() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    return Wait();
  }
  // The exit code of a program that ends by itself (or -1).
  int Wait() {
    if (pid_ <= 0) return -1;
    while (ReadSome(10000)) {
    }
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  // False once both streams are closed or nothing came within timeoutMs.
  bool ReadSome(int timeoutMs) {
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    if (fds_[0] < 0 && fds_[1] < 0) return false;
    if (::poll(p, 2, timeoutMs) <= 0) return false;
    for (int i = 0; i < 2; ++i) {
      if (fds_[i] < 0 || (p[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(fds_[i], buffer, sizeof buffer);
      if (n > 0) {
        text_[i].append(buffer, static_cast<size_t>(n));
      } else {
        ::close(fds_[i]);
        fds_[i] = -1;
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int fds_[2] = {-1, -1};
  std::string text_[2];
};

class CompanionClientTest : public ::testing::Test {
 protected:
  std::string TicketFile(const std::string& content) {
    const std::string path = runtime_.path() + "/ticket";
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  // Waits for the program to serve, then connects as the plug-in does.
  RawSocket Connect(Companion& companion) {
    EXPECT_TRUE(companion.WaitFor(1, "serving")) << companion.err();
    return RawSocket::Connect(runtime_.SocketPath(kChannelName));
  }
  // One whole message: the length prefix, then that many bytes.
  static std::string ReadMessage(RawSocket& link) {
    const std::string prefix = link.ReadExact(4);
    if (prefix.size() != 4) return prefix;
    uint32_t size = 0;
    std::memcpy(&size, prefix.data(), 4);
    return link.ReadExact(size);
  }

  pipe_test::RuntimeDir runtime_;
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
    EXPECT_EQ(companion.Stop(), 0);
    EXPECT_EQ(companion.out().find(secret), std::string::npos);
    EXPECT_EQ(companion.err().find(secret), std::string::npos) << companion.err();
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
  ASSERT_TRUE(companion.WaitFor(0, "\"report\":10045")) << companion.err();
  EXPECT_EQ(companion.out(),
            "{\"report\":10043,\"name\":\"team_operation\",\"replace\":0,\"ints\":[0,12,1],"
            "\"texts\":[\"NO-7\"]}\n"
            "{\"report\":10045,\"name\":\"page_ready\",\"replace\":0,\"ints\":[0,350],"
            "\"texts\":[\"龙\"]}\n");
  EXPECT_NE(companion.err().find("rejected a report: report of 100 bytes, expected 596"),
            std::string::npos) << companion.err();
  EXPECT_NE(companion.err().find("rejected a report: report 10043: intCount 40"),
            std::string::npos) << companion.err();
  EXPECT_NE(companion.err().find("1 bytes: too short"), std::string::npos);
  EXPECT_NE(companion.err().find("type 77"), std::string::npos);
  link.Close();
  EXPECT_EQ(companion.Stop(), 0);
  EXPECT_NE(companion.err().find("stopped after 2 reports"), std::string::npos) << companion.err();
}

TEST_F(CompanionClientTest, NoAnswerAndCloseAfterCount) {
  // The request is left unanswered; the second message ends the link, so everything the
  // program sent back is on the socket before its end.
  Companion companion({"--ticket-file", TicketFile("tk"), "--no-answer", "--close-after", "2"});
  RawSocket link = Connect(companion);
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(link.WriteAll(Framed(kRequest) + Framed(Report(10040, {0}, {"1.0.0.0"}))));
  EXPECT_EQ(link.ReadExact(1), "");
  EXPECT_TRUE(companion.WaitFor(1, "closing the link after 2 messages")) << companion.err();
  EXPECT_NE(companion.err().find("left unanswered"), std::string::npos);

  // The pipe is served again, and the count starts afresh for the new link.
  ASSERT_TRUE(companion.WaitFor(1, "serving the pipe again")) << companion.err();
  link = RawSocket::Connect(runtime_.SocketPath(kChannelName));
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(link.WriteAll(Framed(Report(10047, {1}, {}))));
  ASSERT_TRUE(companion.WaitFor(0, "\"report\":10047")) << companion.err();
  ASSERT_TRUE(link.WriteAll(Framed(Report(10047, {2}, {}))));
  EXPECT_EQ(link.ReadExact(1), "");
  EXPECT_EQ(companion.Stop(), 0);
}

TEST_F(CompanionClientTest, BadOptionsAndTicketsStopAtStart) {
  static const struct {
    const char* what;
    std::vector<std::string> options;
    std::string ticket;
    const char* message;
  } cases[] = {
      {"unknown option", {"--secret", "x"}, "", "usage:"},
      {"result zero", {"--result", "0"}, "", "usage:"},
      {"close after zero", {"--close-after", "0"}, "", "usage:"},
      {"missing ticket file", {"--ticket-file", "/nonexistent/ticket"}, "", "cannot read"},
      {"empty ticket", {"--ticket-file", "FILE"}, "\n", "is empty"},
      {"ticket too long", {"--ticket-file", "FILE"}, std::string(2049, 'k'), "1 to 2048 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> options = c.options;
    for (auto& o : options) {
      if (o == "FILE") o = TicketFile(c.ticket);
    }
    Companion companion(options);
    EXPECT_EQ(companion.Wait(), 1);
    EXPECT_NE(companion.err().find(c.message), std::string::npos) << companion.err();
  }
}

}  // namespace
