/*
 * Produces the tick counter and lets tests shift, speed up or stop it. Public calls go through a
 * function table picked at first use, either the one the backend supplies or this module's own.
 * The local functions read the system counter until the seam is first used, then compute ticks
 * from an anchor guarded by one lock; helpers ending in Locked expect the caller to hold it.
 */
#include "platform/common/tick_seam.h"

#include <atomic>
#include <mutex>

#include "platform/clock.h"
#include "platform/common/static_state.h"

namespace platform {
namespace {

constexpr int64_t kNsPerMs = 1000000;
constexpr uint32_t kSeamSliceMs = 5;

// Once the seam is in use the counter reads anchorTick + (real time since anchorNs) * rate.
// Every change of the seam re-anchors at the current reading, so the product stays small.
struct TickState {
  sys::StaticLock lock;
  int64_t anchorNs = 0;
  uint64_t anchorTick = 0;
  uint32_t rate = 1;
};

// Never destroyed: read until the process ends.
std::atomic<TickState*> g_state{nullptr};
TickState& State() { return sys::LastingInstance(g_state); }

// Never cleared again, so after a reset the counter goes on from its anchor and waits keep
// polling.
std::atomic<bool> g_seamUsed{false};

uint64_t ReadLocked(const TickState& s, int64_t nowNs) {
  const int64_t elapsed = nowNs - s.anchorNs;
  // Whole milliseconds and the remainder are scaled apart, because nanoseconds times rate in one
  // product would overflow far sooner. With 2,500,000 ns at rate 1000, whole is 2000 and part is
  // 500, so 2500 ticks are added.
  const uint64_t whole = static_cast<uint64_t>(elapsed / kNsPerMs) * s.rate;
  const uint64_t part = static_cast<uint64_t>(elapsed % kNsPerMs) * s.rate / kNsPerMs;
  return s.anchorTick + whole + part;
}

// Has to run before the rate changes: the time elapsed so far is converted at the old rate,
// otherwise the new one would apply to it as well and the counter would jump.
void ReanchorLocked(TickState& s) {
  const int64_t now = clock_source::MonotonicNs();
  s.anchorTick = ReadLocked(s, now);
  s.anchorNs = now;
}

// The first use of the seam starts the anchored counter where the system's one stands.
void EnterSeamLocked(TickState& s) {
  if (!g_seamUsed.load(std::memory_order_relaxed)) {
    s.anchorNs = clock_source::MonotonicNs();
    s.anchorTick = clock_source::SystemTickCount();
    s.rate = 1;
    g_seamUsed.store(true, std::memory_order_release);
  } else {
    ReanchorLocked(s);
  }
}

uint32_t LocalGetTickCount() {
  if (!g_seamUsed.load(std::memory_order_acquire)) return clock_source::SystemTickCount();
  TickState& s = State();
  std::lock_guard<sys::StaticLock> guard(s.lock);
  return static_cast<uint32_t>(ReadLocked(s, clock_source::MonotonicNs()));
}

void LocalSetTickCount(uint32_t tick) {
  TickState& s = State();
  std::lock_guard<sys::StaticLock> guard(s.lock);
  EnterSeamLocked(s);
  s.anchorTick = tick;
}

void LocalAdvance(uint32_t ms) {
  TickState& s = State();
  std::lock_guard<sys::StaticLock> guard(s.lock);
  EnterSeamLocked(s);
  s.anchorTick += ms;
}

void LocalSetRate(uint32_t factor) {
  TickState& s = State();
  std::lock_guard<sys::StaticLock> guard(s.lock);
  EnterSeamLocked(s);
  s.rate = factor;
}

void LocalReset() {
  TickState& s = State();
  std::lock_guard<sys::StaticLock> guard(s.lock);
  // An unused seam stays unused, so a mere reset does not switch waits to polling.
  if (!g_seamUsed.load(std::memory_order_relaxed)) return;
  ReanchorLocked(s);
  s.rate = 1;
}

bool LocalSeamInUse() { return g_seamUsed.load(std::memory_order_acquire); }

uint32_t LocalWaitSliceMs(uint32_t remainingMs) {
  if (remainingMs == 0) return 0;
  if (!g_seamUsed.load(std::memory_order_acquire)) return remainingMs;
  uint32_t rate;
  {
    TickState& s = State();
    std::lock_guard<sys::StaticLock> guard(s.lock);
    rate = s.rate;
  }
  uint32_t real = kSeamSliceMs;
  // Rounded up so that a slice does not end just short of the deadline: 2500 ticks at rate 1000
  // give 3 ms. A stopped counter skips the division and polls at the full slice.
  if (rate != 0) {
    real = remainingMs / rate + (remainingMs % rate != 0 ? 1 : 0);
  }
  if (real > kSeamSliceMs) real = kSeamSliceMs;
  return real == 0 ? 1 : real;
}

const sys::SeamTable kLocalSeam = {&LocalGetTickCount, &LocalWaitSliceMs, &LocalSeamInUse,
                                   &LocalSetTickCount, &LocalAdvance,     &LocalSetRate,
                                   &LocalReset};

// Chosen at the first use; threads that get there at the same time choose the same one.
std::atomic<const sys::SeamTable*> g_seam{nullptr};
const sys::SeamTable& Seam() {
  const sys::SeamTable* seam = g_seam.load(std::memory_order_acquire);
  if (seam == nullptr) {
    const sys::SeamTable* shared = clock_source::ProcessSeam();
    seam = shared != nullptr ? shared : &kLocalSeam;
    g_seam.store(seam, std::memory_order_release);
  }
  return *seam;
}

}  // namespace

uint32_t GetTickCount() { return Seam().getTickCount(); }

namespace clock_seam {
void SetTickCount(uint32_t tick) { Seam().setTickCount(tick); }
void Advance(uint32_t ms) { Seam().advance(ms); }
void SetRate(uint32_t factor) { Seam().setRate(factor); }
void Reset() { Seam().reset(); }
}  // namespace clock_seam

namespace sys {
const SeamTable* LocalSeam() { return &kLocalSeam; }
bool SeamInUse() { return Seam().seamInUse(); }
uint32_t WaitSliceMs(uint32_t remainingMs) { return Seam().waitSliceMs(remainingMs); }
}  // namespace sys

}  // namespace platform
