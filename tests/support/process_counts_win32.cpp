// The Windows side of process_counts.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>

#include "support/process_counts.h"

namespace process_counts {

namespace {

// The system DLLs that modules of ours import keep handles of their own once loaded (user32's
// window station and desktop among them), whoever loads them first. Loading them with the test
// program makes those part of every count, so that a module is measured by what it leaves.
const bool g_systemLibrariesLoaded = [] {
  for (const wchar_t* name : {L"user32.dll", L"advapi32.dll", L"version.dll"}) {
    ::LoadLibraryW(name);
  }
  return true;
}();

}  // namespace

size_t ThreadCount() {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  const DWORD self = ::GetCurrentProcessId();
  size_t n = 0;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == self) ++n;
  }
  ::CloseHandle(snapshot);
  return n;
}

// The system's count where it keeps one. Wine reports 0 there; its handle values are the
// multiples of 4 from 4 up, a closed one reused first, so probing the first 16383 of them finds
// every handle of a test program. (The system-wide handle table would list them too, but
// reading it while other programs start and end can crash Wine's server, and every program of
// the prefix with it.)
size_t DescriptorCount() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  constexpr uintptr_t kProbeEnd = 0x10000;
  size_t n = 0;
  for (uintptr_t value = 4; value < kProbeEnd; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++n;
  }
  return n;
}

}  // namespace process_counts
