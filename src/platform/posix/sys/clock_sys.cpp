// The raw clocks under the shared tick counter (common/tick_seam.cpp), and the process and
// thread ids.
#include "platform/common/tick_seam.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "platform/clock.h"

namespace platform {

namespace clock_source {

int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

uint32_t SystemTickCount() {
  return static_cast<uint32_t>(static_cast<uint64_t>(MonotonicNs() / 1000000));
}

// libqelsys is one per process already.
const sys::SeamTable* ProcessSeam() { return nullptr; }

}  // namespace clock_source

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(getpid()); }

uint32_t GetCurrentThreadId() {
  thread_local const uint32_t id = static_cast<uint32_t>(syscall(SYS_gettid));
  return id;
}

}  // namespace platform
