/*
 * Routes global new and delete through Allocate and Release, which wrap malloc and free and
 * consult thread-local and process-wide switches. FailNth and the scope classes only set or
 * restore those switches. The counters are plain numbers and atomics, so the bookkeeping needs no
 * operator new and cannot recurse.
 */
#include "test_allocator.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace test_allocator {
namespace {
thread_local long t_countdown = 0;
thread_local bool t_failed = false;
thread_local bool t_counting = false;
thread_local AllocationCounts t_counts;
thread_local bool t_uncounted = false;
std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};
std::atomic<size_t> g_deallocations{0};
}  // namespace

void FailNth(long n) {
  t_countdown = n > 0 ? n : 0;
  // Disarming keeps the flag, so Failed can still be asked after FailNth(0).
  if (n > 0) t_failed = false;
}

bool Failed() { return t_failed; }

// With 3 left, allocations during the pause use up none, and the third one after it fails.
Pause::Pause() : left_(t_countdown) { t_countdown = 0; }
Pause::~Pause() { t_countdown = left_; }

CountingScope::CountingScope() {
  t_counts = AllocationCounts();
  t_counting = true;
}

CountingScope::~CountingScope() { t_counting = false; }

AllocationCounts CountingScope::counts() const { return t_counts; }

ProcessCountingScope::ProcessCountingScope() {
  // Zeroed before the flag goes up, so no counted allocation is wiped.
  g_allocations = 0;
  g_deallocations = 0;
  g_counting = true;
}

ProcessCountingScope::~ProcessCountingScope() { g_counting = false; }

AllocationCounts ProcessCountingScope::counts() const {
  AllocationCounts c;
  c.allocations = g_allocations.load();
  c.deallocations = g_deallocations.load();
  return c;
}

// Keeping the earlier value lets these scopes nest.
Uncounted::Uncounted() : was_(t_uncounted) { t_uncounted = true; }
Uncounted::~Uncounted() { t_uncounted = was_; }

namespace {

void* Allocate(std::size_t size) {
  // After FailNth(2) the first allocation passes (2 to 1), and the second reaches 0 and throws,
  // uncounted. The countdown then rests at 0, so later ones succeed.
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  if (t_counting) ++t_counts.allocations;
  if (g_counting.load(std::memory_order_relaxed) && !t_uncounted) ++g_allocations;
  // malloc(0) may return null, which would look like exhaustion here.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  // Deleting null is legal and stays uncounted, which keeps the two counts comparable.
  if (p == nullptr) return;
  if (t_counting) ++t_counts.deallocations;
  if (g_counting.load(std::memory_order_relaxed) && !t_uncounted) ++g_deallocations;
  std::free(p);
}

void* AllocateNoThrow(std::size_t size) noexcept {
  // An exception leaving a noexcept function would end the program, so armed and real failures
  // both become null.
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace
}  // namespace test_allocator

void* operator new(std::size_t size) { return test_allocator::Allocate(size); }
void* operator new[](std::size_t size) { return test_allocator::Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return test_allocator::AllocateNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return test_allocator::AllocateNoThrow(size);
}
void operator delete(void* p) noexcept { test_allocator::Release(p); }
void operator delete[](void* p) noexcept { test_allocator::Release(p); }
// The size is ignored, since free does not need it.
void operator delete(void* p, std::size_t) noexcept { test_allocator::Release(p); }
void operator delete[](void* p, std::size_t) noexcept { test_allocator::Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { test_allocator::Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { test_allocator::Release(p); }
