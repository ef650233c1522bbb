// Backend-internal: holds a plain pthread mutex for a scope. libqelsys guards its lasting state
// with mutexes made by PTHREAD_MUTEX_INITIALIZER, which need no constructor and no destructor
// and so are usable from any load or unload of any module. Any thread.
#pragma once

#include <pthread.h>

namespace platform {
namespace sys {

class PthreadLockGuard {
 public:
  explicit PthreadLockGuard(pthread_mutex_t& lock) : lock_(lock) { pthread_mutex_lock(&lock_); }
  ~PthreadLockGuard() { pthread_mutex_unlock(&lock_); }
  PthreadLockGuard(const PthreadLockGuard&) = delete;
  PthreadLockGuard& operator=(const PthreadLockGuard&) = delete;

 private:
  pthread_mutex_t& lock_;
};

}  // namespace sys
}  // namespace platform
