#include "platform/clock.h"
#include "platform/common/tick_seam.h"

#include <sched.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {
void RealSleepMs(uint32_t ms) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ms / 1000);
  ts.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  // An interrupted nanosleep leaves the unslept time in ts, so the retry waits only for the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}
}  // namespace

void Sleep(uint32_t ms) {
  if (ms == 0) {
    sched_yield();
    return;
  }
  if (ms == kInfinite) {
    for (;;) RealSleepMs(3600u * 1000u);
  }
  const uint32_t start = GetTickCount();
  for (;;) {
    const uint32_t left = TimeLeftMs(GetTickCount(), start, ms);
    if (left == 0) return;
    RealSleepMs(sys::WaitSliceMs(left));
  }
}

void SleepUntil(uint32_t dueTick) {
  for (;;) {
    const uint32_t left = TimeUntilMs(GetTickCount(), dueTick);
    if (left == 0) return;
    RealSleepMs(sys::WaitSliceMs(left));
  }
}

}  // namespace platform
