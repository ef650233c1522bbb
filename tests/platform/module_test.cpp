/*
 * Loads a small test library by path, finds it again by name, by address and by handle, and frees
 * it. Failures are judged by the Windows error codes they leave in the last-error value, on every
 * platform. The program's own module and handles that belong to no module are checked as well.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/last_error.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The file name of the test library ("libqel_test_versioned.so" or ".dll").
std::u16string LibName() { return fs::path(QEL_TEST_VERSIONED_LIB).filename().u16string(); }

// Changes ASCII letters only, which is enough to show that module names are matched without regard
// to case.
std::u16string Upper(std::u16string text) {
  for (char16_t& c : text) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

// Resolves links and relative parts, so two spellings of one file compare equal. It throws if the
// file does not exist.
std::u16string Canonical(const std::u16string& path) {
  return fs::canonical(fs::path(path)).u16string();
}

// Only its address matters: it lies inside the test program and so leads to that program's module.
int LocalFunction() { return 1; }

TEST(ModuleTest, LoadsLooksUpAndFindsALibraryByName) {
  const std::u16string path = fs::path(QEL_TEST_VERSIONED_LIB).u16string();
  // Has to run before the load, and fails if anything else in the process already holds the
  // library.
  EXPECT_EQ(platform::GetModuleHandle(LibName()), nullptr) << "not loaded yet";

  platform::ModuleHandle lib = platform::LoadLibrary(path);
  ASSERT_NE(lib, nullptr);
  using Answer = int (*)();
  auto answer = reinterpret_cast<Answer>(platform::GetProcAddress(lib, "qel_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  EXPECT_EQ(platform::GetModuleHandle(LibName()), lib);
  EXPECT_EQ(platform::GetModuleHandle(Upper(LibName())), lib);
  EXPECT_EQ(platform::ModuleFromAddress(reinterpret_cast<const void*>(answer)), lib);
  EXPECT_EQ(Canonical(platform::GetModuleFileName(lib)), Canonical(path));

  // Cleared first, so that 127 (ERROR_PROC_NOT_FOUND) can only come from the failed lookup.
  platform::SetLastError(0);
  EXPECT_EQ(platform::GetProcAddress(lib, "no_such_export"), nullptr);
  EXPECT_EQ(platform::GetLastError(), 127u);

  // From here on lib and answer must not be used, as the code behind them may be unmapped.
  platform::FreeLibrary(lib);
  EXPECT_EQ(platform::GetModuleHandle(LibName()), nullptr) << "still loaded after FreeLibrary";
}

TEST(ModuleTest, LoadFailuresCarryWindowsCodes) {
  qel_test::TempDir dir;
  const auto notALibrary = dir.Write("not_a_library.so", "plain text, no ELF header\n");
  // A path that leads to no loadable file gives 126 (ERROR_MOD_NOT_FOUND), a folder and an empty
  // path included; a file that exists but is no library gives 193 (ERROR_BAD_EXE_FORMAT).
  const struct {
    const char* what;
    std::u16string path;
    uint32_t error;
  } cases[] = {
      {"missing file", qel_test::Wide(dir.path() / "missing.so"), 126},
      {"folder", qel_test::Wide(dir.path()), 126},
      {"empty path", u"", 126},
      {"not a library", qel_test::Wide(notALibrary), 193},
  };
  for (const auto& c : cases) {
    platform::SetLastError(0);
    EXPECT_EQ(platform::LoadLibrary(c.path), nullptr) << c.what;
    EXPECT_EQ(platform::GetLastError(), c.error) << c.what;
  }
}

TEST(ModuleTest, NamesTheProgramFile) {
  platform::ModuleHandle self =
      platform::ModuleFromAddress(reinterpret_cast<const void*>(&LocalFunction));
  ASSERT_NE(self, nullptr);
  const std::u16string name = platform::GetModuleFileName(self);
  ASSERT_FALSE(name.empty());
  EXPECT_EQ(Canonical(name), Canonical(fs::path(QEL_TEST_PROGRAM).u16string()));
  EXPECT_EQ(platform::GetModuleHandle(fs::path(QEL_TEST_PROGRAM).filename().u16string()), self);
}

TEST(ModuleTest, UnknownHandlesGiveNothing) {
  int notAModule = 0;
  EXPECT_TRUE(platform::GetModuleFileName(nullptr).empty());
  // The address of a local variable is a valid pointer but no module, so the result has to be an
  // empty name.
  EXPECT_TRUE(platform::GetModuleFileName(&notAModule).empty());
  EXPECT_EQ(platform::ModuleFromAddress(nullptr), nullptr);
  EXPECT_EQ(platform::GetModuleHandle(u"libqel_never_loaded.so"), nullptr);
#if defined(_WIN32)
  EXPECT_EQ(platform::kPathSeparator, u'\\');
#else
  EXPECT_EQ(platform::kPathSeparator, u'/');
#endif
}

}  // namespace
