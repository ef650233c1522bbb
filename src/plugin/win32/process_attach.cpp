// The module's DllMain. It refuses the load when the module's runtime could not get its TLS
// index (platform/module_runtime.h). It runs under the loader lock, where no thread can finish
// exiting: the platform layer is told so before the teardown, which makes every join of the
// teardown bounded and lets a thread that is done with the module go without waiting for its
// exit. At process exit (a non-null reserved pointer) the other threads are already gone and may
// have died holding locks, so nothing is torn down and nothing waits.
#include "platform/module_runtime.h"
#include "platform/thread.h"
#include "plugin/plugin_entry.h"

namespace {
constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH
constexpr unsigned long kProcessAttach = 1;  // DLL_PROCESS_ATTACH
}  // namespace

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  if (reason == kProcessAttach) {
    // Without its runtime's TLS index nothing of the module can run: the load fails, and the
    // host's LoadLibrary says so (the loader then calls back here with kProcessDetach).
    if (!platform::ModuleRuntimeReady()) return 0;
    OnProcessAttach();
  }
  if (reason == kProcessDetach) {
    if (reserved != nullptr) {
      platform::SetUnloadState(platform::UnloadState::kProcessExit);
      OnProcessExit();
    } else {
      platform::SetUnloadState(platform::UnloadState::kLibraryUnload);
      platform::SetUnloadHoldsLoaderLock();
      OnProcessDetach();
    }
  }
  return 1;
}
