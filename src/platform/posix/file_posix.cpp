#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/last_error.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorPathNotFound = 3;  // ERROR_PATH_NOT_FOUND

// The settings file descriptor, open for reading, or -1 when the path (links followed) names
// anything but a regular file of at most kMaxSettingsFile bytes: a FIFO, a device, a socket, a
// folder or a larger file reads as missing. The look before the open keeps a FIFO or a device from
// being opened at all; the open cannot wait should the path change meanwhile, and the opened
// file's own type decides.
int OpenSettingsFile(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxSettingsFile)) {
    return -1;
  }
  const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (file < 0) return -1;
  if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxSettingsFile)) {
    ::close(file);
    return -1;
  }
  return file;
}

}  // namespace

uint32_t GetFileAttributes(const std::u16string& path) {
  const std::string narrow = ToUtf8(path);
  struct stat st {};
  if (narrow.empty() || stat(narrow.c_str(), &st) != 0) {
    SetLastError(errno == ENOTDIR ? kErrorPathNotFound : kErrorFileNotFound);
    return kInvalidFileAttributes;
  }
  return S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeNormal;
}

int GetPrivateProfileInt(const std::u16string& section, const std::u16string& key,
                         int defaultValue, const std::u16string& fileName) {
  if (section.empty() || key.empty() || fileName.empty()) return defaultValue;
  const int file = OpenSettingsFile(ToUtf8(fileName));
  if (file < 0) return defaultValue;
  std::string text;
  char buffer[4096];
  bool tooLarge = false;
  for (;;) {
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A file that grew past the bound since it was opened is no settings file either.
    if (text.size() + static_cast<size_t>(n) > kMaxSettingsFile) {
      tooLarge = true;
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(file);
  if (tooLarge) return defaultValue;
  return ProfileIntFromText(text, section, key, defaultValue);
}

std::u16string SettingsFilePath() {
  const char* env = std::getenv("QEL_SETTINGS_FILE");
  if (env != nullptr && env[0] != '\0') return FromUtf8(env);
  return u"/etc/qel/mvdebug.txt";
}

}  // namespace platform
