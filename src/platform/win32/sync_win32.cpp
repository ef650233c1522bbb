#include "platform/win32/sync_win32.h"

#include <climits>

#include "platform/clock.h"
#include "platform/common/tick_seam.h"
#include "platform/win32/thread_win32.h"

namespace platform {

namespace win32 {

HANDLE WaitObjectHandle(WaitObject* object) {
  return object != nullptr ? object->native().handle : nullptr;
}

uint32_t WaitHandles(const HANDLE* handles, size_t count, uint32_t timeoutMs) {
  return WaitHandlesSince(handles, count, GetTickCount(), timeoutMs);
}

uint32_t WaitHandlesSince(const HANDLE* handles, size_t count, uint32_t start,
                          uint32_t timeoutMs) {
  if (handles == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  NoteThreadForExit();
  const DWORD n = static_cast<DWORD>(count);
  // The time runs from start. Without the seam the system measures what is left of it; with the
  // seam, the wait re-checks the counter in short slices, so that a jump or a faster rate reaches
  // waits already running.
  const bool timed = timeoutMs != kInfinite;
  const bool sliced = timed && sys::SeamInUse();
  for (;;) {
    DWORD slice = timeoutMs;
    if (timed) {
      const uint32_t remaining = TimeLeftMs(GetTickCount(), start, timeoutMs);
      slice = sliced ? sys::WaitSliceMs(remaining) : remaining;
    }
    const DWORD r = ::WaitForMultipleObjects(n, handles, FALSE, slice);
    if (r < WAIT_OBJECT_0 + n) return static_cast<uint32_t>(r - WAIT_OBJECT_0);
    if (r >= WAIT_ABANDONED_0 && r < WAIT_ABANDONED_0 + n) {
      return static_cast<uint32_t>(r - WAIT_ABANDONED_0);
    }
    if (r != WAIT_TIMEOUT) return kWaitFailed;
    if (!sliced || slice == 0) return kWaitTimeout;
  }
}

}  // namespace win32

// --- Event ---

Event::Event() = default;
Event::~Event() = default;

std::unique_ptr<Event> Event::Create(bool manualReset, bool initiallySet) {
  const HANDLE handle =
      ::CreateEventW(nullptr, manualReset ? TRUE : FALSE, initiallySet ? TRUE : FALSE, nullptr);
  if (handle == nullptr) return nullptr;
  std::unique_ptr<Event> event(new Event());
  event->native_.reset(new Native(handle));
  return event;
}

void Event::Set() { ::SetEvent(native_->handle); }

void Event::Reset() { ::ResetEvent(native_->handle); }

// --- Semaphore ---

Semaphore::Semaphore() = default;
Semaphore::~Semaphore() = default;

std::unique_ptr<Semaphore> Semaphore::Create(uint32_t initialCount, uint32_t maximumCount) {
  // Checked before the casts below, since a count above LONG_MAX would turn negative as a LONG.
  if (maximumCount == 0 || initialCount > maximumCount ||
      maximumCount > static_cast<uint32_t>(LONG_MAX)) {
    return nullptr;
  }
  const HANDLE handle = ::CreateSemaphoreW(nullptr, static_cast<LONG>(initialCount),
                                           static_cast<LONG>(maximumCount), nullptr);
  if (handle == nullptr) return nullptr;
  std::unique_ptr<Semaphore> semaphore(new Semaphore());
  semaphore->native_.reset(new Native(handle));
  return semaphore;
}

bool Semaphore::Release(uint32_t count) {
  if (count == 0 || count > static_cast<uint32_t>(LONG_MAX)) return false;
  // The system refuses a release past the maximum (ERROR_TOO_MANY_POSTS) and keeps the count.
  return ::ReleaseSemaphore(native_->handle, static_cast<LONG>(count), nullptr) != FALSE;
}

// --- waiting ---

uint32_t WaitForMultipleObjects(WaitObject* const* objects, size_t count, uint32_t timeoutMs) {
  if (objects == nullptr || count == 0 || count > MAXIMUM_WAIT_OBJECTS) return kWaitFailed;
  // The count check above keeps the copy within this fixed array.
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  for (size_t i = 0; i < count; ++i) {
    if (objects[i] == nullptr) return kWaitFailed;
    handles[i] = objects[i]->native().handle;
  }
  return win32::WaitHandles(handles, count, timeoutMs);
}

uint32_t WaitForSingleObject(WaitObject& object, uint32_t timeoutMs) {
  WaitObject* objects[1] = {&object};
  return WaitForMultipleObjects(objects, 1, timeoutMs);
}

// Passing the same startTick to several waits makes them share one time budget instead of each
// starting afresh.
uint32_t WaitForSingleObjectSince(WaitObject& object, uint32_t startTick, uint32_t timeoutMs) {
  HANDLE handle = object.native().handle;
  return win32::WaitHandlesSince(&handle, 1, startTick, timeoutMs);
}

}  // namespace platform
