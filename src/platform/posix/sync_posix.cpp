#include "platform/posix/sync_posix.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/clock.h"
#include "platform/common/tick_seam.h"

namespace platform {

namespace {

using Native = WaitObject::Native;

int MakeEventFd() { return eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC); }

// Called under the object's lock: the eventfd counter follows the signalled state.
void RaiseFd(int fd) {
  const uint64_t one = 1;
  ssize_t r;
  do {
    r = write(fd, &one, sizeof one);
  } while (r < 0 && errno == EINTR);
}

void DrainFd(int fd) {
  uint64_t value = 0;
  ssize_t r;
  do {
    r = read(fd, &value, sizeof value);
  } while (r < 0 && errno == EINTR);
}

}  // namespace

void WaitObject::Native::DrainStale() {
  std::lock_guard<std::mutex> guard(lock);
  if (count == 0) DrainFd(fd);
}

bool WaitObject::Native::TryConsume() {
  std::lock_guard<std::mutex> guard(lock);
  if (count == 0) return false;
  if (kind == Kind::kManualEvent) return true;
  --count;
  if (count == 0) DrainFd(fd);
  return true;
}

// --- Event ---

Event::Event() = default;

Event::~Event() {
  if (native_) close(native_->fd);
}

std::unique_ptr<Event> Event::Create(bool manualReset, bool initiallySet) {
  const int fd = MakeEventFd();
  if (fd < 0) return nullptr;
  std::unique_ptr<Event> event(new Event());
  event->native_.reset(new Native(fd, manualReset ? Native::Kind::kManualEvent
                                                  : Native::Kind::kAutoEvent,
                                  0, 1));
  if (initiallySet) event->Set();
  return event;
}

void Event::Set() {
  std::lock_guard<std::mutex> guard(native_->lock);
  if (native_->count == 0) {
    native_->count = 1;
    RaiseFd(native_->fd);
  }
}

void Event::Reset() {
  std::lock_guard<std::mutex> guard(native_->lock);
  if (native_->count != 0) {
    native_->count = 0;
    DrainFd(native_->fd);
  }
}

// --- Semaphore ---

Semaphore::Semaphore() = default;

Semaphore::~Semaphore() {
  if (native_) close(native_->fd);
}

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initialCount, uint32_t maximumCount) {
  if (maximumCount == 0 || initialCount > maximumCount) return nullptr;
  const int fd = MakeEventFd();
  if (fd < 0) return nullptr;
  std::unique_ptr<Semaphore> semaphore(new Semaphore());
  semaphore->native_.reset(new Native(fd, Native::Kind::kSemaphore, initialCount, maximumCount));
  if (initialCount > 0) RaiseFd(fd);
  return semaphore;
}

bool Semaphore::Release(uint32_t count) {
  if (count == 0) return false;
  uint32_t before = 0;
  {
    std::lock_guard<std::mutex> guard(native_->lock);
    before = native_->count;
    if (count > native_->maximum - before) return false;
    native_->count = before + count;
  }
  // Raised after the lock is let go: a waiter woken by it then takes the count at once instead
  // of blocking on the lock, which would cost the releasing thread a second wake. A waiter may
  // take the count before the raise lands; the waits drain such a late raise (DrainStale).
  if (before == 0) RaiseFd(native_->fd);
  return true;
}

// --- waiting ---

namespace posix {

int WaitObjectFd(WaitObject* object) { return object ? object->native().fd : -1; }

uint32_t WaitForObjectsOrFd(WaitObject* const* objects, size_t count, int fd, short fdEvents,
                            uint32_t timeoutMs, short* fdRevents) {
  return WaitForObjectsOrFdSince(objects, count, fd, fdEvents, GetTickCount(), timeoutMs,
                                 fdRevents);
}

uint32_t WaitForObjectsOrFdSince(WaitObject* const* objects, size_t count, int fd, short fdEvents,
                                 uint32_t start, uint32_t timeoutMs, short* fdRevents) {
  if (count > 0 && objects == nullptr) return kWaitFailed;
  if (count == 0 && fd < 0) return kWaitFailed;
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) return kWaitFailed;
  }
  // The writer of a pipe link waits once per message: its set lives on the stack.
  constexpr size_t kOnStack = 8;
  const size_t n = count + (fd >= 0 ? 1 : 0);
  pollfd onStack[kOnStack];
  std::vector<pollfd> onHeap;
  if (n > kOnStack) onHeap.resize(n);
  pollfd* const fds = n > kOnStack ? onHeap.data() : onStack;
  for (size_t i = 0; i < count; ++i) {
    fds[i].fd = WaitObjectFd(objects[i]);
    fds[i].events = POLLIN;
  }
  if (fd >= 0) {
    fds[count].fd = fd;
    fds[count].events = fdEvents;
  }

  for (;;) {
    for (size_t i = 0; i < count; ++i) {
      if (objects[i]->native().TryConsume()) return static_cast<uint32_t>(i);
    }
    int pollMs = -1;  // no deadline: nothing to re-check, whatever the seam does
    if (timeoutMs != kInfinite) {
      // The descriptor still gets one look when the time is up.
      const uint32_t slice = sys::WaitSliceMs(TimeLeftMs(GetTickCount(), start, timeoutMs));
      pollMs = slice > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(slice);
    }
    for (size_t i = 0; i < n; ++i) fds[i].revents = 0;
    const int r = poll(fds, n, pollMs);
    if (r < 0 && errno != EINTR) return kWaitFailed;
    // Readable but not signalled: a semaphore's raise that came after its count was taken. It
    // is drained, or the next poll would return at once; a signalled object is taken at the top.
    for (size_t i = 0; r > 0 && i < count; ++i) {
      if (fds[i].revents != 0) objects[i]->native().DrainStale();
    }
    if (r > 0 && fd >= 0 && fds[count].revents != 0) {
      // Objects keep priority over the descriptor, as a stop event should.
      for (size_t i = 0; i < count; ++i) {
        if (objects[i]->native().TryConsume()) return static_cast<uint32_t>(i);
      }
      if (fdRevents) *fdRevents = fds[count].revents;
      return static_cast<uint32_t>(count);
    }
    if (timeoutMs != kInfinite && TimeLeftMs(GetTickCount(), start, timeoutMs) == 0) {
      for (size_t i = 0; i < count; ++i) {
        if (objects[i]->native().TryConsume()) return static_cast<uint32_t>(i);
      }
      return kWaitTimeout;
    }
  }
}

}  // namespace posix

uint32_t WaitForMultipleObjects(WaitObject* const* objects, size_t count, uint32_t timeoutMs) {
  if (count == 0) return kWaitFailed;
  return posix::WaitForObjectsOrFd(objects, count, -1, 0, timeoutMs, nullptr);
}

uint32_t WaitForSingleObject(WaitObject& object, uint32_t timeoutMs) {
  WaitObject* objects[1] = {&object};
  return WaitForMultipleObjects(objects, 1, timeoutMs);
}

uint32_t WaitForSingleObjectSince(WaitObject& object, uint32_t startTick, uint32_t timeoutMs) {
  WaitObject* objects[1] = {&object};
  return posix::WaitForObjectsOrFdSince(objects, 1, -1, 0, startTick, timeoutMs, nullptr);
}

}  // namespace platform
