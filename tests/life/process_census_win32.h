// What a Windows process holds, counted with the system's own calls and nothing of ours: its
// thread-local slots, handles (by the kind of object too), threads, loaded modules and private
// memory. For the host programs that load a module of ours over and over and prove that every
// unload gives all of it back (life_host.cpp, tests/windows/threads_runtime_test.cpp).
#pragma once

#include <windows.h>
// After <windows.h>, which they need.
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace census {

inline std::wstring Wide(const std::string& text) {
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
  std::wstring out(static_cast<size_t>(n > 0 ? n - 1 : 0), L'\0');
  if (n > 1) ::MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
  return out;
}

inline std::string Narrow(const std::wstring& text) {
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  if (n > 1) ::WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
  return out;
}

template <typename Visit>
void EachThread(const Visit& visit) {
  const HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return;
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Thread32First(snapshot, &entry); more;
       more = ::Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID == ::GetCurrentProcessId()) visit(entry.th32ThreadID);
  }
  ::CloseHandle(snapshot);
}

inline size_t ThreadCount() {
  size_t n = 0;
  EachThread([&n](DWORD) { ++n; });
  return n;
}

// Wine reports no handle count; its handle values are the multiples of 4 from 4 up, a closed one
// reused first, so probing the first 16383 finds every handle of the process.
constexpr uintptr_t kHandleValuesEnd = 0x10000;

template <typename Visit>
void EachHandle(const Visit& visit) {
  for (uintptr_t value = 4; value < kHandleValuesEnd; value += 4) {
    DWORD flags = 0;
    if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
      visit(reinterpret_cast<HANDLE>(value));
    }
  }
}

inline size_t HandleCount() {
  DWORD count = 0;
  if (::GetProcessHandleCount(::GetCurrentProcess(), &count) && count != 0) return count;
  size_t n = 0;
  EachHandle([&n](HANDLE) { ++n; });
  return n;
}

// The kind of object a handle names ("Event", "Thread", ...), "?" when the system does not say.
inline std::string HandleKind(HANDLE handle) {
  struct TypeName {
    USHORT length;
    USHORT maximum;
    PWSTR text;
  };
  using QueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
  static const auto query = reinterpret_cast<QueryObject>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtQueryObject")));
  constexpr int kObjectTypeInformation = 2;
  alignas(8) unsigned char info[1024] = {};
  if (query == nullptr || query(handle, kObjectTypeInformation, info, sizeof info, nullptr) != 0) {
    return "?";
  }
  const auto* name = reinterpret_cast<const TypeName*>(info);
  return Narrow(std::wstring(name->text, name->length / sizeof(wchar_t)));
}

// The handles by kind.
inline std::map<std::string, int> HandleKinds() {
  std::map<std::string, int> kinds;
  EachHandle([&kinds](HANDLE handle) { ++kinds[HandleKind(handle)]; });
  return kinds;
}

// As one text: "Event:4,Thread:2".
inline std::string KindsText(const std::map<std::string, int>& kinds) {
  std::string out;
  for (const auto& entry : kinds) {
    out += (out.empty() ? "" : ",") + entry.first + ":" + std::to_string(entry.second);
  }
  return out;
}

// Every loaded module's whole path (a snapshot's entries cut paths at 260 units).
inline std::vector<std::string> ModulePaths() {
  std::vector<HMODULE> modules(1024);
  DWORD bytes = 0;
  if (!::K32EnumProcessModules(::GetCurrentProcess(), modules.data(),
                               static_cast<DWORD>(modules.size() * sizeof(HMODULE)), &bytes)) {
    return {};
  }
  modules.resize(std::min<size_t>(modules.size(), bytes / sizeof(HMODULE)));
  std::vector<std::string> paths;
  std::wstring path(32768, L'\0');
  for (const HMODULE module : modules) {
    const DWORD n = ::GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
    if (n != 0 && n < path.size()) paths.push_back(Narrow(path.substr(0, n)));
  }
  return paths;
}

// Committed private memory (Wine leaves the process counters' PrivateUsage unset).
inline size_t PrivateBytes() {
  size_t total = 0;
  MEMORY_BASIC_INFORMATION info{};
  for (char* at = nullptr; ::VirtualQuery(at, &info, sizeof info) == sizeof info;) {
    if (info.State == MEM_COMMIT && info.Type == MEM_PRIVATE) total += info.RegionSize;
    char* const next = static_cast<char*>(info.BaseAddress) + info.RegionSize;
    if (next <= at) break;
    at = next;
  }
  return total;
}

// Of each kind of slot: the index the next taker gets, and how many are free (every one is
// taken and given back again: a slot kept above the lowest free one changes only the count).
template <typename Take, typename Give>
std::string CountSlots(const char* kind, Take take, Give give) {
  std::vector<DWORD> taken;
  for (DWORD index; taken.size() < 100000 && take(&index);) taken.push_back(index);
  for (const DWORD index : taken) give(index);
  const std::string next = taken.empty() ? "none" : std::to_string(taken.front());
  return std::string(kind) + "=" + next + " " + kind + "_free=" + std::to_string(taken.size());
}

// "tls=3 tls_free=1085 fls=1 fls_free=4094"
inline std::string SlotsNow() {
  return CountSlots(
             "tls", [](DWORD* i) { return (*i = ::TlsAlloc()) != TLS_OUT_OF_INDEXES; },
             [](DWORD i) { ::TlsFree(i); }) +
         " " +
         CountSlots(
             "fls", [](DWORD* i) { return (*i = ::FlsAlloc(nullptr)) != FLS_OUT_OF_INDEXES; },
             [](DWORD i) { ::FlsFree(i); });
}

}  // namespace census
