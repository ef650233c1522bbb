#include <vector>

#include "platform/file.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {
constexpr wchar_t kSettingsOverride[] = L"QEL_SETTINGS_FILE";
constexpr char16_t kSettingsFile[] = u"C:\\mvdebug.txt";
}  // namespace

uint32_t GetFileAttributes(const std::u16string& path) {
  return static_cast<uint32_t>(::GetFileAttributesW(win32::Wide(path)));
}

int GetPrivateProfileInt(const std::u16string& section, const std::u16string& key, int defaultValue,
                         const std::u16string& fileName) {
  // Empty names would ask the system for the lists of sections or keys.
  if (section.empty() || key.empty() || fileName.empty()) return defaultValue;
  return static_cast<int>(::GetPrivateProfileIntW(win32::Wide(section), win32::Wide(key),
                                                  defaultValue, win32::Wide(fileName)));
}

// The environment may point tests and developers' runs at a settings file of their own.
std::u16string SettingsFilePath() {
  const DWORD size = ::GetEnvironmentVariableW(kSettingsOverride, nullptr, 0);
  if (size > 1) {
    std::vector<wchar_t> value(size);
    const DWORD n = ::GetEnvironmentVariableW(kSettingsOverride, value.data(), size);
    if (n > 0 && n < size) return win32::FromWide(value.data(), n);
  }
  return kSettingsFile;
}

}  // namespace platform
