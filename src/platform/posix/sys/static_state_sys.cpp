// Lasting state on POSIX (common/static_state.h): it lives in libqelsys, which is never
// unloaded, so nothing about it is ever given back.
#include <mutex>

#include "platform/common/static_state.h"

namespace platform {
namespace sys {

namespace {
std::mutex* MutexIn(void* const* word) {
  return static_cast<std::mutex*>(__atomic_load_n(word, __ATOMIC_ACQUIRE));
}
}  // namespace

// Threads that lock a new StaticLock at the same time may each make a mutex; all but the first
// are dropped again. A lasting instance that LastingInstance drops was never locked, so it holds
// none.
void StaticLock::lock() {
  std::mutex* mutex = MutexIn(&state_);
  if (mutex == nullptr) {
    auto* mine = new std::mutex();
    void* made = nullptr;
    if (__atomic_compare_exchange_n(&state_, &made, mine, false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE)) {
      mutex = mine;
    } else {
      delete mine;
      mutex = static_cast<std::mutex*>(made);
    }
  }
  mutex->lock();
}

void StaticLock::unlock() { MutexIn(&state_)->unlock(); }

void RememberLasting(void*, void (*)(void*)) {}

}  // namespace sys
}  // namespace platform
