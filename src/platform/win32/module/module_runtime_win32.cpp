// What the runtime of a module we ship keeps per load is given back here, after the module's
// last code has run: its static objects are destroyed by then, and no thread of the module runs
// any more (the unload stopped or gave up on each). Nothing here runs when the module goes with
// the process.
//
// The runtime keeps, per load and never gives back by itself:
// - Boost.Thread: the TLS index it takes at its first thread, and its record of the unloading
//   thread, if that thread has one. A statically linked Boost.Thread leaves both to its hooks
//   on_thread_exit and on_process_exit, which mingw-w64 builds never call at an unload.
// - libstdc++: the emergency arena for exceptions thrown when memory runs out (some 73 KB),
//   taken when the module is mapped; __gnu_cxx::__freeres gives it back.
// - our own state that must outlive the module's static objects (static_state.h).
// - the threads runtime of the module (threads_runtime_win32.cpp): every thread's values and
//   its TLS index.
#include <atomic>
#include <boost/thread/detail/tss_hooks.hpp>
#include <cstdlib>

#include "platform/win32/module/threads_runtime_win32.h"
#include "platform/win32/static_state_win32.h"

// The C++ runtime's own name for its release.
// NOLINTBEGIN(bugprone-reserved-identifier)
namespace __gnu_cxx {
void __freeres() noexcept;
}
// NOLINTEND(bugprone-reserved-identifier)

namespace platform {
namespace win32 {

namespace {

std::atomic<bool> g_processExit{false};

void ReleaseAtTheModulesEnd() {
  if (g_processExit.load()) return;
  boost::on_thread_exit();
  boost::on_process_exit();
  sys::ReleaseLastingInstances();
  __gnu_cxx::__freeres();
  ReleaseThreadsRuntime();
}

// Registered before any static object exists, so that the module's exit list runs it last, after
// every static object's destructor.
__attribute__((constructor(101))) void RegisterTheRelease() {
  std::atexit(&ReleaseAtTheModulesEnd);
}

}  // namespace

void NoteProcessExit(bool exiting) { g_processExit.store(exiting); }

}  // namespace win32
}  // namespace platform
