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

// Reads an integer from an INI file like GetPrivateProfileIntW: section and key names compare
// without letter case; the value is read as a decimal integer (leading blanks and sign allowed,
// reading stops at the first non-digit); the default when the file, section or key is missing or
// the value does not start with a number. Only a settings file as above is read, and the call
// never waits on what the path names.
int GetPrivateProfileInt(const std::u16string& section, const std::u16string& key,
                         int defaultValue, const std::u16string& fileName);

// Path of the settings file: "C:\mvdebug.txt" on Windows (test programs link a definition that
// honours QEL_SETTINGS_FILE, tests/seams). On POSIX the value of the environment variable
// QEL_SETTINGS_FILE when set and non-empty, else "/etc/qel/mvdebug.txt".
std::u16string SettingsFilePath();

}  // namespace platform
