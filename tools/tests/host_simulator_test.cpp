// The host simulator program as a person or a script runs it: its command line, its checks of
// a match script with line numbers, and how SIGINT and SIGTERM end a replay with the plug-in
// loaded from an install folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support/child_program.h"
#include "support/runtime_folder.h"

namespace {


class HostSimulatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A dev install folder with the plug-in and nothing of the overlay, a settings file of its
    // own and (RuntimeFolder) a pipe folder of its own.
    install_ = runtime_.path() + "/install";
    // A fatal failure in SetUp makes gtest skip the test body, so no simulator starts against a
    // half-built install folder.
    ASSERT_EQ(::mkdir(install_.c_str(), 0700), 0);
    // The libraries are linked, not copied. symlink succeeds even when its target does not exist,
    // so a library that was not built shows up only when a simulator tries to load it.
    for (const char* file : {"libQelHelper.so", "libqelsys.so"}) {
      const std::string from = std::string(QEL_TEST_LIB_DIR) + "/" + file;
      ASSERT_EQ(::symlink(from.c_str(), (install_ + "/" + file).c_str()), 0) << from;
    }
    // Kept in NAME=value form because Start hands it to the child as it stands. Nothing here
    // creates the settings file itself.
    settings_ = "QEL_SETTINGS_FILE=" + runtime_.path() + "/mvdebug.txt";
  }

  std::string Script(const std::string& name, const std::string& text) {
    const std::string path = runtime_.path() + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  // The simulator with the settings file of the case, its standard error kept.
  std::unique_ptr<ChildProgram> Start(const std::vector<std::string>& options) {
    ChildProgram::Options tool;
    tool.env = {settings_};
    tool.keepErrors = true;
    return std::make_unique<ChildProgram>(QEL_HOST_SIMULATOR, options, tool);
  }

  RuntimeFolder runtime_;
  std::string install_;
  std::string settings_;
};

TEST_F(HostSimulatorTest, HelpDescribesEveryOptionOnStandardOutput) {
  auto simulator = Start({"--help"});
  EXPECT_EQ(simulator->WaitExit(), 0);
  EXPECT_EQ(simulator->errors(), "");
  for (const char* option : {"--install DIR", "--script FILE", "--check", "--plugin FILE",
                             "--swapchain-delay MS", "--size WxH", "--stay", "--help"}) {
    EXPECT_NE(simulator->output().find(std::string("  ") + option + " "), std::string::npos)
        << option << "\n"
        << simulator->output();
  }
}

TEST_F(HostSimulatorTest, UsageErrorsNameTheOptionAndExitWith2) {
  const std::string file = Script("plain.jsonl", "{\"step\":\"quit\"}\n");
  static const struct {
    std::vector<std::string> options;
    std::string message;
  } cases[] = {
      {{"--install", "DIR", "--size", "12"}, "('12') for option '--size' is invalid"},
      {{"--install", "DIR", "--size", "0x720"}, "('0x720') for option '--size' is invalid"},
      {{"--install", "DIR", "--size", "1280x720x2"}, "option '--size'"},
      {{"--install", "DIR", "--swapchain-delay", "abc"},
       "('abc') for option '--swapchain-delay' is invalid"},
      {{"--install", "DIR", "--swapchain-delay", "-1"}, "option '--swapchain-delay'"},
      {{"--install", "DIR", "--swapchain-delay", "3600001"}, "from 0 to 3600000"},
      {{"--install", "DIR", "--script", "DIR"},
       "for option '--script' is invalid: it is a folder, not a file"},
      {{"--install", "DIR", "--script", "/nonexistent.jsonl"},
       "for option '--script' is invalid: No such file or directory"},
      {{"--install", "FILE"}, "for option '--install' is invalid: it is not a folder"},
      {{"--install"}, "the required argument for option '--install' is missing"},
      {{"--instal", "DIR"}, "unrecognised option '--instal'"},
      {{"--install", "DIR", "again"}, "too many positional options"},
      {{"--script", "FILE"}, "the option '--install' is required"},
      // A second value would silently win over the first.
      {{"--check", "--script", "FILE", "--script", "FILE"},
       "option '--script' cannot be specified more than once"},
      {{"--install", "DIR", "--size", "1280x720", "--size", "1920x1080"},
       "option '--size' cannot be specified more than once"},
      {{"--install", "DIR", "--install", "DIR"}, "option '--install' cannot be specified more than once"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> options = c.options;
    for (auto& o : options) {
      if (o == "DIR") o = install_;
      if (o == "FILE") o = file;
    }
    SCOPED_TRACE(c.message);
    auto simulator = Start(options);
    EXPECT_EQ(simulator->WaitExit(), 2);
    EXPECT_NE(simulator->errors().find(c.message), std::string::npos) << simulator->errors();
    EXPECT_NE(simulator->errors().find("--help"), std::string::npos);
    EXPECT_EQ(simulator->output(), "") << "something ran";
  }
}

// The third line nests 100,000 arrays deep, the fifth holds two objects, the sixth an unknown
// step: a file stops at the third, standard input reads on and names each. --check runs
// nothing, not even "print".
TEST_F(HostSimulatorTest, BadLinesGiveTheirNumberAndReasonAndCheckingRunsNothing) {
  const std::string text =
      "# a comment\n"
      "{\"step\":\"print\",\"text\":\"one\"}\n"
      "{\"step\":\"bench\",\"items\":" +
      std::string(100000, '[') +
      "\n"
      "{\"step\":\"wait\",\"ms\":600000}\n"
      "{\"step\":\"quit\"} {\"step\":\"quit\"}\n"
      "{\"step\":\"dance\"}\n";
  const std::string file = Script("bad.jsonl", text);
  const std::string deep = ":3: nested deeper than 64 levels";
  const std::string extra =
      ":5: not valid JSON at column 17: Extra non-whitespace after JSON value";
  const std::string unknown = ":6: unknown step \"dance\"";

  auto fromFile = Start({"--check", "--script", file});
  EXPECT_EQ(fromFile->WaitExit(), 2);
  EXPECT_NE(fromFile->errors().find("host: " + file + deep), std::string::npos)
      << fromFile->errors();
  EXPECT_EQ(fromFile->errors().find(":5:"), std::string::npos) << "a file goes on after a bad line";
  EXPECT_EQ(fromFile->output(), "");

  auto fromStdin = Start({"--check"});
  ASSERT_TRUE(fromStdin->Write(text));
  fromStdin->CloseInput();
  EXPECT_EQ(fromStdin->WaitExit(), 2);  // the 600 s wait is checked, not waited for
  for (const std::string& line : {deep, extra, unknown}) {
    EXPECT_NE(fromStdin->errors().find("host: stdin" + line), std::string::npos)
        << fromStdin->errors();
  }
  EXPECT_EQ(fromStdin->output(), "");

  auto valid = Start(
      {"--check", "--script",
       Script(
           "good.jsonl",
           "# c\n{\"step\":\"print\",\"text\":\"one\"}\n\n{\"step\":\"wait\",\"ms\":600000}\n")});
  EXPECT_EQ(valid->WaitExit(), 0);
  EXPECT_EQ(valid->output(),
            "host: " + runtime_.path() + "/good.jsonl: 2 steps, every line valid\n");
  auto one = Start({"--check", "--script", Script("one.jsonl", "{\"step\":\"quit\"}")});
  EXPECT_EQ(one->WaitExit(), 0);
  EXPECT_EQ(one->output(), "host: " + runtime_.path() + "/one.jsonl: 1 step, every line valid\n");
}

TEST_F(HostSimulatorTest, AFailedLoadGivesTheSystemsReason) {
  auto simulator = Start({"--install", install_, "--plugin", "libMissing.so"});
  EXPECT_EQ(simulator->WaitExit(), 1);
  EXPECT_NE(simulator->errors().find("cannot load " + install_ + "/libMissing.so: error 126 (" +
                                  install_ + "/libMissing.so: No such file or directory)"),
            std::string::npos)
      << simulator->errors();

  // Not a library: the loader's own words.
  Script("install/libText.so", "not a library\n");
  simulator = Start({"--install", install_, "--plugin", "libText.so"});
  EXPECT_EQ(simulator->WaitExit(), 1);
  EXPECT_NE(simulator->errors().find("error 193 ("), std::string::npos) << simulator->errors();
  EXPECT_NE(simulator->errors().find("libText.so: "), std::string::npos) << simulator->errors();
}

// A stop signal ends the replay wherever it waits, unloads the plug-in and exits with 128 and
// the signal's number.
TEST_F(HostSimulatorTest, StopSignalsEndWaitsAndReadsAndUnloadThePlugin) {
  const std::string waiting = "{\"step\":\"print\",\"text\":\"waiting\"}\n";
  static const struct {
    const char* what;
    std::string steps;  // empty: standard input, left open and silent
    int signal;
  } cases[] = {
      {"a wait step", "{\"step\":\"wait\",\"ms\":600000}\n", SIGINT},
      {"an expectTeam step", "{\"step\":\"expectTeam\",\"name\":\"Nobody\",\"timeoutMs\":600000}\n",
       SIGINT},
      {"standard input that sends nothing", "", SIGINT},
      {"a wait step, SIGTERM", "{\"step\":\"wait\",\"ms\":600000}\n", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const bool fromStdin = c.steps.empty();
    std::vector<std::string> options{"--install", install_};
    if (!fromStdin)
      options.insert(options.end(), {"--script", Script("s.jsonl", waiting + c.steps)});
    auto simulator = Start(options);
    if (fromStdin) {
      ASSERT_TRUE(simulator->Write(waiting));
    }
    ASSERT_TRUE(simulator->WaitForOutput("host: waiting\n"))
        << simulator->output() << simulator->errors();
    // Still there: the step (or the read) holds it.
    EXPECT_FALSE(simulator->WaitForOutput("unloading", std::chrono::milliseconds(300)));
    const auto start = std::chrono::steady_clock::now();
    simulator->Signal(c.signal);
    EXPECT_EQ(simulator->WaitExit(10000), 128 + c.signal) << simulator->errors();
    EXPECT_FALSE(simulator->endedBySignal()) << "the signal ended it, not the simulator";
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - start)
                        .count();
    EXPECT_LT(ms, 1000) << "the replay took that long to end";
    EXPECT_NE(simulator->output().find("host: unloading the plug-in\nhost: plug-in unloaded\n"),
              std::string::npos)
        << simulator->output();
  }
}

}  // namespace
