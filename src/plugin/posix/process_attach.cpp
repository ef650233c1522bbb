// The POSIX stand-in for DllMain: the loader runs these when the module is mapped and before it
// is unmapped. The unload hook runs before the module's static objects are destroyed (they go
// in __cxa_finalize, after the fini array), so the root is gone while the reporter still lives.
// The unload hook runs inside dlclose, under the dynamic loader's lock: the platform layer is told,
// so that the teardown's joins are bounded (platform/thread.h).
#include "platform/thread.h"
#include "plugin/plugin_entry.h"

namespace {

__attribute__((constructor)) void ModuleLoaded() { OnProcessAttach(); }

__attribute__((destructor)) void ModuleUnloading() {
  platform::SetUnloadState(platform::UnloadState::kLibraryUnload);
  OnProcessDetach();
}

}  // namespace
