// The tick counter shared by both backends (common/tick_seam.cpp): GetTickCount, its test seam
// (platform/clock.h) and the wait slices of timed waits. A backend supplies the raw clocks below.
// On POSIX this code lives in libqelsys, so every module of a process sees one counter; on
// Windows each module has a copy of its own (a test module follows its test program's,
// clock_source::ProcessSeam). Callable from any thread.
#pragma once

#include <cstdint>

namespace platform {

namespace sys {
// The counter and its seam as a table of functions, so that the modules of a process can share
// one of them.
struct SeamTable {
  uint32_t (*getTickCount)();
  uint32_t (*waitSliceMs)(uint32_t remainingMs);
  bool (*seamInUse)();
  void (*setTickCount)(uint32_t tick);
  void (*advance)(uint32_t ms);
  void (*setRate)(uint32_t factor);
  void (*reset)();
};
// This module's own counter and seam.
const SeamTable* LocalSeam();
}  // namespace sys

namespace clock_source {
// Nanoseconds of a monotonic clock with any origin; the seam measures real time on it.
int64_t MonotonicNs();
// The system's millisecond counter, truncated to 32 bits: what GetTickCount reads while the seam
// has never been used.
uint32_t SystemTickCount();
// The counter this module is to follow instead of its own, or null. Asked at the first use of
// the counter (by each thread that gets there at the same time). POSIX: null (libqelsys is
// already shared). Windows: null in every module we ship (win32/tick_seam_win32.cpp); a test
// module links a definition that finds its test program's table (tests/seams).
const sys::SeamTable* ProcessSeam();
}  // namespace clock_source

namespace sys {
// How long, in real milliseconds, a timed wait may block before it looks at the tick counter
// again, given `remainingMs` still to wait on that counter. Without the test seam this is the
// remaining time itself (no polling); once the seam has been used, the counter can jump or run
// fast, so waits re-check at least every 5 ms. Never 0 when remainingMs is not 0.
uint32_t WaitSliceMs(uint32_t remainingMs);
// True once the seam has been used.
bool SeamInUse();
}  // namespace sys

}  // namespace platform
