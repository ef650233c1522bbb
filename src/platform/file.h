// File attributes and the settings file reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

constexpr uint32_t kInvalidFileAttributes = 0xFFFFFFFFu;  // INVALID_FILE_ATTRIBUTES
constexpr uint32_t kFileAttributeDirectory = 0x10;        // FILE_ATTRIBUTE_DIRECTORY
constexpr uint32_t kFileAttributeNormal = 0x80;           // FILE_ATTRIBUTE_NORMAL

// kInvalidFileAttributes when the path does not exist.
uint32_t GetFileAttributes(const std::u16string& path);

// A settings file is a regular file (links followed) of at most this size. Anything else at its
// path, a FIFO, a device, a socket, a folder or a larger file, reads as a missing file, at once.
constexpr size_t kMaxSettingsFile = size_t{64} * 1024;

// Reads an integer from an INI file as GetPrivateProfileIntW does (ProfileIntFromText below);
// the default when the file is missing. Only a settings file as above is read, and the call never
// waits on what the path names. Windows: the system's function, behind the same file rule.
int GetPrivateProfileInt(const std::u16string& section, const std::u16string& key,
                         int defaultValue, const std::u16string& fileName);

// The value of `key` in `section` of a settings file whose bytes are `text`, by the system's
// rules as its GetPrivateProfileIntW applies them (the Windows tests hold the two side by side,
// and the README lists where they part):
// - UTF-16 after a byte order mark (either order), UTF-8 after its mark, else bytes; names and
//   numbers are ASCII, so other characters never match, never count as blanks and end a number;
// - a line ends at CR or LF; blanks are space, tab, VT, FF and ^Z; a line that starts with '['
//   and holds a ']' opens the section named up to its last ']'; only the first section of a name
//   is searched, and in it the first line whose name (before any '=') is the key; names compare
//   without ASCII letter case and end at a NUL;
// - no such line, or no '=' on it, or an empty value: the default;
// - a value in matching quotes loses them; at most 29 characters of it count; then blanks and
//   control characters are skipped, one sign is taken, "0x", "0o" or "0b" chooses base 16, 8 or
//   2 (else 10), and digits are read up to the first character that is none, in 32 bits that wrap
//   around; no digit at all reads as 0.
int ProfileIntFromText(const std::string& text, const std::u16string& section,
                       const std::u16string& key, int defaultValue);

// Path of the settings file: "C:\mvdebug.txt" on Windows (test programs link a definition that
// honours QEL_SETTINGS_FILE, tests/seams). On POSIX the value of the environment variable
// QEL_SETTINGS_FILE when set and non-empty, else "/etc/qel/mvdebug.txt".
std::u16string SettingsFilePath();

}  // namespace platform
