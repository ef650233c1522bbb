#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/last_error.h"
#include "platform/text.h"

namespace platform {

namespace {

constexpr uint32_t kErrorFileNotFound = 2;  // ERROR_FILE_NOT_FOUND
constexpr uint32_t kErrorPathNotFound = 3;  // ERROR_PATH_NOT_FOUND
// Lines are kept up to this length; the rest of a longer line is dropped, so a file of
// garbage without line breaks costs no more memory than this.
constexpr size_t kMaxLine = 4096;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string Trim(const std::string& text, size_t begin, size_t end) {
  while (begin < end && IsBlank(text[begin])) ++begin;
  while (end > begin && IsBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Decimal integer with optional sign, read up to the first non-digit; false without digits.
// Values beyond the int range stick at its ends.
bool ParseLeadingInt(const std::string& text, int& value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  const size_t digitsStart = i;
  long long v = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    if (v <= static_cast<long long>(INT_MAX) + 1) v = v * 10 + (text[i] - '0');
  }
  if (i == digitsStart) return false;
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  if (v < INT_MIN) v = INT_MIN;
  value = static_cast<int>(v);
  return true;
}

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

class IniScanner {
 public:
  IniScanner(std::string section, std::string key) : section_(std::move(section)), key_(std::move(key)) {}

  // Returns true once the key has been found; then *found tells whether its value was a number.
  bool Line(const std::string& line, bool* found, int* value) {
    size_t begin = 0;
    if (first_) {
      first_ = false;
      if (line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0) begin = 3;
    }
    const std::string text = Trim(line, begin, line.size());
    if (text.empty() || text[0] == ';' || text[0] == '#') return false;
    if (text[0] == '[') {
      const size_t close = text.find(']');
      const std::string name = Trim(text, 1, close == std::string::npos ? text.size() : close);
      inSection_ = SameName(name, section_);
      return false;
    }
    if (!inSection_) return false;
    const size_t eq = text.find('=');
    if (eq == std::string::npos) return false;
    if (!SameName(Trim(text, 0, eq), key_)) return false;
    *found = ParseLeadingInt(Trim(text, eq + 1, text.size()), *value);
    return true;
  }

 private:
  const std::string section_;
  const std::string key_;
  bool first_ = true;
  bool inSection_ = false;
};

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

  IniScanner scanner(ToUtf8(section), ToUtf8(key));
  std::string line;
  line.reserve(256);
  char buffer[4096];
  bool done = false;
  bool isNumber = false;
  int value = defaultValue;
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::read(file, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A file that grew past the bound since it was opened is no settings file either.
    total += static_cast<size_t>(n);
    if (total > kMaxSettingsFile) break;
    for (ssize_t i = 0; i < n && !done; ++i) {
      const char c = buffer[i];
      if (c == '\n') {
        done = scanner.Line(line, &isNumber, &value);
        line.clear();
      } else if (line.size() < kMaxLine) {
        line.push_back(c);
      }
    }
    if (done) break;
  }
  ::close(file);
  if (!done && total <= kMaxSettingsFile && !line.empty()) {
    done = scanner.Line(line, &isNumber, &value);
  }
  return (done && isNumber) ? value : defaultValue;
}

std::u16string SettingsFilePath() {
  const char* env = std::getenv("QEL_SETTINGS_FILE");
  if (env != nullptr && env[0] != '\0') return FromUtf8(env);
  return u"/etc/qel/mvdebug.txt";
}

}  // namespace platform
