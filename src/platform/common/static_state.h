// State that is never destroyed because threads may still use it while the module goes away,
// made without what the runtime would create lazily and never give back. On Windows the
// statically linked runtime guards the first use of a function-local static with a lock and a
// condition of its own, and its std::mutex creates an event the first time it is contended;
// neither is ever released, so each unloaded module would leave system handles behind. Both
// forms here hold no system object on Windows; elsewhere they are the usual ones.
#pragma once

#include <atomic>
#if !defined(_WIN32)
#include <mutex>
#endif

namespace platform {
namespace sys {

// A lock for such state; use it with std::lock_guard. Windows: a slim reader/writer lock.
#if defined(_WIN32)
class StaticLock {
 public:
  constexpr StaticLock() = default;
  StaticLock(const StaticLock&) = delete;
  StaticLock& operator=(const StaticLock&) = delete;
  void lock();  // in win32/sync_win32.cpp
  void unlock();

 private:
  void* state_ = nullptr;  // the system lock's own word; all zero is its unlocked state
};
#else
using StaticLock = std::mutex;
#endif

#if defined(_WIN32)
// Windows: a module's lasting state goes with the module. RememberLasting lists a slot that
// LastingInstance filled, and ReleaseLastingInstances deletes what every listed slot holds and
// empties it; the runtime of a module we ship calls it once the module's last code has run
// (win32/module/module_runtime_win32.cpp). Where nobody calls it (a test program) the state
// lives until the process ends. In win32/sync_win32.cpp.
void RememberLasting(void* slot, void (*release)(void* slot));
void ReleaseLastingInstances();

template <typename T>
void ReleaseLasting(void* slot) {
  delete static_cast<std::atomic<T*>*>(slot)->exchange(nullptr);
}
#endif

// The object in `slot`, made on first use and not destroyed with the static objects (on Windows
// it goes once the module's last code has run, above). Threads that get there at the same time
// may each make one; all but the first are dropped again. `slot` is to be a namespace-scope
// variable, so that it needs no guarded initialisation itself.
template <typename T>
T& LastingInstance(std::atomic<T*>& slot) {
  T* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  T* mine = new T();
  if (slot.compare_exchange_strong(made, mine, std::memory_order_acq_rel)) {
#if defined(_WIN32)
    RememberLasting(&slot, &ReleaseLasting<T>);
#endif
    return *mine;
  }
  delete mine;
  return *made;
}

}  // namespace sys
}  // namespace platform
