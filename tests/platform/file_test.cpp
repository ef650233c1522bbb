/*
 * Checks how the platform layer tells folders from files, reads one integer from an INI-style
 * settings file, and chooses that file's path. Most of it is a table: ProfileCases pairs file
 * bytes, put together by Section, Bytes and Utf16, with the value they must give. One test writes
 * each row to a file and reads it back, and also parses the bytes directly when they fit the size
 * limit. On Windows the system's function reads the same file, so a row may carry a second value
 * where the two part. The other tests pin the size limit to the byte and, off Windows, the
 * environment override.
 */
#include "platform/file.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The platform layer's names, not the system's macros.
#undef GetFileAttributes
#undef GetPrivateProfileInt
#endif

#include "test_util.h"

namespace {

TEST(FileAttributesTest, TellsFoldersFromFiles) {
  TempFolder dir;
  const auto file = dir.Write("MorvikOverlayHost.exe", "x");
  // The folder gets an .exe name as well, so an answer drawn from the name instead of the
  // directory bit would fail here.
  std::filesystem::create_directories(dir.path() / "folder.exe");
  // Windows adds bits of its own (archive, ...); the directory bit is what tells them apart.
  const uint32_t fileAttributes = platform::GetFileAttributes(qel_test::Wide(file));
  const uint32_t folderAttributes =
      platform::GetFileAttributes(qel_test::Wide(dir.path() / "folder.exe"));
  EXPECT_NE(fileAttributes, platform::kInvalidFileAttributes);
  EXPECT_EQ(fileAttributes & platform::kFileAttributeDirectory, 0u);
  // Checked apart from the directory bit because the system's invalid value has all its bits set:
  // a failed lookup would pass the bit test below.
  EXPECT_NE(folderAttributes, platform::kInvalidFileAttributes);
  EXPECT_NE(folderAttributes & platform::kFileAttributeDirectory, 0u);
  EXPECT_EQ(platform::GetFileAttributes(qel_test::Wide(dir.path() / "missing")),
            platform::kInvalidFileAttributes);
}

// One settings file of the table below.
struct ProfileCase {
  std::string what;
  std::string bytes;
  int expected = 0;         // our reader's value for "WebMode" of "Quiren", the default being -7
  // A row may stop after expected. Aggregate initialisation then leaves this null, and the test
  // does not look at system.
  const char* difference = nullptr;  // null: the system's function reads the same; else why not
  int system = 0;                    // what the system's function reads instead
};

// Splits each 16-bit unit by value, so the host's own byte order plays no part: '[' (0x005B)
// becomes 5B 00 little-endian and 00 5B big-endian. Without the mark, nothing in the result tells
// a reader that it is UTF-16.
std::string Utf16(const std::u16string& text, bool littleEndian = true, bool mark = true) {
  std::string bytes;
  if (mark) bytes = littleEndian ? "\xFF\xFE" : "\xFE\xFF";
  for (const char16_t unit : text) {
    const char low = static_cast<char>(unit & 0xFF);
    const char high = static_cast<char>(unit >> 8);
    // The braces pick the initializer-list constructor and keep both bytes, zeros included. With
    // parentheses the pair would mean a count and a character.
    bytes += littleEndian ? std::string{low, high} : std::string{high, low};
  }
  return bytes;
}

// Takes the array by reference so that its length is known, and drops just the closing terminator.
// Built from a plain pointer, the string would end at the first NUL, leaving "[Quiren" of the row
// that tests a NUL in a name.
template <size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);  // NULs included
}

std::string Section(const std::string& lines) { return "[Quiren]\n" + lines; }

// The rules of the system's GetPrivateProfileIntW, as that function applies them (measured under
// Wine, whose own tests of it also run on Windows). Each row is read by our reader; on Windows
// the system's function reads the same file beside it, and where the two part, the row says why
// (the README lists the same).
std::vector<ProfileCase> ProfileCases() {
  // Reasons a row gives for a system value unlike ours; such a row must also fill in system. They
  // are string literals, so the pointers stay valid in the rows after this function returns.
  const char* const kWineQuoteSlip =
      "Wine drops the closing quote of a value cut at 29 characters and then one character more";
  const char* const kFileRule = "only a regular file of at most 64 KiB is a settings file";
  // An expected -7 means the default came back: section or key not found, value empty, or file too
  // large. A 0 may also mean that a value was there but did not start with a number. Numbers wrap
  // modulo 2^32 and are then read as signed, so 4294967298 gives 2 and 2147483648 the least int.
  // Literals such as "\x1A" "2" are split because a hex escape would otherwise take the following
  // digit as its own.
  std::vector<ProfileCase> cases = {
      {"plain", Section("WebMode=2\n"), 2},
      {"names without letter case", "[QUIREN]\nwebmode=1\n", 1},
      {"missing section", "[Other]\nWebMode=2\n", -7},
      {"missing key", Section("Other=2\n"), -7},
      {"key before any section", "WebMode=2\n[Quiren]\n", -7},
      {"key of another section", "[Other]\nWebMode=2\n[Quiren]\nX=1\n", -7},
      {"a later section", "[A]\nWebMode=5\n[Quiren]\nWebMode=3\n", 3},
      {"only the first section of a name", "[Quiren]\nX=1\n[Quiren]\nWebMode=2\n", -7},
      {"first key wins", Section("WebMode=1\nWebMode=2\n"), 1},
      {"a key without '=' hides the later one", Section("WebMode\nWebMode=2\n"), -7},
      {"empty value", Section("WebMode=\n"), -7},
      {"empty value hides the later one", Section("WebMode=\nWebMode=2\n"), -7},
      {"blanks only", Section("WebMode= \t \n"), -7},
      {"not a number reads as 0", Section("WebMode=abc\n"), 0},
      {"negative", Section("WebMode=-12\n"), -12},
      {"plus sign", Section("WebMode=+4\n"), 4},
      {"blank after the sign", Section("WebMode=- 1\n"), 0},
      {"two signs", Section("WebMode=--1\n"), 0},
      {"digits then text", Section("WebMode=42abc\n"), 42},
      {"digits then blank", Section("WebMode=2 3\n"), 2},
      {"no exponent", Section("WebMode=1e3\n"), 1},
      {"blanks around", "  [ Quiren ]  \n  WebMode  =   2  \n", 2},
      {"tabs", Section("\tWebMode\t=\t6\n"), 6},
      {"VT, FF and ^Z are blanks", "[\x1AQuiren]\n\v WebMode\f=\x1A" "2\n", 2},
      {"control characters before the number", Section("WebMode=\x01\x1F" "2\n"), 2},
      {"a control character before the name", Section("\x01WebMode=2\n"), -7},
      {"a control character ends no section", "[Quiren]\n\x01[Other]\nWebMode=2\n", 2},
      {"CRLF", "[Quiren]\r\nWebMode=2\r\nOverlayRecreateOnResize=1\r\n", 2},
      {"lone CR line ends", "[Quiren]\rWebMode=2\r", 2},
      {"a CR amid LF line ends", Section("X=1\rWebMode=2\n"), 2},
      {"a CR before the '=' ends the line", Section("WebMode\r=2\n"), -7},
      {"no final line end", Section("WebMode=2"), 2},
      {"comments", "; WebMode=9\n[Quiren]\n;WebMode=8\n# WebMode=7\nWebMode=1\n", 1},
      {"text after the section's bracket", "[Quiren] x\nWebMode=2\n", 2},
      {"the last bracket ends the name", "[Quiren]x]\nWebMode=2\n", -7},
      {"no closing bracket", "[Quiren\nWebMode=2\n", -7},
      {"nested brackets", "[[Quiren]]\nWebMode=2\n", -7},
      {"blank inside the name", "[Qui ren]\nWebMode=2\n", -7},
      {"empty section name", "[]\nWebMode=2\n", -7},
      {"'=' in the name", Section("Web=Mode=2\n"), -7},
      {"quoted name", Section("\"WebMode\"=2\n"), -7},
      {"a NUL ends a name", Bytes("[Quiren\0x]\nWebMode\0x=2\n"), 2},
      {"a NUL ends a value", Bytes("[Quiren]\nWebMode=2\0" "3\n"), 2},
      {"UTF-8 mark", "\xEF\xBB\xBF[Quiren]\nWebMode=2\n", 2},
      {"UTF-16 mark", Utf16(u"[Quiren]\r\nWebMode=2\r\n"), 2},
      {"UTF-16 big-endian mark", Utf16(u"[Quiren]\r\nWebMode=2\r\n", false), 2},
      {"UTF-16 with a byte left over", Utf16(u"[Quiren]\r\nWebMode=2\r\n") + "x", 2},
      {"UTF-16 lone CR", Utf16(u"[Quiren]\rWebMode=2\r"), 2},
      {"UTF-16 without a mark is bytes", Utf16(u"[Quiren]\r\nWebMode=2\r\n", true, false), -7},
      {"UTF-16 ideographic space is no blank", Utf16(u"[Quiren]\r\nWebMode=\u30002\r\n"), 0},
      {"UTF-16 line separator ends no line", Utf16(u"[Quiren]\u2028WebMode=2\r\n"), -7},
      {"non-ASCII letters match none", Utf16(u"[Qu\u0131ren]\r\nWebMode=2\r\n"), -7},
      {"no-break space is no blank", Section("WebMode=\xA0" "2\n"), 0},
      {"UTF-8 no-break space is no blank", "\xEF\xBB\xBF[Quiren]\nWebMode=\xC2\xA0" "2\n", 0},
      {"double quotes", Section("WebMode=\"2\"\n"), 2},
      {"single quotes", Section("WebMode='2'\n"), 2},
      {"an opening quote alone", Section("WebMode=\"2\n"), 0},
      {"quotes that differ", Section("WebMode=\"2'\n"), 0},
      {"blanks inside quotes", Section("WebMode=\" 2 \"\n"), 2},
      {"empty quotes", Section("WebMode=\"\"\n"), -7},
      {"one quote", Section("WebMode=\"\n"), 0},
      {"quotes inside quotes", Section("WebMode='\"2\"'\n"), 0},
      {"quoted hexadecimal", Section("WebMode='0x10'\n"), 16},
      {"hexadecimal", Section("WebMode=0x10\n"), 16},
      {"capital X is no prefix", Section("WebMode=0X10\n"), 0},
      {"hexadecimal letters", Section("WebMode=0xfF\n"), 255},
      {"octal", Section("WebMode=0o17\n"), 15},
      {"binary", Section("WebMode=0b101\n"), 5},
      {"a leading zero is decimal", Section("WebMode=010\n"), 10},
      {"negative hexadecimal", Section("WebMode=-0x2\n"), -2},
      {"a prefix alone", Section("WebMode=0x\n"), 0},
      {"hexadecimal then text", Section("WebMode=0x1g\n"), 1},
      {"a digit beyond the base", Section("WebMode=0b2\n"), 0},
      {"2^32 + 2 wraps to 2", Section("WebMode=4294967298\n"), 2},
      {"2^31 wraps to the least int", Section("WebMode=2147483648\n"), -2147483647 - 1},
      {"-2^31 - 1 wraps to the largest int", Section("WebMode=-2147483649\n"), 2147483647},
      {"twenty digits wrap", Section("WebMode=99999999999999999999\n"), 1661992959},
      {"29 characters count", Section("WebMode=00000000000000000000000000002\n"), 2},
      {"the 30th does not", Section("WebMode=000000000000000000000000000002\n"), 0},
      {"blanks before the value do not count",
       Section("WebMode=" + std::string(28, ' ') + "2\n"), 2},
      {"a long line", Section("WebMode=" + std::string(5000, ' ') + "2\n"), 2},
      {"quotes around 28 digits", Section("WebMode=\"0000000000000000000000000002\"\n"), 2},
      {"quotes around 29 digits", Section("WebMode=\"00000000000000000000000000002\"\n"), 2,
       kWineQuoteSlip, 0},
      {"garbage", "\x01\x02[[[==]\n=\n[\n]Quiren\nWebMode\n", -7},
      {"empty file", "", -7},
      {"64 KiB and one byte", Section("WebMode=2\n;") + std::string(64 * 1024, 'x') + "\n", -7,
       kFileRule, 2},
  };
  return cases;
}

TEST(PrivateProfileIntTest, ReadsAsTheSystemsFunction) {
  TempFolder dir;
  int index = 0;
  for (const ProfileCase& c : ProfileCases()) {
    // Names the row in any failure below, since the loop goes on with the next row after one.
    SCOPED_TRACE(c.what);
    // A file of its own for every case: the system's function keeps files it has read.
    const auto file = dir.Write("case" + std::to_string(index++) + ".ini", c.bytes);
    // No row holds -7 as a number, so the default cannot be mistaken for a value that was read.
    const int ours = platform::GetPrivateProfileInt(u"Quiren", u"WebMode", -7, qel_test::Wide(file));
    // The limit is on the whole file in bytes, whatever its encoding. The text parser is not asked
    // about a row above it, because the size rule belongs to the file reader.
    const bool settingsFile = c.bytes.size() <= platform::kMaxSettingsFile;
    // The rules themselves, on both systems; the file rule comes before them.
    if (settingsFile) {
      EXPECT_EQ(platform::ProfileIntFromText(c.bytes, u"Quiren", u"WebMode", -7), c.expected);
    }
#if defined(_WIN32)
    const std::wstring path = file.wstring();
    // The system's function returns an unsigned number, so the cast is what brings negative values
    // back: -12 arrives as 4294967284.
    const int system =
        static_cast<int>(::GetPrivateProfileIntW(L"Quiren", L"WebMode", -7, path.c_str()));
    // A row with a difference is held to the recorded system value instead of being skipped, so a
    // system that starts to agree with our reader, or to differ in another way, fails here and the
    // reason gets looked at.
    if (c.difference == nullptr) {
      EXPECT_EQ(system, c.expected) << "the system's function reads another value";
    } else {
      EXPECT_EQ(system, c.system) << "no longer as the README says: " << c.difference;
    }
    // The Windows backend is the system's function behind the file rule.
    EXPECT_EQ(ours, settingsFile ? system : -7);
#else
    // Here the file reader must follow the table itself, the oversized row's -7 included.
    EXPECT_EQ(ours, c.expected);
#endif
  }
  // A missing file, and the folder after it, must hand back the caller's default. It is 5 here, so
  // a fixed fallback such as 0 or -7 would show.
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 5,
                                           qel_test::Wide(dir.path() / "missing.txt")),
            5);
  EXPECT_EQ(platform::GetPrivateProfileInt(u"Quiren", u"WebMode", 5, qel_test::Wide(dir.path())),
            5)
      << "a folder is no settings file";
  const auto other = dir.Write("other.ini", "[Quiren]\nOverlayRecreateOnResize=-3\n");
  // The caller's names differ in letter case from the file's, the reverse of the table's row,
  // where the file has the odd case. The default of 0 shows that -3 was really read.
  EXPECT_EQ(platform::GetPrivateProfileInt(u"quiren", u"OVERLAYRECREATEONRESIZE", 0,
                                           qel_test::Wide(other)),
            -3);
}

// A settings file is read up to 64 KiB, however long its lines; a byte more and it reads as
// missing.
TEST(PrivateProfileIntTest, ReadsUpTo64KiBWhateverTheLines) {
  // Pinned as a number because the sizes below are spelled out as 64 * 1024: a changed constant
  // fails here with a plain reason.
  EXPECT_EQ(platform::kMaxSettingsFile, 64u * 1024);
  // The leading line end closes the run of filler before it; without it "[Quiren]" would not start
  // a line and the section would not be found.
  const std::string setting = "\n[Quiren]\nWebMode=2\n";
  TempFolder dir;
  // The setting is 20 bytes, so 65516 bytes of filler make exactly 65536. It stands at the very
  // end, where a reader that stopped early or gave up on the long line would miss it.
  const auto largest =
      dir.Write("largest.txt", std::string(64 * 1024 - setting.size(), 'x') + setting);
  // One more byte of filler makes 65537. The setting is still whole, so getting the default of 0
  // shows that the file is refused, not cut off at the limit.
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
  SetEnvironment("QEL_SETTINGS_FILE", "/some/where/settings.ini");
  EXPECT_EQ(platform::SettingsFilePath(), u"/some/where/settings.ini");
  // A variable that is set but empty counts as not set, instead of naming an empty path.
  SetEnvironment("QEL_SETTINGS_FILE", "");
  EXPECT_EQ(platform::SettingsFilePath(), fixed);
  // The environment belongs to the whole process, so this also keeps the override from reaching
  // tests that run later.
  UnsetEnvironment("QEL_SETTINGS_FILE");
  EXPECT_EQ(platform::SettingsFilePath(), fixed);
}
#endif

}  // namespace
