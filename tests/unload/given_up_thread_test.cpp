// Threads the plug-in gives up on at unload, at the real boundary. A child process
// (unload_child.cpp) loads the built plug-in with the system's loader from an install folder with
// the test overlay library, gets one of the plug-in's threads stuck in a call that the plug-in
// does not control, unloads the plug-in, lets the call return and lives on. The plug-in's code is
// really gone when the call returns: the thread must end without running any of it, and undo
// what it did in the library itself.
//
// What each configuration proves: plain and ASan/UBSan builds unmap the module at dlclose (the
// child checks /proc/self/maps; ASan also checks every access of the given-up thread), TSan
// besides checks the threads' accesses of shared state. Under Wine the module goes at FreeLibrary
// too (GetModuleHandle); a given-up thread is terminated there instead of ending by itself.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fakes/install_folder.h"
#include "support/build_kind.h"
#include "support/child_program.h"
#include "support/environment.h"
#include "support/runtime_folder.h"
#include "support/temp_folder.h"

namespace {

namespace fs = std::filesystem;
using build_kind::kWindows;

// Each thread given up on has had its 2 s; on top of that the rest of the teardown, on a loaded
// machine or under a sanitizer or Wine.
constexpr long long kGiveUpBoundMs = 2000;
constexpr long long kTeardownSlackMs = 3000;
constexpr int kChildDeadlineMs = 120000;

struct Case {
  const char* scenario;  // the child's scenario (unload_child.cpp)
  const char* block;     // the export of the test overlay library that blocks from its start
  bool gatedLoad;        // the library's load waits at its gate
  bool givesUp;          // the unload waits out a thread's bound and gives it up
  // MVX_Shutdown calls the library sees in all (after an Initialize that succeeded, also when it
  // returned after the unload); POSIX and Windows differ where a terminated thread never returns.
  int shutdowns;
  int shutdownsOnWindows;
};

const Case kCases[] = {
    // The worker is inside MVX_ShowView when the unload comes; the unload shuts the library
    // down, and the worker comes back from the library after the module is gone.
    {"worker_in_show_view", "", false, true, 1, 1},
    // The start thread is in MVX_Initialize and holds the bridge's lock: the unload cannot shut
    // the library down. Initialize then succeeds and the thread answers it with MVX_Shutdown;
    // on Windows the thread is terminated and the unload shuts the library down itself.
    {"start_in_initialize_that_succeeds", "MVX_Initialize", false, true, 1, 1},
    // ... Initialize then fails: nothing to shut down, the library's load is undone.
    {"start_in_initialize_that_fails", "MVX_Initialize", false, true, 0, 1},
    // The start thread waits in the host's GetSwapChain, which then returns a swap chain: the
    // library is never loaded.
    {"start_in_host_call", "", false, true, 0, 0},
    // The start thread loads the library, whose load waits and holds the loader's lock, so the
    // unload waits for the load. The load then goes on under the unload, perhaps as far as
    // MVX_Initialize; whatever of it was made is undone, by the thread or by the unload.
    {"start_in_library_load", "", true, false, -1, -1},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.scenario; }

class GivenUpThreadTest : public ::testing::TestWithParam<Case> {};

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// What the child printed (key=value lines), the library's call log and the child's exit code.
struct ChildRun {
  int exitCode = -1;
  std::map<std::string, std::string> report;
  std::vector<std::string> calls;
  std::string seen;  // everything, for the failure message
};

ChildRun RunChild(const char* scenario, const char* block, bool gatedLoad) {
  ChildRun run;
  InstallOptions options;
  options.pluginPath = QEL_PLUGIN_FILE;
  // The library goes when the plug-in's last reference to it does.
  InstallFolder folder(FakeVariant::kUnloadable, options);
#if !defined(_WIN32)
  fs::copy_file(QEL_SYSTEM_LIBRARY,
                fs::path(folder.directory()) / fs::path(QEL_SYSTEM_LIBRARY).filename());
#endif
  const TempFolder scratch("unload");
  const fs::path log = scratch.path() / "overlay.log";
  const fs::path gate = scratch.path() / "gate";
  fs::create_directory(gate);
  const RuntimeFolder runtime;
  ScopedSettingsFile noSettings("", false);
  SetEnvironment("QEL_FAKE_OVERLAY_LOG", log.string());
  SetEnvironment("QEL_FAKE_OVERLAY_GATE", gatedLoad ? gate.string() : "");
  SetEnvironment("QEL_FAKE_OVERLAY_BLOCK", block);

  std::vector<std::string> output;
  {
    const std::string plugin = folder.directory() + fs::path(QEL_PLUGIN_FILE).filename().string();
    ChildProgram child(QEL_UNLOAD_CHILD, {scenario, plugin},
                       [&](const std::string& line) { output.push_back(line); });
    if (!child.started()) return run;
    run.exitCode = child.WaitExit(kChildDeadlineMs);
  }
  for (std::string& line : output) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows console's line end
  }
  for (const std::string& line : output) {
    const size_t equals = line.find('=');
    if (equals != std::string::npos) run.report[line.substr(0, equals)] = line.substr(equals + 1);
  }
  run.calls = ReadLines(log);
  for (const std::string& line : output) run.seen += line + "\n";
  run.seen += "library log:\n";
  for (const std::string& line : run.calls) run.seen += "  " + line + "\n";
  return run;
}

TEST_P(GivenUpThreadTest, NeverRunsTheUnmappedModule) {
  const Case& c = GetParam();
  ChildRun run = RunChild(c.scenario, c.block, c.gatedLoad);
  SCOPED_TRACE(run.seen);
  const int exitCode = run.exitCode;
  std::map<std::string, std::string>& report = run.report;
  const std::vector<std::string>& calls = run.calls;

  // The host lives on: the child ended by itself, with neither a signal nor an exception code.
  ASSERT_EQ(exitCode, 0) << "the child died (POSIX: 128 + signal; Windows: its exception code)";
  EXPECT_EQ(report["lived_on"], "1");
  EXPECT_EQ(report["plugin_mapped_after_unload"], "0") << "the plug-in was not unloaded";
  EXPECT_EQ(report["threads_after"], report["threads_before"]) << "a thread of the plug-in runs on";

  const long long unloadMs = std::atoll(report["unload_ms"].c_str());
  if (c.givesUp) {
    EXPECT_GE(unloadMs, kGiveUpBoundMs - 100) << "the thread was not given its bound";
  }
  EXPECT_LE(unloadMs, kGiveUpBoundMs + kTeardownSlackMs);

  // Nothing begins in the library after MVX_Shutdown.
  size_t shutdowns = 0;
  bool initialized = false;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i] == "MVX_Initialize") initialized = true;
    if (calls[i] != "MVX_Shutdown") continue;
    ++shutdowns;
    for (size_t j = i + 1; j < calls.size(); ++j) {
      EXPECT_EQ(calls[j], "unload") << "called after MVX_Shutdown";
    }
  }
  const int expected = kWindows ? c.shutdownsOnWindows : c.shutdowns;
  if (expected >= 0) {
    EXPECT_EQ(shutdowns, static_cast<size_t>(expected));
  } else {
    // The test overlay library's Initialize succeeds: if it was called, it is answered.
    EXPECT_EQ(shutdowns, initialized ? 1u : 0u);
  }
  // Whatever was loaded is unloaded again, by the thread given up on or by the unload.
  EXPECT_EQ(report["overlay_mapped_at_end"], "0") << "the library's load was not undone";
  if (std::string(c.scenario) == "start_in_host_call") {
    EXPECT_TRUE(calls.empty()) << "the library was loaded after the unload";
  } else {
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "load");
    EXPECT_EQ(calls.back(), "unload");
  }
}

// A library whose MVX_Shutdown never returns was given up on: while that call may still run (and
// hold whatever it holds in there), a later load of the plug-in in the same process leaves the
// library alone instead of calling MVX_Initialize on it again, each time leaving another thread
// stuck. Windows: the unload hands the teardown to the worker and gives up on it after 2 s.
// POSIX: the start thread is given up in MVX_Initialize and, once that returns, undoes its load
// with an MVX_Shutdown that never returns.
TEST(GivenUpLibraryTest, ALibraryStuckInItsShutdownIsNotInitialisedAgainByTheNextLoad) {
  ChildRun run = RunChild("shutdown_never_returns_then_reload",
                          kWindows ? "" : "MVX_Initialize,MVX_Shutdown", false);
  SCOPED_TRACE(run.seen);
  ASSERT_EQ(run.exitCode, 0) << "the child died (POSIX: 128 + signal; Windows: its exception code)";
  EXPECT_EQ(run.report["lived_on"], "1");
  EXPECT_EQ(run.report["plugin_mapped_after_unload"], "0");
  const long long unloadMs = std::atoll(run.report["unload_ms"].c_str());
  EXPECT_GE(unloadMs, kGiveUpBoundMs - 100) << "the thread was not given its bound";
  EXPECT_LE(unloadMs, kGiveUpBoundMs + kTeardownSlackMs);

  EXPECT_EQ(run.report["initializes_by_second_load"], "0")
      << "the next load initialised a library given up on";
  EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "MVX_Initialize"), 1);
  EXPECT_EQ(std::count(run.calls.begin(), run.calls.end(), "MVX_Shutdown"), 1);
  // The second load had nothing of the library to stop.
  EXPECT_LE(std::atoll(run.report["second_unload_ms"].c_str()), kTeardownSlackMs);
  EXPECT_EQ(run.report["plugin_mapped_after_second_unload"], "0");
  EXPECT_EQ(run.report["threads_after"], run.report["threads_before"]);
  // POSIX: the given-up call came back and the library's load was undone. Windows: the thread was
  // terminated inside it, so the library stays loaded for the life of the process.
  EXPECT_EQ(run.report["overlay_mapped_at_end"], kWindows ? "1" : "0");
}

INSTANTIATE_TEST_SUITE_P(Scenarios, GivenUpThreadTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& param) {
                           std::string name;
                           bool upper = true;
                           for (const char* p = param.param.scenario; *p != '\0'; ++p) {
                             if (*p == '_') {
                               upper = true;
                               continue;
                             }
                             name += upper ? static_cast<char>(*p - 'a' + 'A') : *p;
                             upper = false;
                           }
                           return name;
                         });

}  // namespace
