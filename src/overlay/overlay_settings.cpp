#include "overlay/overlay_settings.h"

#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/module.h"
#include "platform/process.h"

namespace {

const char16_t kSection[] = u"Quiren";
const char16_t kOverlayLibraryName[] = u"MorvikOverlay.dll";
const char16_t kHostExeName[] = u"MorvikOverlayHost.exe";
const char16_t kLoaderName[] = u"WebView2Loader.dll";
const char16_t kButtonFolderName[] = u"qel_helper_btn";
const char16_t kEngineExeName[] = u"msedgewebview2.exe";

int ReadSetting(const char16_t* key) {
  return platform::GetPrivateProfileInt(kSection, key, 0, platform::SettingsFilePath());
}

}  // namespace

bool ReadRecreateOnResize() { return ReadSetting(u"OverlayRecreateOnResize") != 0; }

int32_t ReadWebMode() { return ReadSetting(u"WebMode"); }

namespace {

// The module that holds this code: the plug-in in the game, the test program in a test.
std::u16string LookUpModuleDirectory() {
  const platform::ModuleHandle self =
      platform::ModuleFromAddress(reinterpret_cast<const void*>(&LookUpModuleDirectory));
  if (self == nullptr) return std::u16string();
  const std::u16string path = platform::GetModuleFileName(self);
  if (path.empty()) return std::u16string();
  const size_t separator = path.find_last_of(u"\\/");
  if (separator == std::u16string::npos) return std::u16string();
  return path.substr(0, separator + 1);
}

[[maybe_unused]] const bool kModuleDirectoryKnown = (OwnModuleDirectory(), true);

}  // namespace

// Asked later than at load, the system's loader would be asked from the bridge's start thread or
// the reporter's thread, and it answers only under its lock, which a host unloading the plug-in
// holds while it waits for those very threads. Out of memory at load it stays empty: an exception
// here would end the host's process.
const std::u16string& OwnModuleDirectory() noexcept {
  static const std::u16string directory = [] {
    try {
      return LookUpModuleDirectory();
    } catch (...) {
      return std::u16string();
    }
  }();
  return directory;
}

std::u16string OverlayLibraryPath() { return ModuleDirectory() + kOverlayLibraryName; }

std::u16string ButtonImageDirectory() {
  const std::u16string dir = ModuleDirectory();
  if (dir.empty()) return std::u16string();
  return dir + kButtonFolderName + platform::kPathSeparator;
}

bool FileExists(const std::u16string& path) {
  const uint32_t attributes = platform::GetFileAttributes(path);
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeDirectory) == 0;
}

int32_t FilePresenceMask() {
  const std::u16string dir = ModuleDirectory();
  int32_t mask = 0;
  if (FileExists(OverlayLibraryPath())) mask |= 1;
  if (FileExists(dir + kHostExeName)) mask |= 2;
  if (FileExists(dir + kLoaderName)) mask |= 4;
  return mask;
}

int32_t CheckOverlayProcesses(int32_t* hostPid, int32_t* engineCount) {
  if (hostPid != nullptr) *hostPid = 0;
  if (engineCount != nullptr) *engineCount = 0;
  if (platform::GetModuleHandle(kOverlayLibraryName) == nullptr) return -1;
  uint32_t host = 0;
  const int32_t hosts =
      CountChildProcesses(platform::GetCurrentProcessId(), kHostExeName, &host);
  if (hostPid != nullptr) *hostPid = static_cast<int32_t>(host);
  if (hosts == 0) return -2;
  const int32_t engines = CountChildProcesses(host, kEngineExeName, nullptr);
  if (engineCount != nullptr) *engineCount = engines;
  return engines > 0 ? 0 : -3;
}

int32_t CountChildProcesses(uint32_t parentPid, const std::u16string& name, uint32_t* firstPid) {
  if (firstPid != nullptr) *firstPid = 0;
  if (parentPid == 0) return 0;
  std::vector<platform::ProcessEntry> processes;
  if (!platform::SnapshotProcesses(processes)) return 0;
  int32_t count = 0;
  for (const platform::ProcessEntry& entry : processes) {
    if (entry.parentProcessId != parentPid || !platform::EqualsIgnoreCase(entry.exeFile, name)) {
      continue;
    }
    if (count == 0 && firstPid != nullptr) *firstPid = entry.processId;
    ++count;
  }
  return count;
}
