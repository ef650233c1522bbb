// State that is never destroyed because threads may still use it while the module goes away,
// made without what the runtime would create lazily and never give back. On Windows the
// statically linked runtime guards the first use of a function-local static with a lock and a
// condition of its own, and its std::mutex creates an event the first time it is contended;
// neither is ever released, so each unloaded module would leave system handles behind. The forms
// here hold no such object; each backend defines them (posix/sys/static_state_sys.cpp,
// win32/static_state_win32.cpp).
#pragma once

#include <atomic>

namespace platform {
namespace sys {

// A lock for such state; use it with std::lock_guard. It lives as long as the state it guards.
// Windows: a slim reader/writer lock, the system's own word in state_ (all zero is unlocked).
// POSIX: state_ points at a mutex made at the first lock and kept for good, as the state is.
class StaticLock {
 public:
  constexpr StaticLock() = default;
  StaticLock(const StaticLock&) = delete;
  StaticLock& operator=(const StaticLock&) = delete;
  void lock();
  void unlock();

 private:
  void* state_ = nullptr;
};

// Lists a slot that LastingInstance filled, with what empties it. Windows: a module's lasting
// state goes with the module, once its last code has run (win32/static_state_win32.h), and lives
// until the process ends where nobody asks for that (a test program). POSIX: the state lives in
// libqelsys, which stays loaded, so it lives as long as the process and nothing is listed.
void RememberLasting(void* slot, void (*release)(void* slot));

template <typename T>
void ReleaseLasting(void* slot) {
  delete static_cast<std::atomic<T*>*>(slot)->exchange(nullptr);
}

// The object in `slot`, made on first use and not destroyed with the static objects (see
// RememberLasting for when it goes). Threads that get there at the same time may each make one;
// all but the first are dropped again. `slot` is to be a namespace-scope variable, so that it
// needs no guarded initialisation itself.
template <typename T>
T& LastingInstance(std::atomic<T*>& slot) {
  T* made = slot.load(std::memory_order_acquire);
  if (made != nullptr) return *made;
  T* mine = new T();
  if (slot.compare_exchange_strong(made, mine, std::memory_order_acq_rel)) {
    RememberLasting(&slot, &ReleaseLasting<T>);
    return *mine;
  }
  delete mine;
  return *made;
}

}  // namespace sys
}  // namespace platform
