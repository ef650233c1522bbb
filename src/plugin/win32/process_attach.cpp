// The module's DllMain. It runs under the loader lock: the teardown's waits for threads are
// all bounded, so detaching cannot hang the host's FreeLibrary or the process exit.
#include "plugin/plugin_entry.h"

namespace {
constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH
constexpr unsigned long kProcessAttach = 1;  // DLL_PROCESS_ATTACH
}  // namespace

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  if (reason == kProcessAttach) OnProcessAttach();
  if (reason == kProcessDetach) OnProcessDetach();
  return 1;
}
