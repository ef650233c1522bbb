/*
 * Sends the operator new forms below through one malloc-backed function, which counts down a
 * per-thread number and throws as it reaches zero; the delete forms free.
 */
#include "robust/failing_allocator.h"

#include <cstdlib>
#include <new>

namespace failing_allocator {
namespace {
thread_local long t_countdown = 0;
thread_local bool t_failed = false;
}  // namespace

void FailNth(long n) {
  t_countdown = n > 0 ? n : 0;
  // Disarming keeps the flag, so Failed() can still be asked after FailNth(0).
  if (n > 0) t_failed = false;
}

bool Failed() { return t_failed; }

Pause::Pause() : left_(t_countdown) { t_countdown = 0; }
// Overwrites any count set during the pause.
Pause::~Pause() { t_countdown = left_; }

}  // namespace failing_allocator

namespace {
void* Allocate(std::size_t size) {
  using namespace failing_allocator;
  // Zero means disarmed and is never decremented, so one arming fails once: from 2, the first call
  // leaves 1 and succeeds, the second reaches 0 and throws.
  if (t_countdown > 0 && --t_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  // malloc(0) may return null, which would pass for exhaustion.
  void* p = std::malloc(size != 0 ? size : 1);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t size) { return Allocate(size); }
void* operator new[](std::size_t size) { return Allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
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
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
