// Backend-internal: the thread-specific keys that the threads of a module need, made in libqelsys
// (thread_keys_sys.cpp). A process has 1,024 keys and a key is never given back here: a module
// that made its own would take another at every load, and a host that loads the plug-in a
// thousand times would run out. libqelsys stays loaded, so each key is made once for the process
// and every later load reuses it; so is Boost.Thread's, which libqelsys keeps loaded with it.
// Any thread.
#pragma once

#include <pthread.h>

#include <atomic>

namespace platform {
namespace sys {

// A key made at its first Ready() and never deleted. Lives at namespace scope (constant
// initialisation, no guarded static).
class LastingKey {
 public:
  constexpr explicit LastingKey(void (*destructor)(void*)) noexcept : destructor_(destructor) {}
  LastingKey(const LastingKey&) = delete;
  LastingKey& operator=(const LastingKey&) = delete;

  // True once the key exists; false while the process has none left, and a later call tries
  // again.
  bool Ready();
  // The key; only after Ready() returned true.
  pthread_key_t get() const { return key_; }

 private:
  void (*const destructor_)(void*);
  std::atomic<bool> made_{false};
  pthread_mutex_t lock_ = PTHREAD_MUTEX_INITIALIZER;
  pthread_key_t key_{};
};

// The keys of libqelsys's own per-thread state (call_out_sys.cpp, keyboard_sys.cpp).
bool CallOutKeyReady();
bool QueueKeyReady();

// True once every key that the threads of a module use exists: libqelsys's and Boost.Thread's.
// A module asks before it starts its first thread and starts none while this is false.
bool ThreadKeysReady();

}  // namespace sys
}  // namespace platform
