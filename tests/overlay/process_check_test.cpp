// The process check: the overlay host this process started, by its file name, and the web
// engines that host started in turn.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "overlay/overlay_settings.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "support/child_program.h"
#include "support/wait.h"

namespace {

TEST(ProcessCheckTest, NoLibraryAndNoParent) {
  EXPECT_EQ(CountChildProcesses(0, u"MorvikOverlayHost.exe", nullptr), 0);
  int32_t host = 9, engines = 9;
  EXPECT_EQ(CheckOverlayProcesses(&host, &engines), -1);
  EXPECT_EQ(host, 0);
  EXPECT_EQ(engines, 0);

  InstallFolder folder(FakeVariant::kFull);
  FakeOverlayControl library(folder.overlayLibraryPath());
  ASSERT_TRUE(library.loaded());
  // The library is loaded, but this process has started no overlay host.
  EXPECT_EQ(CheckOverlayProcesses(&host, &engines), -2);
}

// A child of this process under the host's file name (in capitals: names compare without letter
// case) with a number of web engine children of its own. POSIX: the host is a copy of the shell,
// the engines copies of sleep; closing the host's input ends them all. Windows: both are copies
// of qel_overlay_process (overlay_process_main.cpp); removing its marker file ends them all.
class OverlayProcesses {
 public:
  explicit OverlayProcesses(int engines)
      : dir_(MakeTempFolder("processes")), host_(Host(dir_, engines, &marker_)) {}
  ~OverlayProcesses() {
    std::error_code ignored;
    if (!marker_.empty()) std::filesystem::remove(marker_, ignored);
    host_->CloseInput();
    host_->WaitExit();
    host_.reset();
    std::filesystem::remove_all(dir_, ignored);
  }
  bool started() const { return host_->started(); }

  // What a failed check saw: this process's children and grandchildren as the snapshot lists
  // them ("pid:name", a grandchild as "pid<parent:name"), and how the host ended when it is gone.
  std::string Describe() {
    std::vector<platform::ProcessEntry> all;
    if (!platform::SnapshotProcesses(all)) return "no snapshot";
    const uint32_t self = platform::GetCurrentProcessId();
    std::vector<uint32_t> children;
    for (const platform::ProcessEntry& p : all) {
      if (p.parentProcessId == self) children.push_back(p.processId);
    }
    std::string text = "this process " + std::to_string(self) + ", children:";
    if (children.empty() && started()) {
      // No child at all: the host has ended, so this wait returns at once.
      text = "host ended with status " + std::to_string(host_->WaitExit(0)) + "; " + text;
    }
    for (const platform::ProcessEntry& p : all) {
      const bool child = p.parentProcessId == self;
      bool grandchild = false;
      for (uint32_t c : children) grandchild |= p.parentProcessId == c;
      if (!child && !grandchild) continue;
      text += " " + std::to_string(p.processId) +
              (grandchild ? "<" + std::to_string(p.parentProcessId) : std::string()) + ":" +
              std::string(p.exeFile.begin(), p.exeFile.end());
    }
    return text;
  }

 private:
  static std::unique_ptr<ChildProgram> Host(const std::string& dir, int engines,
                                            std::string* marker) {
    namespace fs = std::filesystem;
    const std::string host = dir + "MORVIKOVERLAYHOST.EXE";
    const std::string engine = dir + "msedgewebview2.exe";
#if defined(_WIN32)
    fs::copy_file(QEL_OVERLAY_PROCESS, host);
    fs::copy_file(QEL_OVERLAY_PROCESS, engine);
    *marker = dir + "running";
    std::ofstream(*marker).put('1');
    const std::vector<std::string> args = {*marker, engine, std::to_string(engines)};
#else
    fs::copy_file(fs::canonical("/bin/sh"), host);
    fs::copy_file(fs::exists("/bin/sleep") ? "/bin/sleep" : "/usr/bin/sleep", engine);
    fs::permissions(host, fs::perms::owner_all);
    fs::permissions(engine, fs::perms::owner_all);
    std::string script;
    std::string pids;
    for (int i = 0; i < engines; ++i) {
      script += "\"$0\" 60 & p" + std::to_string(i) + "=$!; ";
      pids += " $p" + std::to_string(i);
    }
    script += "read x; kill" + pids + " 2>/dev/null; exit 0";
    const std::vector<std::string> args = {"-c", script, engine};
#endif
    return std::make_unique<ChildProgram>(host, args);
  }

  std::string dir_;
  std::string marker_;  // Windows
  std::unique_ptr<ChildProgram> host_;
};

TEST(ProcessCheckTest, HostAndEngineChildrenAreCounted) {
  InstallFolder folder(FakeVariant::kFull);
  FakeOverlayControl library(folder.overlayLibraryPath());
  ASSERT_TRUE(library.loaded());
  static const struct {
    int engines;
    int32_t code;
  } cases[] = {{0, -3}, {2, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engines);
    OverlayProcesses processes(c.engines);
    ASSERT_TRUE(processes.started());
    int32_t host = 0, engines = -1;
    // Each check walks the system's process list twice; under Wine every walk is a round trip to
    // the one wineserver that the starting children need too, so the polls are spaced out.
    WaitUntil(
        [&] { return CheckOverlayProcesses(&host, &engines) == c.code && engines == c.engines; },
        kTestWait, std::chrono::milliseconds(50));
    EXPECT_EQ(CheckOverlayProcesses(&host, &engines), c.code) << processes.Describe();
    EXPECT_EQ(engines, c.engines);
    uint32_t first = 0;
    EXPECT_EQ(CountChildProcesses(platform::GetCurrentProcessId(), u"MorvikOverlayHost.exe",
                                  &first),
              1);
    EXPECT_NE(host, 0);
    EXPECT_EQ(static_cast<uint32_t>(host), first);
    EXPECT_EQ(CountChildProcesses(first, u"MSEDGEWEBVIEW2.EXE", nullptr), c.engines);
    // Without outputs the check still answers.
    EXPECT_EQ(CheckOverlayProcesses(nullptr, nullptr), c.code);
  }
}

}  // namespace
