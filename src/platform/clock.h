// Ticks, sleeping and the ids of the current process and thread.
//
// GetTickCount is the millisecond counter of the system, truncated to 32 bits; elapsed times are
// unsigned differences of two readings. Every timed wait of the platform layer (Sleep, event
// waits, bounded joins) measures its deadline on this counter, so the test seam below changes
// them all at once. Callable from any thread.
#pragma once

#include <cstdint>

namespace platform {

uint32_t GetTickCount();
void Sleep(uint32_t ms);
// Sleeps until the counter reaches dueTick (TickReached below); returns at once when it already
// has. The deadline stays where it is whatever the counter does meanwhile, where a Sleep of the
// remaining time would start counting anew.
void SleepUntil(uint32_t dueTick);
uint32_t GetCurrentProcessId();
uint32_t GetCurrentThreadId();

// A timeout that never ends (INFINITE).
constexpr uint32_t kInfinite = 0xFFFFFFFFu;

// Deadlines on the counter. Every timed wait counts its time with these, so that the wrap of the
// counter is dealt with in one place; `now` is a reading of GetTickCount.
//
// What is left at `now` of a wait of timeoutMs that began at startTick: the time passed is the
// unsigned difference now - startTick, so a wait across the wrap lasts its full time; 0 once
// timeoutMs have passed. A reading from before startTick (a counter set back) counts as long past.
// kInfinite is left of a wait of kInfinite, at any reading.
constexpr uint32_t TimeLeftMs(uint32_t now, uint32_t startTick, uint32_t timeoutMs) {
  if (timeoutMs == kInfinite) return kInfinite;
  return now - startTick >= timeoutMs ? 0 : timeoutMs - (now - startTick);
}
// A due tick is reached when now - dueTick, read as a signed 32-bit number, is not negative: a due
// time up to 2^31 ms ahead works across the wrap, and one up to 2^31 - 1 ms behind is reached.
constexpr bool TickReached(uint32_t now, uint32_t dueTick) {
  return static_cast<int32_t>(now - dueTick) >= 0;
}
// What is left at `now` until dueTick; 0 once it is reached.
constexpr uint32_t TimeUntilMs(uint32_t now, uint32_t dueTick) {
  return TickReached(now, dueTick) ? 0 : dueTick - now;
}

// Test seam over the tick counter, process-wide. Production code never calls it. Until its first
// use, waits sleep in real time and do not notice a later change; a test that steers threads
// calls it (Advance(0) will do) before it starts them.
namespace clock_seam {
// Moves the counter so that it now reads `tick` (e.g. a few seconds before the 32-bit wrap).
void SetTickCount(uint32_t tick);
// Jumps the counter forward; pending timed waits re-check their deadline within a few ms.
void Advance(uint32_t ms);
// Lets the counter run `factor` times faster than real time (1 = real time). A Sleep(300000)
// then takes 300 ms of real time; the relations between all waits stay as they are. 0 stops the
// counter: it then moves only by Advance.
void SetRate(uint32_t factor);
// Back to real time, starting from the current reading.
void Reset();
}  // namespace clock_seam

}  // namespace platform
