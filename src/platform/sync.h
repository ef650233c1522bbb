// Events, semaphores and waiting for any of several of them.
//
// The objects behave like their Windows namesakes: a manual-reset event stays signalled until
// Reset; an auto-reset event releases one waiter and resets itself; a semaphore counts up to its
// maximum. They are pollable on POSIX, so that socket waits can include a stop event.
// All operations are callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/clock.h"  // kInfinite

namespace platform {

constexpr uint32_t kWaitTimeout = 258;         // WAIT_TIMEOUT
constexpr uint32_t kWaitFailed = 0xFFFFFFFFu;  // WAIT_FAILED

class WaitObject {
 public:
  virtual ~WaitObject() = default;
  struct Native;  // backend-specific; see the backend's sync header
  Native& native() { return *native_; }

 protected:
  std::unique_ptr<Native> native_;
};

class Event final : public WaitObject {
 public:
  // Returns null when the system cannot make one.
  static std::unique_ptr<Event> Create(bool manualReset, bool initiallySet);
  ~Event() override;
  void Set();
  void Reset();

 private:
  Event();
};

class Semaphore final : public WaitObject {
 public:
  static std::unique_ptr<Semaphore> Create(uint32_t initialCount, uint32_t maximumCount);
  ~Semaphore() override;
  // False when the count would pass its maximum; the count is then unchanged.
  bool Release(uint32_t count = 1);

 private:
  Semaphore();
};

// Waits until one of `objects` is signalled and returns its index (the lowest when several are),
// consuming an auto-reset event or one count of a semaphore; kWaitTimeout after timeoutMs
// (kInfinite waits forever); kWaitFailed on a null or bad object.
uint32_t WaitForMultipleObjects(WaitObject* const* objects, size_t count, uint32_t timeoutMs);
uint32_t WaitForSingleObject(WaitObject& object, uint32_t timeoutMs);
// As WaitForSingleObject, with the time counted from startTick, an earlier reading of
// GetTickCount: the end stays at startTick + timeoutMs however far the counter moved before the
// call (kWaitTimeout at once, after one look at the object, when it is already there).
uint32_t WaitForSingleObjectSince(WaitObject& object, uint32_t startTick, uint32_t timeoutMs);

}  // namespace platform
