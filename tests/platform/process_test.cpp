#include "platform/process.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "platform/clock.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

TEST(EqualsIgnoreCaseTest, ComparesAsciiLettersWithoutCase) {
  static const struct {
    const char16_t* a;
    const char16_t* b;
    bool equal;
  } cases[] = {
      {u"MorvikOverlayHost.exe", u"MORVIKOVERLAYHOST.EXE", true},
      {u"msedgewebview2.exe", u"msedgewebview2.exe", true},
      {u"a.exe", u"a.ex", false},
      {u"a.exe", u"b.exe", false},
      {u"", u"", true},
      {u"[", u"{", false},  // not letters: 0x5B and 0x7B differ by the case bit only
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::EqualsIgnoreCase(c.a, c.b), c.equal) << fs::path(c.a).string();
  }
}

// A child whose executable name is longer than the 15 characters the kernel keeps as its
// command name, so only the executable's own base name can match.
TEST(SnapshotProcessesTest, ListsAChildByItsFullExecutableName) {
  const fs::path cat = fs::exists("/bin/cat") ? fs::path("/bin/cat") : fs::path("/usr/bin/cat");
  ASSERT_TRUE(fs::exists(cat));
  qel_test::TempDir dir;
  const std::string name = "QelLongChildProcessName.exe";
  const fs::path exe = dir.path() / name;
  fs::copy_file(cat, exe);
  fs::permissions(exe, fs::perms::owner_all);

  // The shell replaces itself with the program, which then runs until its input closes.
  FILE* child = popen(("exec '" + exe.string() + "'").c_str(), "w");
  ASSERT_NE(child, nullptr);

  const uint32_t self = platform::GetCurrentProcessId();
  uint32_t childPid = 0;
  std::vector<platform::ProcessEntry> processes;
  const bool found = qel_test::WaitUntil([&] {
    if (!platform::SnapshotProcesses(processes)) return false;
    for (const auto& p : processes) {
      if (p.parentProcessId == self &&
          platform::EqualsIgnoreCase(p.exeFile, u"QELLONGCHILDPROCESSNAME.EXE")) {
        childPid = p.processId;
        return true;
      }
    }
    return false;
  });
  pclose(child);
  EXPECT_TRUE(found);
  EXPECT_NE(childPid, 0u);

  bool sawSelf = false;
  for (const auto& p : processes) {
    if (p.processId == self) {
      sawSelf = true;
      EXPECT_EQ(p.exeFile, fs::path(QEL_TEST_PROGRAM).filename().u16string());
    }
  }
  EXPECT_TRUE(sawSelf);
}

}  // namespace
