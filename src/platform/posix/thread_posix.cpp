#include "platform/thread.h"

#include <boost/chrono/duration.hpp>

#include <atomic>
#include <utility>

#include "platform/clock.h"
#include "platform/common/tick_seam.h"
#include "platform/posix/sys/call_out_sys.h"
#include "platform/posix/sys/thread_keys_sys.h"
#include "platform/sync.h"

namespace platform {

namespace {
std::atomic<UnloadState> g_unloadState{UnloadState::kLoaded};
// How often AbandonThread looks again at a thread that runs the module's own code.
constexpr uint32_t kOwnCodePollMs = 5;
}  // namespace

bool ThreadSlotsReady() { return sys::ThreadKeysReady(); }

// A new thread needs nothing of the dynamic loader before its routine runs.
boost::thread StartThread(boost::function<void()> routine) {
  return boost::thread(std::move(routine));
}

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
      const uint32_t remaining = TimeLeftMs(GetTickCount(), start, timeoutMs);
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

GiveUp AbandonThread(boost::thread& thread, uint32_t exitCode, ModuleHandle library) {
  if (!thread.joinable()) return GiveUp::kEnded;
  if (thread.get_id() == boost::this_thread::get_id()) {
    thread.detach();
    return GiveUp::kRunsOn;
  }
  const pthread_t native = thread.native_handle();
  const uint32_t start = GetTickCount();
  for (;;) {
    if (sys::GiveUpThread(native, library) == sys::GiveUpResult::kEndsOnReturn) {
      thread.detach();
      return GiveUp::kEndsOnReturn;
    }
    // In the module's own code it is about to end or to call out; either is soon, unless it waits
    // for something that never comes, and then it cannot be given up safely.
    try {
      if (thread.try_join_for(boost::chrono::milliseconds(kOwnCodePollMs))) return GiveUp::kEnded;
    } catch (...) {
      if (!thread.joinable()) return GiveUp::kEnded;
    }
    if (TimeLeftMs(GetTickCount(), start, kUnloadJoinBoundMs) == 0) {
      thread.detach();
      return GiveUp::kRunsOn;
    }
  }
}

bool HeldUntilTheUnloadEnds(boost::thread&) { return false; }

void SetUnloadHoldsLoaderLock() {}

// dlclose's lock lets threads end.
bool UnloadHoldsLoaderLock() { return false; }

void DetachThread(boost::thread& thread, uint32_t exitCode) {
  if (!thread.joinable()) return;
  if (g_unloadState.load() == UnloadState::kLibraryUnload) {
    AbandonThread(thread, exitCode);
    return;
  }
  thread.detach();
}

// dlclose runs a module's destructors holding the dynamic loader's lock: a thread that calls into
// the loader then (dladdr, dlopen, dlsym) cannot get on until the unload is over.
void SetUnloadState(UnloadState state) { g_unloadState.store(state); }

}  // namespace platform
