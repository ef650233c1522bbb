#include "platform/file.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// Whether the path (links followed) names a regular file of at most kMaxSettingsFile bytes. The
// system's reader reads whatever it opens until it ends, so a pipe or a device that gives nothing
// would hold it for good; a look at the opened handle's type tells them apart without reading.
bool IsSettingsFile(const std::u16string& fileName) {
  const HANDLE file = ::CreateFileW(win32::Wide(fileName), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER size{};
  const bool regular = ::GetFileType(file) == FILE_TYPE_DISK &&
                       ::GetFileInformationByHandle(file, &info) != 0 &&
                       (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 &&
                       ::GetFileSizeEx(file, &size) != 0 && size.QuadPart >= 0 &&
                       static_cast<uint64_t>(size.QuadPart) <= kMaxSettingsFile;
  ::CloseHandle(file);
  return regular;
}

}  // namespace

uint32_t GetFileAttributes(const std::u16string& path) {
  return static_cast<uint32_t>(::GetFileAttributesW(win32::Wide(path)));
}

int GetPrivateProfileInt(const std::u16string& section, const std::u16string& key, int defaultValue,
                         const std::u16string& fileName) {
  // Empty names would ask the system for the lists of sections or keys.
  if (section.empty() || key.empty() || fileName.empty()) return defaultValue;
  if (!IsSettingsFile(fileName)) return defaultValue;
  return static_cast<int>(::GetPrivateProfileIntW(win32::Wide(section), win32::Wide(key),
                                                  defaultValue, win32::Wide(fileName)));
}

}  // namespace platform
