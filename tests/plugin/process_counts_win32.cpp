// The Windows side of process_counts.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <tlhelp32.h>

#include <vector>

#include "plugin/process_counts.h"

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

// NtQuerySystemInformation with SystemExtendedHandleInformation (64): the number of entries, a
// reserved word, then one entry per open handle of the system.
size_t DescriptorCount() {
  struct Entry {
    void* object;
    ULONG_PTR processId;
    ULONG_PTR handle;
    ULONG access;
    USHORT backTraceIndex;
    USHORT typeIndex;
    ULONG attributes;
    ULONG reserved;
  };
  using QueryFn = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
  constexpr ULONG kExtendedHandleInformation = 64;
  constexpr LONG kInfoLengthMismatch = static_cast<LONG>(0xC0000004L);
  const auto query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  if (query == nullptr) return 0;
  std::vector<ULONG_PTR> words(1 << 14);  // whole words keep the entries aligned
  for (;;) {
    ULONG needed = 0;
    const ULONG bytes = static_cast<ULONG>(words.size() * sizeof(ULONG_PTR));
    const LONG status = query(kExtendedHandleInformation, words.data(), bytes, &needed);
    if (status == kInfoLengthMismatch) {
      words.resize(words.size() * 2);
      continue;
    }
    if (status != 0) return 0;
    break;
  }
  const auto* entries = reinterpret_cast<const Entry*>(words.data() + 2);
  const size_t room = (words.size() - 2) * sizeof(ULONG_PTR) / sizeof(Entry);
  const size_t count = words[0] < room ? static_cast<size_t>(words[0]) : room;
  const ULONG_PTR self = ::GetCurrentProcessId();
  size_t n = 0;
  for (size_t i = 0; i < count; ++i) {
    if (entries[i].processId == self) ++n;
  }
  return n;
}

// Under Wine the runtime linked statically into a module keeps, per load, a record of the loading
// thread (a duplicate of its handle and an event) and the state of its per-thread variables (two
// semaphores), and unloading gives neither back. The control module has the same runtime and
// none of our code; one cycle of it is done first for what only the first load costs.
size_t RuntimeDescriptorsPerLoad() {
  static const size_t perLoad = [] {
    const auto cycle = [] {
      const HMODULE module = ::LoadLibraryA(QEL_RUNTIME_CONTROL);
      if (module == nullptr) return false;
      const auto use = reinterpret_cast<int (*)()>(
          reinterpret_cast<void*>(::GetProcAddress(module, "RuntimeControl_Use")));
      const bool used = use != nullptr && use() == 1;
      ::FreeLibrary(module);
      return used;
    };
    if (!cycle()) return size_t{0};
    const size_t before = DescriptorCount();
    if (!cycle()) return size_t{0};
    const size_t after = DescriptorCount();
    return after > before ? after - before : size_t{0};
  }();
  return perLoad;
}

}  // namespace process_counts
