#include "platform/process.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "support/child_program.h"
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
// A child of this process running the program at `exe` until End: on POSIX a copy of cat, which
// runs until its input closes; on Windows qel_test_child, which runs while its keep file exists.
class Child {
 public:
  Child(const fs::path& exe, const fs::path& keep)
      : keep_(Kept(keep)), program_(exe.string(), Args(keep)) {}
  ~Child() { End(); }
  bool started() const { return program_.started(); }
  void End() {
    std::error_code ignored;
    fs::remove(keep_, ignored);
    program_.CloseInput();
    program_.WaitExit();
  }

 private:
  static fs::path Kept(const fs::path& keep) {
#if defined(_WIN32)
    std::ofstream(keep) << "keep";
#endif
    return keep;
  }
  static std::vector<std::string> Args(const fs::path& keep) {
#if defined(_WIN32)
    return {keep.string()};
#else
    (void)keep;
    return {};
#endif
  }

  fs::path keep_;
  ChildProgram program_;
};

TEST(SnapshotProcessesTest, ListsAChildByItsFullExecutableName) {
#if defined(_WIN32)
  const fs::path program = QEL_TEST_CHILD;
#else
  const fs::path program = fs::exists("/bin/cat") ? fs::path("/bin/cat") : fs::path("/usr/bin/cat");
#endif
  ASSERT_TRUE(fs::exists(program));
  TempFolder dir;
  const std::string name = "QelLongChildProcessName.exe";
  const fs::path exe = dir.path() / name;
  fs::copy_file(program, exe);
  fs::permissions(exe, fs::perms::owner_all);

  Child child(exe, dir.path() / "keep");
  ASSERT_TRUE(child.started());

  const uint32_t self = platform::GetCurrentProcessId();
  uint32_t childPid = 0;
  std::vector<platform::ProcessEntry> processes;
  const bool found = WaitUntil([&] {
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
  child.End();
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
