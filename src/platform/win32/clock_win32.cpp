// The system's tick counter and sleeping. The counter itself and its test seam are shared with
// the POSIX backend (common/tick_seam.cpp); this file gives it the raw clocks.
#include "platform/clock.h"

#include <atomic>

#include "platform/common/tick_seam.h"
#include "platform/win32/thread_win32.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace clock_source {

// Read at the first use, without a guarded static (see platform/common/static_state.h).
std::atomic<int64_t> g_frequency{0};

int64_t MonotonicNs() {
  int64_t frequency = g_frequency.load(std::memory_order_relaxed);
  if (frequency == 0) {
    LARGE_INTEGER f;
    ::QueryPerformanceFrequency(&f);
    frequency = static_cast<int64_t>(f.QuadPart);
    g_frequency.store(frequency, std::memory_order_relaxed);
  }
  LARGE_INTEGER now;
  ::QueryPerformanceCounter(&now);
  const int64_t counts = static_cast<int64_t>(now.QuadPart);
  return counts / frequency * 1000000000 + counts % frequency * 1000000000 / frequency;
}

uint32_t SystemTickCount() { return static_cast<uint32_t>(::GetTickCount()); }

}  // namespace clock_source

uint32_t GetCurrentProcessId() { return static_cast<uint32_t>(::GetCurrentProcessId()); }

uint32_t GetCurrentThreadId() { return static_cast<uint32_t>(::GetCurrentThreadId()); }

void Sleep(uint32_t ms) {
  win32::NoteThreadForExit();
  // Zero yields, INFINITE never returns; without the seam the system's Sleep measures the time.
  if (ms == 0 || ms == INFINITE || !sys::SeamInUse()) {
    ::Sleep(ms);
    return;
  }
  const uint32_t start = GetTickCount();
  for (;;) {
    const uint32_t left = TimeLeftMs(GetTickCount(), start, ms);
    if (left == 0) return;
    ::Sleep(sys::WaitSliceMs(left));
  }
}

void SleepUntil(uint32_t dueTick) {
  win32::NoteThreadForExit();
  for (;;) {
    const uint32_t left = TimeUntilMs(GetTickCount(), dueTick);
    if (left == 0) return;
    ::Sleep(sys::WaitSliceMs(left));
  }
}

}  // namespace platform
