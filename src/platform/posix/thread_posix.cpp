#include "platform/thread.h"

#include <boost/chrono/duration.hpp>

#include <atomic>

#include "platform/clock.h"
#include "platform/posix/sys/clock_sys.h"
#include "platform/sync.h"

namespace platform {

namespace {
std::atomic<UnloadState> g_unloadState{UnloadState::kLoaded};
}  // namespace

bool JoinFor(boost::thread& thread, uint32_t timeoutMs) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == boost::this_thread::get_id()) return false;  // would never end
  if (timeoutMs == kInfinite && g_unloadState.load() == UnloadState::kLibraryUnload) {
    timeoutMs = kUnloadJoinBoundMs;
  }
  try {
    if (timeoutMs == kInfinite) {
      thread.join();
      return true;
    }
    const uint32_t start = GetTickCount();
    for (;;) {
      const uint32_t elapsed = GetTickCount() - start;
      const uint32_t remaining = elapsed >= timeoutMs ? 0 : timeoutMs - elapsed;
      const uint32_t slice = sys::WaitSliceMs(remaining);
      if (thread.try_join_for(boost::chrono::milliseconds(slice))) return true;
      if (remaining == 0) return false;
    }
  } catch (...) {
    // An interrupted or failed join leaves the thread running, which the caller handles as a
    // timeout.
    return !thread.joinable();
  }
}

void AbandonThread(boost::thread& thread, uint32_t exitCode) {
  if (thread.joinable()) thread.detach();
}

void DetachThread(boost::thread& thread, uint32_t exitCode) {
  if (thread.joinable()) thread.detach();
}

// dlclose runs a module's destructors holding the dynamic loader's lock: a thread that calls into
// the loader then (dladdr, dlopen, dlsym) cannot get on until the unload is over.
void SetUnloadState(UnloadState state) { g_unloadState.store(state); }

}  // namespace platform
