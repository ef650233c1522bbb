// Linked into the Windows test programs in place of the platform library's fixed settings path:
// QEL_SETTINGS_FILE, when set and not empty, names the settings file of the test
// (fakes/install_folder.h: ScopedSettingsFile), as it does on POSIX.
#include <windows.h>

#include <vector>

#include "platform/file.h"

namespace platform {

std::u16string SettingsFilePath() {
  const wchar_t* const variable = L"QEL_SETTINGS_FILE";
  const DWORD size = ::GetEnvironmentVariableW(variable, nullptr, 0);
  if (size > 1) {
    std::vector<wchar_t> value(size);
    const DWORD n = ::GetEnvironmentVariableW(variable, value.data(), size);
    if (n > 0 && n < size) return std::u16string(value.begin(), value.begin() + n);
  }
  return u"C:\\mvdebug.txt";
}

}  // namespace platform
