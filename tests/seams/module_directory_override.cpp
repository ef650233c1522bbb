/*
 * Answers ModuleDirectory from a mutex-guarded string that a test sets, or from OwnModuleDirectory
 * while it is empty.
 */
#include "seams/module_directory_override.h"

#include <mutex>

#include "overlay/overlay_settings.h"

namespace {
std::mutex g_lock;
std::u16string g_directory;  // guarded by g_lock
}  // namespace

void SetModuleDirectoryOverride(const std::u16string& directory) {
  std::lock_guard<std::mutex> guard(g_lock);
  g_directory = directory;
}

std::u16string ModuleDirectory() {
  {
    std::lock_guard<std::mutex> guard(g_lock);
    // The result is copied before the guard unlocks, so a concurrent set cannot corrupt it.
    if (!g_directory.empty()) return g_directory;
  }
  return OwnModuleDirectory();
}
