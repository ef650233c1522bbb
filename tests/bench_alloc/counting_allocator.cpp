/*
 * Each operator new here goes through Allocate and each operator delete through Release, which
 * update the calling thread's counters while its flag is set.
 */
#include "counting_allocator.h"

#include <cstdlib>
#include <new>

namespace {

thread_local bool t_counting = false;
thread_local AllocationCounts t_counts;

void* Allocate(std::size_t size) {
  if (t_counting) ++t_counts.allocations;
  // malloc(0) may return null, which the next line would take for exhaustion, so a zero-size
  // request asks for one byte.
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void Release(void* p) noexcept {
  // Deleting null frees nothing, so counting it could push deallocations above allocations.
  if (p == nullptr) return;
  if (t_counting) ++t_counts.deallocations;
  std::free(p);
}

}  // namespace

CountingScope::CountingScope() {
  // Scopes on one thread must not nest: an inner one zeroes the shared counts, and its end stops
  // the outer one's counting.
  t_counts = AllocationCounts();
  t_counting = true;
}

CountingScope::~CountingScope() { t_counting = false; }

AllocationCounts CountingScope::counts() const { return t_counts; }

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would terminate the program, so bad_alloc becomes
  // null here.
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return Allocate(size);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, std::size_t) noexcept { Release(p); }
void operator delete[](void* p, std::size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
