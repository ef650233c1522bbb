#include "platform/posix/sys/thread_keys_sys.h"

#include <boost/thread/thread.hpp>

#include "platform/posix/sys/pthread_lock_sys.h"

namespace platform {
namespace sys {

namespace {

pthread_mutex_t g_readyLock = PTHREAD_MUTEX_INITIALIZER;
std::atomic<bool> g_ready{false};

// Boost.Thread makes its key at its first call of get_current_thread_data and does not look at
// the result: without a free key it goes on with key 0, which then belongs to someone else, and
// its threads would overwrite that owner's values and run its destructor at their exit. So it is
// asked only while a key is free: one is taken and given back just before. (A host thread that
// takes the very last key between those two steps would still beat it to that key.) It runs once
// for the process: libqelsys links Boost.Thread, which therefore stays loaded with it.
bool MakeBoostThreadKey() {
  pthread_key_t probe;
  if (pthread_key_create(&probe, nullptr) != 0) return false;
  pthread_key_delete(probe);
  (void)boost::detail::get_current_thread_data();
  return true;
}

}  // namespace

bool LastingKey::Ready() {
  if (made_.load(std::memory_order_acquire)) return true;
  PthreadLockGuard guard(lock_);
  if (made_.load(std::memory_order_relaxed)) return true;
  if (pthread_key_create(&key_, destructor_) != 0) return false;
  made_.store(true, std::memory_order_release);
  return true;
}

bool ThreadKeysReady() {
  if (g_ready.load(std::memory_order_acquire)) return true;
  PthreadLockGuard guard(g_readyLock);
  if (g_ready.load(std::memory_order_relaxed)) return true;
  if (!CallOutKeyReady() || !QueueKeyReady()) return false;
  if (!MakeBoostThreadKey()) return false;
  g_ready.store(true, std::memory_order_release);
  return true;
}

}  // namespace sys
}  // namespace platform
