// A host process for the life of the game's process: it loads the built plug-in with the
// system's loader, as the game does, and runs it as the game would, over and over in one
// process. It uses nothing of the plug-in's code base but the host table layouts and the test
// overlay library's call record; the plug-in brings its own libraries.
//
//   qel_life_host PLUGIN_FILE PIPE cycles N     N cycles, measured (below)
//   qel_life_host PLUGIN_FILE PIPE slots LEFT   the start with all thread-local slots but LEFT
//                                               taken by the host, then one cycle with them back
//
// PIPE is where the plug-in's channel meets its companion (a socket file on POSIX, a pipe name on
// Windows): the host serves it itself. One cycle: load, IA, the host's swap chain and window, the
// game mode, so that the overlay comes up and makes its view; the companion takes the channel's
// connection and reads report 10040; the page gets ready and is answered; the keyboard thread's
// hook is in; unload, and the channel's link is read to its end.
//
// Before the first cycle, after it, after every 100th and after the last, the host takes every
// free thread-local slot of each kind itself (and gives them back: the first is the one a taker
// gets, the count how many are left) and counts its handles or descriptors, threads, mapped
// modules and private bytes, once its threads are back to where they were before the first load;
// on Windows also what the test overlay library's own code holds of those handles and slots
// (overlay_ledger below), from the moment the loader maps it. It
// prints what it saw as key=value lines and exits 0; it exits 3 when a step it waits for never
// comes (error=... before). A fault of the plug-in shows as a signal or an exception code.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include "support/process_census_win32.h"
#else
#include <dlfcn.h>
#include <malloc.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "fakes/fake_overlay_control.h"
#include "host/host_tables.h"
#include "support/wait.h"
#include "unload/test_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHostVersion = 0x20260819;
constexpr auto kStepDeadline = kTestWait;
constexpr int kStepDeadlineMs = kTestWaitSeconds * 1000;
constexpr int32_t kGameMode = 1090;
constexpr uint32_t kStartUpReport = 10040;
constexpr size_t kReportFrameBytes = 600;  // a 4-byte length and the 596-byte record
constexpr size_t kReportIdAt = 8;          // in the frame: the length, the message type, the id
constexpr size_t kFirstTextAt = 88;        // the length and the record's first text (offset 84)

template <typename Value>
void Report(const char* key, const Value& value) {
  std::printf("%s=%s\n", key, std::to_string(value).c_str());
  std::fflush(stdout);
}

void ReportText(const char* key, const std::string& value) {
  std::printf("%s=%s\n", key, value.c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& why) {
  std::printf("error=%s\n", why.c_str());
  std::fflush(stdout);
  std::exit(3);
}

uint32_t ReadLe32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// --- The system's loader and the process's resources, nothing of ours.

#if defined(_WIN32)
using census::EachThread;
using census::HandleCount;
using census::ModulePaths;
using census::PrivateBytes;
using census::SlotsNow;
using census::ThreadCount;
using census::Wide;
using Module = HMODULE;
Module Load(const std::string& path) { return ::LoadLibraryW(Wide(path).c_str()); }
uint32_t LoadError() { return ::GetLastError(); }
void Unload(Module module) { ::FreeLibrary(module); }
void* Symbol(Module module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(module, name));
}
// The test overlay library that the plug-in loaded, by its file name; it pins itself.
Module LoadedOverlay() { return ::GetModuleHandleW(L"MorvikOverlay.dll"); }
std::string HandleKinds() { return census::KindsText(census::HandleKinds()); }

// What the test overlay library's own code does to the handle count and the thread-local slots:
// as the loader maps it (before any of its code runs), every entry of its import table for a
// system call that makes or closes a handle or a TLS index (its statically linked runtime's calls
// among them) is pointed at a counting hook in front of the system's function. That library stays
// loaded for the process and is not ours to ship; what it keeps for itself is told apart from
// the plug-in's by where the call came from, not by a guess.
namespace overlay_ledger {

std::atomic<long> g_made{0};
std::atomic<long> g_closed{0};
std::atomic<long> g_slots{0};  // TLS indexes taken less those given back
std::atomic<bool> g_installed{false};
// The open events it made, and where in it each was made (an offset into the library).
constexpr size_t kEventRecords = 64;
std::atomic<HANDLE> g_events[kEventRecords];
std::atomic<uintptr_t> g_eventSites[kEventRecords];
uintptr_t g_base = 0;

bool IsPseudo(HANDLE h) {
  return h == ::GetCurrentProcess() || h == ::GetCurrentThread() || h == nullptr ||
         h == INVALID_HANDLE_VALUE;
}

void Made(HANDLE h) {
  if (!IsPseudo(h)) g_made.fetch_add(1);
}

void MadeEvent(HANDLE h, void* site) {
  Made(h);
  if (IsPseudo(h)) return;
  for (size_t i = 0; i < kEventRecords; ++i) {
    HANDLE empty = nullptr;
    if (g_events[i].compare_exchange_strong(empty, h)) {
      g_eventSites[i] = reinterpret_cast<uintptr_t>(site) - g_base;
      return;
    }
  }
}

void Closed(HANDLE h) {
  g_closed.fetch_add(1);
  for (std::atomic<HANDLE>& event : g_events) {
    HANDLE mine = h;
    if (event.compare_exchange_strong(mine, nullptr)) return;
  }
}

// The system's functions, as the library's import table named them before the hooks.
decltype(&::CreateEventA) g_createEventA;
decltype(&::CreateEventW) g_createEventW;
decltype(&::CreateSemaphoreA) g_createSemaphoreA;
decltype(&::CreateSemaphoreW) g_createSemaphoreW;
decltype(&::CreateThread) g_createThread;
decltype(&::CreateWaitableTimerA) g_createWaitableTimerA;
decltype(&::DuplicateHandle) g_duplicateHandle;
decltype(&::OpenEventA) g_openEventA;
decltype(&::OpenProcess) g_openProcess;
decltype(&::CloseHandle) g_closeHandle;
decltype(&::TlsAlloc) g_tlsAlloc;
decltype(&::TlsFree) g_tlsFree;
uintptr_t(__cdecl* g_beginThreadEx)(void*, unsigned, unsigned(__stdcall*)(void*), void*,
                                    unsigned, unsigned*);

HANDLE WINAPI CreateEventAHook(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL set, LPCSTR name) {
  HANDLE h = g_createEventA(a, manual, set, name);
  MadeEvent(h, __builtin_return_address(0));
  return h;
}
HANDLE WINAPI CreateEventWHook(LPSECURITY_ATTRIBUTES a, BOOL manual, BOOL set, LPCWSTR name) {
  HANDLE h = g_createEventW(a, manual, set, name);
  MadeEvent(h, __builtin_return_address(0));
  return h;
}
HANDLE WINAPI OpenEventAHook(DWORD access, BOOL inherit, LPCSTR name) {
  HANDLE h = g_openEventA(access, inherit, name);
  MadeEvent(h, __builtin_return_address(0));
  return h;
}
HANDLE WINAPI CreateSemaphoreAHook(LPSECURITY_ATTRIBUTES a, LONG initial, LONG most, LPCSTR name) {
  HANDLE h = g_createSemaphoreA(a, initial, most, name);
  Made(h);
  return h;
}
HANDLE WINAPI CreateSemaphoreWHook(LPSECURITY_ATTRIBUTES a, LONG initial, LONG most,
                                   LPCWSTR name) {
  HANDLE h = g_createSemaphoreW(a, initial, most, name);
  Made(h);
  return h;
}
HANDLE WINAPI CreateThreadHook(LPSECURITY_ATTRIBUTES a, SIZE_T stack,
                               LPTHREAD_START_ROUTINE start, LPVOID arg, DWORD flags,
                               LPDWORD id) {
  HANDLE h = g_createThread(a, stack, start, arg, flags, id);
  Made(h);
  return h;
}
HANDLE WINAPI CreateWaitableTimerAHook(LPSECURITY_ATTRIBUTES a, BOOL manual, LPCSTR name) {
  HANDLE h = g_createWaitableTimerA(a, manual, name);
  Made(h);
  return h;
}
HANDLE WINAPI OpenProcessHook(DWORD access, BOOL inherit, DWORD id) {
  HANDLE h = g_openProcess(access, inherit, id);
  Made(h);
  return h;
}
BOOL WINAPI DuplicateHandleHook(HANDLE fromProcess, HANDLE from, HANDLE toProcess, LPHANDLE to,
                                DWORD access, BOOL inherit, DWORD options) {
  const BOOL done = g_duplicateHandle(fromProcess, from, toProcess, to, access, inherit, options);
  if (done && toProcess == ::GetCurrentProcess() && to != nullptr) Made(*to);
  if (done && (options & DUPLICATE_CLOSE_SOURCE) && fromProcess == ::GetCurrentProcess()) {
    Closed(from);
  }
  return done;
}
BOOL WINAPI CloseHandleHook(HANDLE h) {
  const BOOL done = g_closeHandle(h);
  if (done && !IsPseudo(h)) Closed(h);
  return done;
}
DWORD WINAPI TlsAllocHook() {
  const DWORD index = g_tlsAlloc();
  if (index != TLS_OUT_OF_INDEXES) g_slots.fetch_add(1);
  return index;
}
BOOL WINAPI TlsFreeHook(DWORD index) {
  const BOOL done = g_tlsFree(index);
  if (done) g_slots.fetch_sub(1);
  return done;
}
uintptr_t __cdecl BeginThreadExHook(void* security, unsigned stack,
                                    unsigned(__stdcall* start)(void*), void* arg,
                                    unsigned flags, unsigned* id) {
  const uintptr_t h = g_beginThreadEx(security, stack, start, arg, flags, id);
  Made(reinterpret_cast<HANDLE>(h));
  return h;
}

struct Hook {
  const char* name;
  void* replacement;
  void** original;
};

// By the system's naming, an import that may make a handle: Create..., Open..., RegOpenKey...
bool MayMakeAHandle(const char* name) {
  return std::strstr(name, "Create") != nullptr || std::strstr(name, "Open") != nullptr;
}

// Points the module's import table entries of `hooks` at them; how many of its imports may make
// a handle (MayMakeAHandle) and have no hook.
size_t PatchImports(HMODULE module, const std::vector<Hook>& hooks) {
  auto* base = reinterpret_cast<unsigned char*>(module);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  size_t unhooked = 0;
  for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       d->Name != 0; ++d) {
    const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      const char* name = reinterpret_cast<const char*>(byName->Name);
      bool hooked = false;
      for (const Hook& hook : hooks) {
        if (std::strcmp(name, hook.name) != 0) continue;
        *hook.original = reinterpret_cast<void*>(slots->u1.Function);
        DWORD was = 0;
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &was);
        slots->u1.Function = reinterpret_cast<ULONGLONG>(hook.replacement);
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, was, &was);
        hooked = true;
      }
      if (!hooked && MayMakeAHandle(name)) ++unhooked;
    }
  }
  return unhooked;
}

template <typename F>
Hook HookOf(const char* name, F replacement, F* original) {
  return {name, reinterpret_cast<void*>(replacement), reinterpret_cast<void**>(original)};
}

// Counts from now on; false when the library imports a call that may make a handle and has no
// hook here (a library built otherwise: the counts would miss its handles). A call of the list
// that the library does not import is one it cannot make.
bool Install(HMODULE overlay) {
  g_base = reinterpret_cast<uintptr_t>(overlay);
  const std::vector<Hook> hooks = {
      HookOf("CreateEventA", &CreateEventAHook, &g_createEventA),
      HookOf("CreateEventW", &CreateEventWHook, &g_createEventW),
      HookOf("OpenEventA", &OpenEventAHook, &g_openEventA),
      HookOf("CreateSemaphoreA", &CreateSemaphoreAHook, &g_createSemaphoreA),
      HookOf("CreateSemaphoreW", &CreateSemaphoreWHook, &g_createSemaphoreW),
      HookOf("CreateThread", &CreateThreadHook, &g_createThread),
      HookOf("CreateWaitableTimerA", &CreateWaitableTimerAHook, &g_createWaitableTimerA),
      HookOf("OpenProcess", &OpenProcessHook, &g_openProcess),
      HookOf("DuplicateHandle", &DuplicateHandleHook, &g_duplicateHandle),
      HookOf("CloseHandle", &CloseHandleHook, &g_closeHandle),
      HookOf("_beginthreadex", &BeginThreadExHook, &g_beginThreadEx),
      HookOf("TlsAlloc", &TlsAllocHook, &g_tlsAlloc),
      HookOf("TlsFree", &TlsFreeHook, &g_tlsFree),
  };
  const bool all = PatchImports(overlay, hooks) == 0;
  g_installed = all;
  return all;
}

// The loader's notice of a module it has mapped, before that module's code runs.
struct CountedName {  // the system's UNICODE_STRING
  USHORT bytes;
  USHORT capacity;
  PWSTR text;
};
struct LoadedNotice {
  ULONG flags;
  const CountedName* fullName;
  const CountedName* baseName;
  void* base;
  ULONG size;
};
constexpr ULONG kModuleMapped = 1;  // LDR_DLL_NOTIFICATION_REASON_LOADED

void CALLBACK OnModuleMapped(ULONG reason, const LoadedNotice* notice, void*) {
  if (reason != kModuleMapped || notice->baseName == nullptr || g_installed) return;
  const std::wstring name(notice->baseName->text, notice->baseName->bytes / sizeof(wchar_t));
  if (name == L"MorvikOverlay.dll") Install(static_cast<HMODULE>(notice->base));
}

// Has the loader call OnModuleMapped for every module it maps from now on.
bool WatchForTheLibrary() {
  using Register = LONG(NTAPI*)(ULONG, void*, void*, void**);
  const auto registerNotice = reinterpret_cast<Register>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
  void* cookie = nullptr;
  return registerNotice != nullptr &&
         registerNotice(0, reinterpret_cast<void*>(&OnModuleMapped), nullptr, &cookie) == 0;
}

// "overlay_net=2 overlay_slots=2 overlay_events=+0x1a2b3,+0x1a2b3": how many handles its code
// made less how many it closed, the TLS indexes it holds, and where each of its open events was
// made.
std::string Text() {
  std::string sites;
  for (size_t i = 0; i < kEventRecords; ++i) {
    if (g_events[i].load() == nullptr) continue;
    char site[32];
    std::snprintf(site, sizeof site, "%s+0x%llx", sites.empty() ? "" : ",",
                  static_cast<unsigned long long>(g_eventSites[i].load()));
    sites += site;
  }
  return "overlay_net=" + std::to_string(g_made.load() - g_closed.load()) +
         " overlay_slots=" + std::to_string(g_slots.load()) +
         " overlay_events=" + (sites.empty() ? "-" : sites);
}

}  // namespace overlay_ledger

std::string OverlayLedgerText() { return " " + overlay_ledger::Text(); }
bool WatchForTheOverlayLibrary() { return overlay_ledger::WatchForTheLibrary(); }
bool OverlayLibraryCounted() { return overlay_ledger::g_installed; }
// The system keeps a handle to the session's folder of named objects from the first named object
// made in the process on, by whichever module (the plug-in's Boost.Thread names the events of its
// once flags): made here before the first sample, it is the process's from the start.
void OpenTheNamedObjectsFolder() {
  const HANDLE named = ::CreateEventW(nullptr, TRUE, FALSE, L"qel-life-host");
  if (named != nullptr) ::CloseHandle(named);
}
// Takes every slot but `left`; TakeAllSlotsBut's slots go back with GiveSlotsBack.
std::vector<DWORD> g_takenSlots;
void TakeAllSlotsBut(size_t left) {
  for (DWORD index; (index = ::TlsAlloc()) != TLS_OUT_OF_INDEXES;) g_takenSlots.push_back(index);
  for (size_t i = 0; i < left && !g_takenSlots.empty(); ++i) {
    ::TlsFree(g_takenSlots.back());
    g_takenSlots.pop_back();
  }
}
void GiveSlotsBack() {
  for (const DWORD index : g_takenSlots) ::TlsFree(index);
  g_takenSlots.clear();
}
// A thread of this process with a message queue, other than the main one: the plug-in's keyboard
// thread makes its queue just before it installs its hook, and no other thread of the process
// has one.
bool KeyboardThreadUp(uint32_t self) {
  bool found = false;
  EachThread([&](DWORD id) {
    if (id != self && ::PostThreadMessageW(id, WM_NULL, 0, 0)) found = true;
  });
  return found;
}
uint32_t OwnThreadId() { return ::GetCurrentThreadId(); }
#else
std::string HandleKinds() { return "-"; }
// The test overlay library keeps no descriptor of its own on POSIX: nothing to tell apart.
std::string OverlayLedgerText() { return std::string(); }
bool WatchForTheOverlayLibrary() { return true; }
bool OverlayLibraryCounted() { return true; }
void OpenTheNamedObjectsFolder() {}
using Module = void*;
Module Load(const std::string& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
uint32_t LoadError() { return 126; }
void Unload(Module module) { dlclose(module); }
void* Symbol(Module module, const char* name) { return dlsym(module, name); }
// The test overlay library stays loaded once loaded (-z nodelete): no reference is kept.
Module LoadedOverlay() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    if (fs::path(path).filename() != "MorvikOverlay.dll") continue;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module != nullptr) dlclose(module);
    return module;
  }
  return nullptr;
}
size_t CountEntries(const char* folder) {
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder); it != fs::directory_iterator(); ++it) ++n;
  return n;
}
size_t ThreadCount() { return CountEntries("/proc/self/task"); }
size_t HandleCount() { return CountEntries("/proc/self/fd"); }
std::vector<std::string> ModulePaths() {
  std::set<std::string> paths;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t slash = line.find('/');
    if (slash != std::string::npos) paths.insert(line.substr(slash));
  }
  return std::vector<std::string>(paths.begin(), paths.end());
}
// Resident private memory, as the kernel counts it.
size_t PrivateBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  size_t total = 0;
  for (std::string line; std::getline(rollup, line);) {
    unsigned long kib = 0;
    if (std::sscanf(line.c_str(), "Private_Clean: %lu kB", &kib) == 1 ||
        std::sscanf(line.c_str(), "Private_Dirty: %lu kB", &kib) == 1) {
      total += kib * 1024;
    }
  }
  return total;
}
// The key the next taker gets, and how many are free (see the Windows side).
std::string SlotsNow() {
  std::vector<pthread_key_t> taken;
  for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;) taken.push_back(key);
  for (const pthread_key_t key : taken) pthread_key_delete(key);
  const std::string next = taken.empty() ? "none" : std::to_string(taken.front());
  return "key=" + next + " key_free=" + std::to_string(taken.size());
}
std::vector<pthread_key_t> g_takenSlots;
void TakeAllSlotsBut(size_t left) {
  for (pthread_key_t key; pthread_key_create(&key, nullptr) == 0;) g_takenSlots.push_back(key);
  for (size_t i = 0; i < left && !g_takenSlots.empty(); ++i) {
    pthread_key_delete(g_takenSlots.back());
    g_takenSlots.pop_back();
  }
}
void GiveSlotsBack() {
  for (const pthread_key_t key : g_takenSlots) pthread_key_delete(key);
  g_takenSlots.clear();
}
// The key source of libqelsys, which the plug-in brought along, counts the hooks in place.
bool KeyboardThreadUp(Module plugin) {
  using Count = size_t (*)();
  const auto count =
      reinterpret_cast<Count>(Symbol(plugin, "_ZN8platform10key_source18InstalledHookCountEv"));
  return count != nullptr && count() == 1;
}
#endif

std::string Sample() {
  const std::vector<std::string> modules = ModulePaths();
  return SlotsNow() + " handles=" + std::to_string(HandleCount()) +
         " threads=" + std::to_string(ThreadCount()) +
         " modules=" + std::to_string(modules.size()) +
         " private_kib=" + std::to_string(PrivateBytes() / 1024) + " kinds=" + HandleKinds() +
         OverlayLedgerText();
}

// --- The companion: the server end of the plug-in's channel, read as the companion reads it
// (Windows: a message-mode pipe, read in byte chunks across message bounds).

#if defined(_WIN32)
class Companion {
 public:
  explicit Companion(const std::string& name)
      : event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    pipe_ = ::CreateNamedPipeW(Wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                               PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                               PIPE_UNLIMITED_INSTANCES, 0x140000, 0x140000, 0, nullptr);
  }
  bool valid() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }
  bool Accept() {
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    if (::ConnectNamedPipe(pipe_, &ov)) return true;
    const DWORD error = ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) return true;
    bool failed = false;
    return error == ERROR_IO_PENDING && Finish(&ov, kStepDeadlineMs, &failed) >= 0;
  }
  // What arrives within timeoutMs; *closed tells whether the other end has gone.
  std::string Read(int timeoutMs, bool* closed) {
    *closed = false;
    char buffer[4096];
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    DWORD n = 0;
    if (::ReadFile(pipe_, buffer, sizeof buffer, &n, &ov)) return std::string(buffer, n);
    const DWORD error = ::GetLastError();
    if (error == ERROR_MORE_DATA) return std::string(buffer, sizeof buffer);
    if (error != ERROR_IO_PENDING) {
      *closed = true;
      return std::string();
    }
    const long got = Finish(&ov, timeoutMs, closed);
    return got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  }
  void Disconnect() { ::DisconnectNamedPipe(pipe_); }
  // Drops a connection that a load made and nobody took.
  void Forget() { Disconnect(); }

 private:
  // The bytes of the finished operation, or -1 when it failed (*failed) or did not finish in
  // time.
  long Finish(OVERLAPPED* ov, int timeoutMs, bool* failed) {
    DWORD n = 0;
    const bool timedOut =
        ::WaitForSingleObject(event_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0;
    if (timedOut) ::CancelIoEx(pipe_, ov);
    if (::GetOverlappedResult(pipe_, ov, &n, TRUE)) return static_cast<long>(n);
    if (::GetLastError() == ERROR_MORE_DATA) return static_cast<long>(n);
    *failed = !timedOut;
    return -1;
  }
  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_;
};
#else
class Companion {
 public:
  explicit Companion(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 4) != 0) {
      ::close(listener_);
      listener_ = -1;
    }
  }
  ~Companion() {
    if (listener_ >= 0) ::unlink(path_.c_str());
  }
  bool valid() const { return listener_ >= 0; }
  bool Accept() {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kStepDeadlineMs) <= 0) return false;
    link_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    return link_ >= 0;
  }
  std::string Read(int timeoutMs, bool* closed) {
    *closed = false;
    pollfd p{link_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return std::string();
    char buffer[4096];
    const ssize_t n = ::recv(link_, buffer, sizeof buffer, 0);
    *closed = n <= 0;
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  }
  void Disconnect() {
    if (link_ >= 0) ::close(link_);
    link_ = -1;
  }
  // Drops the connections that a load made and nobody took.
  void Forget() {
    for (pollfd p{listener_, POLLIN, 0}; ::poll(&p, 1, 0) > 0;) {
      const int link = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (link < 0) break;
      ::close(link);
    }
  }

 private:
  std::string path_;
  int listener_ = -1;
  int link_ = -1;
};
#endif

// --- The test overlay library's record, through its control exports.

struct Overlay {
  void (*reset)() = nullptr;
  int32_t (*getCalls)(FakeOverlayCall*, int32_t) = nullptr;
  int32_t (*postPageMessage)(const char*) = nullptr;
  std::vector<FakeOverlayCall> calls = std::vector<FakeOverlayCall>(256);

  bool Bind() {
    const Module module = LoadedOverlay();
    if (module == nullptr) return false;
    reset = reinterpret_cast<void (*)()>(Symbol(module, "FakeOverlay_Reset"));
    getCalls = reinterpret_cast<int32_t (*)(FakeOverlayCall*, int32_t)>(
        Symbol(module, "FakeOverlay_GetCalls"));
    postPageMessage =
        reinterpret_cast<int32_t (*)(const char*)>(Symbol(module, "FakeOverlay_PostPageMessage"));
    return reset != nullptr && getCalls != nullptr && postPageMessage != nullptr;
  }
  bool Seen(const std::function<bool(const FakeOverlayCall&)>& match) {
    const int32_t n = getCalls(calls.data(), static_cast<int32_t>(calls.size()));
    for (int32_t i = 0; i < n; ++i) {
      if (match(calls[static_cast<size_t>(i)])) return true;
    }
    return false;
  }
};

bool IsCall(const FakeOverlayCall& call, const char* name) {
  return std::strcmp(call.name, name) == 0;
}

// --- One cycle.

void* GetSwapChain() { return test_host::TheSwapChain(); }

struct Host {
  std::string plugin;
  Companion companion;
  Overlay overlay;
  bool overlayBound = false;
  std::string version;  // the file version of the last report 10040

  Host(const std::string& pluginFile, const std::string& pipe)
      : plugin(pluginFile), companion(pipe) {}

  struct Loaded {
    Module module = nullptr;
    QelHostFunctions* host = nullptr;
    QelPluginCallbacks* callbacks = nullptr;
  };

  Loaded LoadAndStart() {
    Loaded loaded;
    loaded.module = Load(plugin);
    if (loaded.module == nullptr) return loaded;
    const auto ia = reinterpret_cast<QelEntryPoint>(Symbol(loaded.module, "IA"));
    if (ia == nullptr) Fail("no IA");
    int32_t hostSize = 0, callbacksSize = 0;
    if (ia(kHostVersion, &loaded.host, &hostSize, &loaded.callbacks, &callbacksSize) != 1.0f) {
      Fail("IA refused the host");
    }
    return loaded;
  }

  // Reads frames until report 10040 has come; its first text is the plug-in's file version.
  bool ReadStartUpReport() {
    std::string stream;
    const auto deadline = Clock::now() + kStepDeadline;
    while (Clock::now() < deadline) {
      bool closed = false;
      stream += companion.Read(100, &closed);
      if (closed) return false;
      while (stream.size() >= 4) {
        const size_t frame = 4 + ReadLe32(stream, 0);
        if (stream.size() < frame) break;
        if (frame == kReportFrameBytes && ReadLe32(stream, kReportIdAt) == kStartUpReport) {
          version = std::string(stream.c_str() + kFirstTextAt);
          return true;
        }
        stream.erase(0, frame);
      }
    }
    return false;
  }

  // The channel's link ends with the unload; what is left on it is read away.
  bool DrainToClose() {
    bool closed = false;
    const auto deadline = Clock::now() + kStepDeadline;
    while (!closed && Clock::now() < deadline) companion.Read(200, &closed);
    companion.Disconnect();
    return closed;
  }

  void Cycle() {
    if (overlayBound) overlay.reset();
    const Loaded loaded = LoadAndStart();
    if (loaded.module == nullptr) Fail("the plug-in does not load: " + std::to_string(LoadError()));
    test_host::StoreSlot(loaded.host->GetWindowSize, &test_host::GetWindowSize);
    test_host::StoreSlot(loaded.host->GetSwapChain, &GetSwapChain);
    const QelHostGameInfo game{1, kGameMode, nullptr, nullptr, nullptr};
    loaded.callbacks->OnGameInfo(&game, 0);

    if (!companion.Accept()) Fail("no connection from the plug-in's channel");
    if (!ReadStartUpReport()) Fail("no report 10040");
    if (!overlayBound) {
      if (!WaitUntil([this] { return overlay.Bind(); })) Fail("the overlay library is not loaded");
      overlayBound = true;
    }
    if (!WaitUntil([this] {
          return overlay.Seen([](const FakeOverlayCall& c) { return IsCall(c, "MVX_CreateView"); });
        })) {
      Fail("no view");
    }
    // The page gets ready; the bridge answers once it runs. Each try posts one more "ready", so
    // the tries are a few milliseconds apart.
    if (!WaitUntil([this] {
          overlay.postPageMessage("{\"type\":\"ready\"}");
          return overlay.Seen([](const FakeOverlayCall& c) {
            return IsCall(c, "MVX_PostMessageToView") &&
                   std::strstr(c.text, "\"type\":\"init\"") != nullptr;
          });
        }, kTestWait, std::chrono::milliseconds(10))) {
      Fail("the ready page got no answer");
    }
#if defined(_WIN32)
    const uint32_t self = OwnThreadId();
    if (!WaitUntil([self] { return KeyboardThreadUp(self); })) Fail("no keyboard thread");
#else
    if (!WaitUntil([&loaded] { return KeyboardThreadUp(loaded.module); })) Fail("no key hook");
#endif
    loaded.callbacks->OnUpdateStage(1, 2, 3, 2, 1);

    Unload(loaded.module);
    if (!DrainToClose()) Fail("the channel's link outlived the unload");
  }
};

// Waits until the threads are back at `threads`, then measures.
void PrintSample(const char* label, size_t threads) {
  WaitUntil([threads] { return ThreadCount() <= threads; });
  ReportText("sample", std::string(label) + " " + Sample());
}

int RunCycles(Host& host, long cycles) {
  if (!WatchForTheOverlayLibrary()) Fail("cannot watch for the overlay library");
  OpenTheNamedObjectsFolder();
  std::thread([] {}).join();  // a sanitizer's own thread comes with the first one
  const size_t threads = ThreadCount();
  PrintSample("before", threads);
  const auto start = Clock::now();
  for (long cycle = 1; cycle <= cycles; ++cycle) {
    host.Cycle();
    if (cycle == 1) {
      ReportText("version", host.version);
      for (const std::string& path : ModulePaths()) {
        if (fs::path(path).filename() == "MorvikOverlay.dll") ReportText("overlay_module", path);
      }
      if (!OverlayLibraryCounted()) Fail("the overlay library was loaded without its counts");
      PrintSample("first", threads);
    } else if (cycle % 100 == 0 || cycle == cycles) {
      PrintSample(("cycle" + std::to_string(cycle)).c_str(), threads);
    }
  }
  Report(
      "cycle_ms",
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count() / cycles);
  Report("lived_on", 1);
  return 0;
}

// With all slots but `left` taken, the plug-in must not start: its start makes its threads before
// IA returns, so none there means none at all. Then the slots go back and a cycle runs.
int RunWithFewSlots(Host& host, size_t left) {
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
  TakeAllSlotsBut(left);
  Report("slots_taken", g_takenSlots.size());
  const Host::Loaded loaded = host.LoadAndStart();
  Report("loaded", loaded.module != nullptr ? 1 : 0);
  if (loaded.module == nullptr) {
    Report("load_error", LoadError());
  } else {
    Report("threads_after_ia", ThreadCount() - threads);
    Unload(loaded.module);
    host.companion.Forget();  // a start that ran may have connected
  }
  GiveSlotsBack();
  WaitUntil([threads] { return ThreadCount() <= threads; });
  Report("threads_after_unload", ThreadCount() - threads);
  host.Cycle();
  ReportText("version_after", host.version);
  Report("lived_on", 1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) return 2;
  Host host(argv[1], argv[2]);
  if (!host.companion.valid()) Fail("cannot serve the pipe");
  const std::string scenario = argv[3];
  const long count = std::atol(argv[4]);
  if (scenario == "cycles" && count > 0) return RunCycles(host, count);
  if (scenario == "slots" && count >= 0) return RunWithFewSlots(host, static_cast<size_t>(count));
  Fail("no such scenario");
}
