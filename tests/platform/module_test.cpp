/*
 * Checks loading, lookup, naming and unloading of shared libraries against real files: two test
 * libraries and the running program itself. Handles gained by path, by name and by address are
 * compared with each other, so the different lookups must agree on one value per module. Failures
 * are read through GetLastError as the same numbers on each platform. The tests share the
 * process's module list, current folder and environment, so each has to free what it loads and put
 * back what it changes.
 */
#include "platform/module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/last_error.h"
#include "platform/version.h"
#include "test_util.h"

namespace {

namespace fs = std::filesystem;

// The file name of the test library ("libqel_test_versioned.so" or ".dll").
std::u16string LibName() { return fs::path(QEL_TEST_VERSIONED_LIB).filename().u16string(); }

std::u16string Upper(std::u16string text) {
  for (char16_t& c : text) {
    // ASCII letters only: 'q' becomes 'Q', while '_', '.' and digits pass unchanged. The
    // arithmetic is done in int, hence the cast back.
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return text;
}

// Resolves links and relative parts, so two spellings of one file compare equal. The file must
// exist, since this overload of canonical throws otherwise.
std::u16string Canonical(const std::u16string& path) {
  return fs::canonical(fs::path(path)).u16string();
}

// Its address lies inside the program's own image, which gives ModuleFromAddress something to find
// there.
int LocalFunction() { return 1; }

TEST(ModuleTest, LoadsLooksUpAndFindsALibraryByName) {
  const std::u16string path = fs::path(QEL_TEST_VERSIONED_LIB).u16string();
  EXPECT_EQ(platform::GetModuleHandle(LibName()), nullptr) << "not loaded yet";

  platform::ModuleHandle lib = platform::LoadLibrary(path);
  ASSERT_NE(lib, nullptr);
  using Answer = int (*)();
  auto answer = reinterpret_cast<Answer>(platform::GetProcAddress(lib, "qel_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);

  EXPECT_EQ(platform::GetModuleHandle(LibName()), lib);
  // The name matches without regard to case, even where the file system tells cases apart.
  EXPECT_EQ(platform::GetModuleHandle(Upper(LibName())), lib);
  EXPECT_EQ(platform::ModuleFromAddress(reinterpret_cast<const void*>(answer)), lib);
  EXPECT_EQ(Canonical(platform::GetModuleFileName(lib)), Canonical(path));

  // Cleared first, so the 127 below can only come from the failed lookup.
  platform::SetLastError(0);
  EXPECT_EQ(platform::GetProcAddress(lib, "no_such_export"), nullptr);
  EXPECT_EQ(platform::GetLastError(), 127u);

  // One free must undo the one load: the lookups above may not have added a reference, or the
  // library would still be found.
  platform::FreeLibrary(lib);
  EXPECT_EQ(platform::GetModuleHandle(LibName()), nullptr) << "still loaded after FreeLibrary";
}

TEST(ModuleTest, LoadFailuresCarryWindowsCodes) {
  TempFolder dir;
  // It exists under a library's name but cannot be loaded, which separates 193 from the 126 of
  // paths with no file to load.
  const auto notALibrary = dir.Write("not_a_library.so", "plain text, no ELF header\n");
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

// A module in a folder longer than a path buffer of 260 units is named whole, and its version is
// read from that whole path (Windows also with the \\?\ form of the path).
TEST(ModuleTest, NamesAModuleInALongFolderWhole) {
  TempFolder dir;
  // Three nested folders of 91 characters, each with its separator, add 3 * 92 = 276 units, so the
  // path passes 259 however short the temporary folder is.
  const std::string part(90, 'm');
  const fs::path folder = dir.path() / (part + "1") / (part + "2") / (part + "3");
  fs::create_directories(folder);
  const fs::path file = folder / fs::path(QEL_TEST_VERSIONED_LIB).filename();
  fs::copy_file(QEL_TEST_VERSIONED_LIB, file);
  std::vector<std::u16string> paths = {file.u16string()};
#if defined(_WIN32)
  paths.push_back(u"\\\\?\\" + file.u16string());
#endif
  ASSERT_GT(paths[0].size(), 259u);
  for (const std::u16string& path : paths) {
    platform::ModuleHandle lib = platform::LoadLibrary(path);
    ASSERT_NE(lib, nullptr);
    const std::u16string named = platform::GetModuleFileName(lib);
    // A cut name would be shorter; a longer one is allowed because the prefixed form adds four
    // units.
    EXPECT_GE(named.size(), paths[0].size());
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(fs::path(named), file, error)) << fs::path(named).string();
    // Filled with 9 so that a call that writes nothing cannot pass the checks below.
    uint16_t parts[4] = {9, 9, 9, 9};
    EXPECT_TRUE(platform::ReadFileVersion(named, parts));
    EXPECT_EQ(parts[0], 1);
    EXPECT_EQ(parts[3], 4);
    platform::FreeLibrary(lib);
  }
}

// A bare name is never looked for in the current folder (nor along PATH on Windows), where
// anybody may have put a library of that name; the program's own folder is searched.
TEST(ModuleTest, BareNameIsLookedForInTheProgramsFolderOnly) {
  TempFolder dir;
  const fs::path plain(QEL_TEST_PLAIN_LIB);
  // The process id keeps runs side by side from colliding on the copy beside the program, where
  // copy_file throws if the file already exists.
  const std::string name =
      "qel_bare_" + std::to_string(platform::GetCurrentProcessId()) + plain.extension().string();
  fs::copy_file(plain, dir.path() / name);
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
#if defined(_WIN32)
  const char* const path = std::getenv("PATH");
  // Copied, because changing the environment may invalidate the pointer getenv returned.
  const std::string oldPath = path != nullptr ? path : "";
  SetEnvironment("PATH", (dir.path().string() + ";" + oldPath).c_str());
#endif
  platform::SetLastError(0);
  platform::ModuleHandle planted = platform::LoadLibrary(fs::path(name).u16string());
  // Read at once, before restoring the folder and PATH can overwrite it.
  const uint32_t error = platform::GetLastError();
  fs::current_path(before);
#if defined(_WIN32)
  SetEnvironment("PATH", oldPath.c_str());
#endif
  EXPECT_EQ(planted, nullptr) << "loaded from the current folder";
  EXPECT_EQ(error, 126u);
  if (planted != nullptr) platform::FreeLibrary(planted);

  const fs::path besideProgram = fs::path(QEL_TEST_PROGRAM).parent_path() / name;
  fs::copy_file(plain, besideProgram);
  platform::ModuleHandle own = platform::LoadLibrary(fs::path(name).u16string());
  // Not an ASSERT, which would return early and leave the copy beside the program.
  EXPECT_NE(own, nullptr) << "not found beside the program";
  if (own != nullptr) {
    EXPECT_EQ(Canonical(platform::GetModuleFileName(own)), Canonical(besideProgram.u16string()));
    platform::FreeLibrary(own);
  }
  std::error_code ignored;
  fs::remove(besideProgram, ignored);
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
  // A valid address that belongs to no module handle.
  int notAModule = 0;
  EXPECT_TRUE(platform::GetModuleFileName(nullptr).empty());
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
