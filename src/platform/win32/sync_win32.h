// Win32 side of the wait objects of platform/sync.h, for other backend files (the pipe backend
// waits on its I/O events and a stop object at once). Each object is a system event or semaphore
// handle, owned by the object. Callable from any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sync.h"
#include "platform/win32/win32_util.h"

struct platform::WaitObject::Native {
  explicit Native(HANDLE h) : handle(h) {}
  ~Native() {
    if (handle != nullptr) ::CloseHandle(handle);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;

  const HANDLE handle;
};

namespace platform {
namespace win32 {

// The object's handle; null for a null object.
HANDLE WaitObjectHandle(WaitObject* object);

// WaitForMultipleObjects over raw handles (at most MAXIMUM_WAIT_OBJECTS, none null): the index
// of the lowest signalled handle, kWaitTimeout after timeoutMs on the tick counter (kInfinite:
// no limit), kWaitFailed when the system's wait fails (the last error tells why).
uint32_t WaitHandles(const HANDLE* handles, size_t count, uint32_t timeoutMs);
// The same with the time counted from startTick, an earlier reading of GetTickCount.
uint32_t WaitHandlesSince(const HANDLE* handles, size_t count, uint32_t startTick,
                          uint32_t timeoutMs);

}  // namespace win32
}  // namespace platform
