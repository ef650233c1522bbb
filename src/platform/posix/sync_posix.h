// POSIX side of the wait objects of platform/sync.h, for other backend files (the pipe backend
// waits on a socket and a stop event at once).
//
// Each object owns an eventfd that is readable exactly while the object is signalled, so it can
// sit in a poll set beside any other descriptor. Readable only means "maybe signalled": another
// waiter may take an auto-reset event or the last semaphore count first, so after poll a caller
// must claim the object with TryConsume and go back to waiting when that fails.
// WaitForObjectsOrFd does all of that. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include <poll.h>  // POLLIN and friends for fdEvents

#include "platform/sync.h"

struct platform::WaitObject::Native {
  enum class Kind { kManualEvent, kAutoEvent, kSemaphore };

  Native(int fd, Kind kind, uint32_t count, uint32_t maximum)
      : fd(fd), kind(kind), count(count), maximum(maximum) {}

  // Takes the object if it is signalled: consumes an auto-reset event or one semaphore count,
  // leaves a manual-reset event set. False when it is not signalled.
  bool TryConsume();
  // Empties the eventfd of an object that is not signalled. A semaphore raises it after letting
  // go of its lock, so a waiter can take the count first and find the raise later.
  void DrainStale();

  const int fd;  // eventfd, non-blocking; counter non-zero while signalled (and briefly after)
  const Kind kind;
  std::mutex lock;     // guards count and the eventfd counter together
  uint32_t count;      // events: 1 while set; semaphores: the count
  const uint32_t maximum;
};

namespace platform {
namespace posix {

// The descriptor to poll for readability; -1 for a null object.
int WaitObjectFd(WaitObject* object);

// Waits until one of `objects` is signalled (it is consumed and its index returned, the lowest
// first, objects before the descriptor), or until `fd` reports any of `fdEvents` (returns
// `count`, the poll revents into *fdRevents when given), or timeoutMs passes on the tick counter
// (kWaitTimeout; kInfinite waits forever). kWaitFailed for a null object or a failed poll.
// fd may be -1 to wait on the objects alone.
uint32_t WaitForObjectsOrFd(WaitObject* const* objects, size_t count, int fd, short fdEvents,
                            uint32_t timeoutMs, short* fdRevents);
// The same with the time counted from startTick, an earlier reading of GetTickCount.
uint32_t WaitForObjectsOrFdSince(WaitObject* const* objects, size_t count, int fd, short fdEvents,
                                 uint32_t startTick, uint32_t timeoutMs, short* fdRevents);

}  // namespace posix
}  // namespace platform
