// The tick counter shared by both backends (common/tick_seam.cpp): GetTickCount, its test seam
// (platform/clock.h) and the wait slices of timed waits. A backend supplies the two raw clocks
// below. On POSIX this code lives in libqelsys, so every module of a process sees one counter;
// on Windows each module has its own seam over the system's counter. Callable from any thread.
#pragma once

#include <cstdint>

namespace platform {

namespace clock_source {
// Nanoseconds of a monotonic clock with any origin; the seam measures real time on it.
int64_t MonotonicNs();
// The system's millisecond counter, truncated to 32 bits: what GetTickCount reads while the seam
// has never been used.
uint32_t SystemTickCount();
}  // namespace clock_source

namespace sys {
// How long, in real milliseconds, a timed wait may block before it looks at the tick counter
// again, given `remainingMs` still to wait on that counter. Without the test seam this is the
// remaining time itself (no polling); once the seam has been used, the counter can jump or run
// fast, so waits re-check at least every 5 ms. Never 0 when remainingMs is not 0.
uint32_t WaitSliceMs(uint32_t remainingMs);
// True once the seam has been used in this process (POSIX) or module (Windows).
bool SeamInUse();
}  // namespace sys

}  // namespace platform
