#include "platform/thread.h"

#include <boost/chrono/duration.hpp>

#include "platform/clock.h"
#include "platform/posix/sys/clock_sys.h"
#include "platform/sync.h"

namespace platform {

bool JoinFor(boost::thread& thread, uint32_t timeoutMs) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == boost::this_thread::get_id()) return false;  // would never end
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

// A module's destructors may join its threads: nothing holds them back from ending.
void SetUnloadState(UnloadState state) {}

}  // namespace platform
