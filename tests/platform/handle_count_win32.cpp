// The Windows side of qel_test::HandleCount (test_util.h).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>
#include <cstdint>

namespace qel_test {

// The system's count where it keeps one. Wine reports 0 there; its handle values are the
// multiples of 4 from 4 up, a closed one reused first, so probing the first 16383 of them finds
// every handle of a test program.
size_t HandleCount() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  size_t n = 0;
  for (uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}

}  // namespace qel_test
