/*
 * Checks platform calls that tell a folder from a file, read an integer out of an INI-style
 * settings file and find that settings file. The first tests write real files into a temporary
 * folder and pass their paths on in the wide form the platform functions take. The parsing rules
 * sit in a table run by one loop, with a default of -7 that no row uses as a stored value. The
 * last test is built only off Windows, because it relies on an environment override.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "test_util.h"

namespace {

TEST(FileAttributesTest, TellsFoldersFromFiles) {
  qel_test::TempDir dir;
  const auto file = dir.Write("MorvikOverlayHost.exe", "x");
  // The folder ends in .exe as well, so an answer based on the name instead of the file system
  // would fail.
  std::filesystem::create_directories(dir.path() / "folder.exe");
  // Windows adds bits of its own (archive, ...); the directory bit is what tells them apart.
  const uint32_t fileAttributes = platform::GetFileAttributes(qel_test::Wide(file));
  const uint32_t folderAttributes =
      platform::GetFileAttributes(qel_test::Wide(dir.path() / "folder.exe"));
  EXPECT_NE(fileAttributes, platform::kInvalidFileAttributes);
  EXPECT_EQ(fileAttributes & platform::kFileAttributeDirectory, 0u);
  // On Windows the failure value has every bit set, the directory bit included, so without this
  // check a failed query would pass the next line as a folder.
  EXPECT_NE(folderAttributes, platform::kInvalidFileAttributes);
  EXPECT_NE(folderAttributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_EQ(platform::GetFileAttributes(qel_test::Wide(dir.path() / "missing")),
            platform::kInvalidFileAttributes);
}

TEST(PrivateProfileIntTest, FollowsTheIniRules) {
  // Each row becomes a file in which one key is looked up. Leading digits count and the rest is
  // dropped, so 42abc gives 42, while a value without digits gives the default and one beyond int
  // stops at 2147483647.
  static const struct {
    // Printed on failure, but the Windows branch of the loop also compares it, so renaming "not a
    // number" or "huge number" must be done in both places.
    const char* what;
    const char* content;
    const char16_t* section;
    const char16_t* key;
    int expected;  // the default is -7
  } cases[] = {
      {"plain", "[Quiren]\nWebMode=2\n", u"Quiren", u"WebMode", 2},
      {"names without case", "[QUIREN]\nwebmode=1\n", u"quiren", u"WEBMODE", 1},
      {"missing section", "[Other]\nWebMode=2\n", u"Quiren", u"WebMode", -7},
      {"missing key", "[Quiren]\nOther=2\n", u"Quiren", u"WebMode", -7},
      {"key of another section", "[Other]\nWebMode=2\n[Quiren]\nX=1\n", u"Quiren", u"WebMode", -7},
      {"second section", "[A]\nWebMode=5\n[Quiren]\nWebMode=3\n", u"Quiren", u"WebMode", 3},
      {"not a number", "[Quiren]\nWebMode=abc\n", u"Quiren", u"WebMode", -7},
      {"empty value", "[Quiren]\nWebMode=\n", u"Quiren", u"WebMode", -7},
      {"negative", "[Quiren]\nWebMode=-12\n", u"Quiren", u"WebMode", -12},
      {"plus sign", "[Quiren]\nWebMode=+4\n", u"Quiren", u"WebMode", 4},
      {"digits then text", "[Quiren]\nWebMode=42abc\n", u"Quiren", u"WebMode", 42},
      {"blanks", "  [ Quiren ]  \n  WebMode  =   2  \n", u"Quiren", u"WebMode", 2},
      {"tabs", "[Quiren]\n\tWebMode\t=\t6\n", u"Quiren", u"WebMode", 6},
      {"CRLF", "[Quiren]\r\nWebMode=2\r\nOverlayRecreateOnResize=1\r\n", u"Quiren",
       u"OverlayRecreateOnResize", 1},
      {"comments", "; WebMode=9\n[Quiren]\n;WebMode=8\n# WebMode=7\nWebMode=1\n", u"Quiren",
       u"WebMode", 1},
      {"BOM", "\xEF\xBB\xBF[Quiren]\nWebMode=2\n", u"Quiren", u"WebMode", 2},
      {"no final newline", "[Quiren]\nWebMode=2", u"Quiren", u"WebMode", 2},
      {"first key wins", "[Quiren]\nWebMode=1\nWebMode=2\n", u"Quiren", u"WebMode", 1},
      {"huge number", "[Quiren]\nWebMode=99999999999999999999\n", u"Quiren", u"WebMode",
       2147483647},
      {"garbage", "\x01\x02[[[==]\n=\n[\n]Quiren\nWebMode\n", u"Quiren", u"WebMode", -7},
      {"empty file", "", u"Quiren", u"WebMode", -7},
  };
  qel_test::TempDir dir;
  int index = 0;
  for (const auto& c : cases) {
    int expected = c.expected;
#if defined(_WIN32)
    // The system's GetPrivateProfileIntW reads a value without digits as 0 and lets a number
    // beyond the int range overflow as it will.
    if (std::string(c.what) == "not a number") expected = 0;
    if (std::string(c.what) == "huge number") continue;
#endif
    // Each case gets its own file (case0.txt, case1.txt and so on), so no lookup can see the
    // content of an earlier row.
    const auto file = dir.Write("case" + std::to_string(index++) + ".txt", c.content);
    EXPECT_EQ(platform::GetPrivateProfileInt(c.section, c.key, -7, qel_test::Wide(file)),
              expected)
        << c.what;
  }
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 5,
                                           qel_test::Wide(dir.path() / "missing.txt")),
            5);
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 5, qel_test::Wide(dir.path())),
            5)
      << "a folder is no settings file";
}

// A settings file is read up to 64 KiB, however long its lines; a byte more and it reads as
// missing.
TEST(PrivateProfileIntTest, ReadsUpTo64KiBWhateverTheLines) {
  EXPECT_EQ(platform::kMaxSettingsFile, 64u * 1024);
  // The leading newline ends the run of x characters, so that the section header starts its own
  // line. The text is 20 bytes: 65516 x characters before it make exactly 65536 bytes, and 65517
  // make one too many.
  const std::string setting = "\n[Quiren]\nWebMode=2\n";
  qel_test::TempDir dir;
  const auto largest =
      dir.Write("largest.txt", std::string(64 * 1024 - setting.size(), 'x') + setting);
  const auto larger =
      dir.Write("larger.txt", std::string(64 * 1024 + 1 - setting.size(), 'x') + setting);
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 0, qel_test::Wide(largest)), 2);
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 0, qel_test::Wide(larger)), 0);
}

// The shipped Windows plug-in reads only "C:\mvdebug.txt" (a Windows test program links its own
// definition, tests/seams, and windows_dll_tables checks the DLL for the variable's name).
#if !defined(_WIN32)
TEST(SettingsFilePathTest, EnvironmentOverridesTheFixedPath) {
  const std::u16string fixed = u"/etc/qel/mvdebug.txt";
  qel_test::SetEnv("QEL_SETTINGS_FILE", "/some/where/settings.ini");
  EXPECT_EQ(platform::SettingsFilePath(), u"/some/where/settings.ini");
  // An empty variable counts as unset. The three calls in a row also show that the path is worked
  // out anew on each call, not remembered from the first.
  qel_test::SetEnv("QEL_SETTINGS_FILE", "");
  EXPECT_EQ(platform::SettingsFilePath(), fixed);
  qel_test::UnsetEnv("QEL_SETTINGS_FILE");
  EXPECT_EQ(platform::SettingsFilePath(), fixed);
}
#endif

}  // namespace
