// A host process in miniature for the unload tests: it loads the built plug-in with the system's
// loader, as the game does, drives one of its threads into a call that does not come back
// (through the test overlay library or a host function of its own), unloads the plug-in, lets
// the call return and lives on for a second. It uses nothing of the plug-in's code base but the
// host table layouts: the plug-in brings its own libraries.
//
//   qel_unload_child SCENARIO PLUGIN_FILE
//
// SCENARIO is one of the names in kScenarios. The test overlay library beside the plug-in is its
// unloadable build; its call log, load gate and blocked export are named by the environment
// (fake_overlay.cpp). The child reaches its controls without a reference of its own, so that the
// library goes when the plug-in lets it go. It prints what it saw as key=value lines and exits 0;
// it exits 3 when a step it waits for never comes (with error=... before). A fault of the
// plug-in shows as a signal or an exception code.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "host/host_tables.h"
#include "support/wait.h"
#include "unload/test_host.h"
#if defined(_WIN32)
#include "support/process_census_win32.h"
#else
#include "support/mapped_code.h"
#endif

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kHostVersion = 0x20260819;

enum class Stuck { kShowView, kInitialize, kHostCall, kLibraryLoad, kShutdownThenReload };
struct Scenario {
  const char* name;
  Stuck stuck;
  int32_t initializeResult;  // what the blocked MVX_Initialize answers once released (1 or 0)
};
const Scenario kScenarios[] = {
    {"worker_in_show_view", Stuck::kShowView, 1},
    {"start_in_initialize_that_succeeds", Stuck::kInitialize, 1},
    {"start_in_initialize_that_fails", Stuck::kInitialize, 0},
    {"start_in_host_call", Stuck::kHostCall, 1},
    {"start_in_library_load", Stuck::kLibraryLoad, 1},
    // The library's MVX_Shutdown never returns (Windows: on the worker, to which the unload
    // hands the teardown; POSIX: on the start thread given up in MVX_Initialize, as it undoes
    // its load); then the plug-in is loaded again while that call still runs.
    {"shutdown_never_returns_then_reload", Stuck::kShutdownThenReload, 1},
};

template <typename Value>
void Report(const char* key, const Value& value) {
  std::printf("%s=%s\n", key, std::to_string(value).c_str());
  std::fflush(stdout);
}

[[noreturn]] void Fail(const std::string& why) {
  std::printf("error=%s\n", why.c_str());
  std::fflush(stdout);
  std::exit(3);
}

long long MsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// The system's loader, nothing of ours.
#if defined(_WIN32)
using Module = HMODULE;
Module Load(const fs::path& path) { return ::LoadLibraryW(path.wstring().c_str()); }
Module LoadedWithoutReference(const fs::path& path) {
  return ::GetModuleHandleW(path.wstring().c_str());
}
void Unload(Module module) { ::FreeLibrary(module); }
void* Symbol(Module module, const char* name) {
  return reinterpret_cast<void*>(::GetProcAddress(module, name));
}
bool Mapped(const fs::path& path) {
  return ::GetModuleHandleW(path.filename().wstring().c_str()) != nullptr;
}
using census::ThreadCount;
#else
using Module = void*;
Module Load(const fs::path& path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }
Module LoadedWithoutReference(const fs::path& path) {
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (module != nullptr) dlclose(module);
  return module;
}
void Unload(Module module) { dlclose(module); }
void* Symbol(Module module, const char* name) { return dlsym(module, name); }
bool Mapped(const fs::path& path) { return test_util::CodeMapped(path); }
size_t ThreadCount() {
  size_t count = 0;
  for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it) {
    ++count;
  }
  return count;
}
#endif

// A host function that does not come back until released; it holds nothing meanwhile, so a
// thread terminated in it leaves nothing behind.
std::atomic<bool> g_holdSwapChain{false};
std::atomic<int32_t> g_heldSwapChains{0};
void* GetSwapChain() {
  ++g_heldSwapChains;
  while (g_holdSwapChain.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --g_heldSwapChains;
  return test_host::TheSwapChain();
}

// The test overlay library's control exports, found in the instance the plug-in loaded; valid
// while the plug-in (or a thread of it) holds the library.
struct Overlay {
  Module module = nullptr;
  void (*blockShowView)(int32_t) = nullptr;
  int32_t (*blockedShowViews)() = nullptr;
  void (*blockInitialize)(int32_t) = nullptr;
  int32_t (*blockedInitializes)() = nullptr;
  void (*failInitialize)(uint32_t) = nullptr;
  int32_t (*postPageMessage)(const char*) = nullptr;
  void (*blockShutdown)(int32_t) = nullptr;
  int32_t (*blockedShutdowns)() = nullptr;

  template <typename Fn>
  void Bind(Fn& slot, const char* name) {
    slot = reinterpret_cast<Fn>(Symbol(module, name));
    if (slot == nullptr) Fail(std::string("the test overlay library lacks ") + name);
  }
  explicit Overlay(const fs::path& path) : module(LoadedWithoutReference(path)) {
    if (module == nullptr) Fail("the test overlay library is not loaded");
    Bind(blockShowView, "FakeOverlay_BlockShowView");
    Bind(blockedShowViews, "FakeOverlay_BlockedShowViews");
    Bind(blockInitialize, "FakeOverlay_BlockInitialize");
    Bind(blockedInitializes, "FakeOverlay_BlockedInitializes");
    Bind(failInitialize, "FakeOverlay_FailInitialize");
    Bind(postPageMessage, "FakeOverlay_PostPageMessage");
    Bind(blockShutdown, "FakeOverlay_BlockShutdown");
    Bind(blockedShutdowns, "FakeOverlay_BlockedShutdowns");
  }
};

size_t LogCount(const std::string& line) {
  const char* path = std::getenv("QEL_FAKE_OVERLAY_LOG");
  std::ifstream log(path != nullptr ? path : "");
  std::string read;
  size_t count = 0;
  while (std::getline(log, read)) {
    if (read == line) ++count;
  }
  return count;
}

bool LogHas(const std::string& line) { return LogCount(line) > 0; }

// The window's size, as the host answers it; counted, since the plug-in asks for it once it has
// decided whether its start-up failed or the library runs.
std::atomic<int32_t> g_windowSizeCalls{0};
void CountedWindowSize(int32_t* width, int32_t* height, int32_t* mode) {
  ++g_windowSizeCalls;
  test_host::GetWindowSize(width, height, mode);
}

#if !defined(_WIN32)
// Whether a thread of this process waits in the kernel for a lock (futex), as dlclose does for
// the loader's lock while another thread's library load holds it.
bool WaitsForALock(pid_t thread) {
  std::ifstream syscall("/proc/self/task/" + std::to_string(thread) + "/syscall");
  long number = -1;
  return (syscall >> number) && number == SYS_futex;
}
#endif

// A second of ordinary work after the unload: memory, threads, the loader.
void LiveOn(const fs::path& plugin) {
  const auto end = Clock::now() + std::chrono::seconds(1);
  while (Clock::now() < end) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([] {
        std::vector<std::string> junk(64, std::string(100, 'x'));
        junk.clear();
      });
    }
    for (std::thread& thread : threads) thread.join();
    if (Mapped(plugin)) Fail("the plug-in came back");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const Scenario* scenario = nullptr;
  for (const Scenario& s : kScenarios) {
    if (std::strcmp(s.name, argv[1]) == 0) scenario = &s;
  }
  if (scenario == nullptr) Fail("no such scenario");
  const fs::path plugin(argv[2]);
  const fs::path overlayPath = plugin.parent_path() / "MorvikOverlay.dll";

  std::thread([] {}).join();  // a sanitizer's own thread comes with the first one
  const size_t threadsBefore = ThreadCount();

  if (scenario->stuck == Stuck::kHostCall) g_holdSwapChain = true;
  std::unique_ptr<Overlay> overlay;

  // When the library's load is what gets stuck, the unload runs on a thread of its own, started
  // now: on Windows no thread can even start while a load holds the loader's lock.
  Module module = nullptr;
  std::atomic<long long> unloaderThread{0};
  std::atomic<bool> unloadNow{false};
  std::atomic<bool> unloaded{false};
  std::thread unloader;
  if (scenario->stuck == Stuck::kLibraryLoad) {
    unloader = std::thread([&] {
#if defined(_WIN32)
      unloaderThread = static_cast<long long>(::GetCurrentThreadId());
#else
      unloaderThread = static_cast<long long>(syscall(SYS_gettid));
#endif
      while (!unloadNow.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Unload(module);
      unloaded = true;
    });
    if (!WaitUntil([&] { return unloaderThread.load() != 0; })) Fail("no unloader");
  }

  module = Load(plugin);
  if (module == nullptr) Fail("the plug-in does not load");
  auto ia = reinterpret_cast<QelEntryPoint>(Symbol(module, "IA"));
  if (ia == nullptr) Fail("no IA");
  QelHostFunctions* host = nullptr;
  QelPluginCallbacks* callbacks = nullptr;
  int32_t hostSize = 0, callbacksSize = 0;
  if (ia(kHostVersion, &host, &hostSize, &callbacks, &callbacksSize) != 1.0f) Fail("IA");
  test_host::StoreSlot(host->GetWindowSize, &CountedWindowSize);
  test_host::StoreSlot(host->GetSwapChain, &GetSwapChain);

  switch (scenario->stuck) {
    case Stuck::kShowView: {
      const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
      callbacks->OnGameInfo(&game, 0);
      if (!WaitUntil([] { return LogHas("MVX_CreateView"); })) Fail("no view");
      overlay.reset(new Overlay(overlayPath));
      overlay->blockShowView(1);
      // The page gets ready: the worker goes to show the button and stays in the library.
      if (overlay->postPageMessage("{\"type\":\"ready\"}") != 1) Fail("no page handler");
      if (!WaitUntil([&] { return overlay->blockedShowViews() == 1; })) Fail("worker not stuck");
      break;
    }
    case Stuck::kInitialize:
      // MVX_Initialize blocks from the library's start (QEL_FAKE_OVERLAY_BLOCK).
      if (!WaitUntil([] { return LogHas("MVX_Initialize"); })) Fail("not initializing");
      overlay.reset(new Overlay(overlayPath));
      if (!WaitUntil([&] { return overlay->blockedInitializes() == 1; })) Fail("not blocked");
      if (scenario->initializeResult == 0) overlay->failInitialize(1450);
      break;
    case Stuck::kHostCall:
      if (!WaitUntil([] { return g_heldSwapChains.load() == 1; })) Fail("no host call");
      break;
    case Stuck::kShutdownThenReload: {
#if defined(_WIN32)
      const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
      callbacks->OnGameInfo(&game, 0);
      if (!WaitUntil([] { return LogHas("MVX_CreateView"); })) Fail("no view");
      overlay.reset(new Overlay(overlayPath));
      // The worker shows the button for the ready page: it runs, so the unload hands it the
      // teardown.
      if (overlay->postPageMessage("{\"type\":\"ready\"}") != 1) Fail("no page handler");
      if (!WaitUntil([] { return LogHas("MVX_ShowView"); })) Fail("no worker");
      overlay->blockShutdown(1);
#else
      // MVX_Initialize and MVX_Shutdown block from the library's start.
      if (!WaitUntil([] { return LogHas("MVX_Initialize"); })) Fail("not initializing");
      overlay.reset(new Overlay(overlayPath));
      if (!WaitUntil([&] { return overlay->blockedInitializes() == 1; })) Fail("not blocked");
#endif
      break;
    }
    case Stuck::kLibraryLoad: {
      const char* gate = std::getenv("QEL_FAKE_OVERLAY_GATE");
      if (gate == nullptr) Fail("no gate");
      if (!WaitUntil([&] { return fs::exists(fs::path(gate) / "entered"); })) Fail("no load");
      break;
    }
  }

  long long unloadMs = 0;
  if (scenario->stuck == Stuck::kLibraryLoad) {
    // The load holds the loader's lock, so the unload waits for it: let the load go once the
    // unload is seen waiting (POSIX; on Windows soon after it was told to start), then time the
    // unload from there.
    unloadNow = true;
#if !defined(_WIN32)
    if (!WaitUntil([&] { return WaitsForALock(static_cast<pid_t>(unloaderThread)); })) {
      Fail("the unload does not wait for the load");
    }
#endif
    const char* gate = std::getenv("QEL_FAKE_OVERLAY_GATE");
    std::ofstream(fs::path(gate) / "release").put('1');
    const auto released = Clock::now();
    if (!WaitUntil([&] { return unloaded.load(); })) Fail("the unload never ends");
    unloadMs = MsSince(released);
    unloader.join();
  } else {
    const auto start = Clock::now();
    Unload(module);
    unloadMs = MsSince(start);
  }
  Report("unload_ms", unloadMs);
  Report("plugin_mapped_after_unload", Mapped(plugin) ? 1 : 0);

  if (scenario->stuck == Stuck::kShutdownThenReload) {
#if !defined(_WIN32)
    // The start thread given up on comes back with MVX_Initialize answered and undoes its load:
    // its MVX_Shutdown never returns.
    overlay->blockInitialize(0);
#endif
    if (!Mapped(overlayPath)) Fail("the library went with the unload");
    if (!WaitUntil([&] { return overlay->blockedShutdowns() == 1; })) Fail("shutdown not stuck");
    // The next load of the plug-in in this process, up to the point where its start-up decides:
    // it asks for the window's size either way, after MVX_Initialize if it initialises.
    g_windowSizeCalls = 0;
    const auto initializesBefore = static_cast<long long>(LogCount("MVX_Initialize"));
    Module again = Load(plugin);
    if (again == nullptr) Fail("the plug-in does not load again");
    auto iaAgain = reinterpret_cast<QelEntryPoint>(Symbol(again, "IA"));
    if (iaAgain == nullptr ||
        iaAgain(kHostVersion, &host, &hostSize, &callbacks, &callbacksSize) != 1.0f) {
      Fail("IA again");
    }
    test_host::StoreSlot(host->GetWindowSize, &CountedWindowSize);
    test_host::StoreSlot(host->GetSwapChain, &GetSwapChain);
    const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
    callbacks->OnGameInfo(&game, 0);
    if (!WaitUntil([] { return g_windowSizeCalls.load() > 0; })) {
      Fail("the second start-up ran not");
    }
    Report("initializes_by_second_load",
           static_cast<long long>(LogCount("MVX_Initialize")) - initializesBefore);
    const auto start = Clock::now();
    Unload(again);
    Report("second_unload_ms", MsSince(start));
    Report("plugin_mapped_after_second_unload", Mapped(plugin) ? 1 : 0);
    // Let the stuck call end where a thread is still in it (POSIX; Windows terminated it).
    if (Mapped(overlayPath)) overlay->blockShutdown(0);
  }

  // Let the call come back, if the library is still there to return from (Windows terminates a
  // thread given up on, and its library then goes with the unload).
  if (overlay != nullptr && Mapped(overlayPath)) {
    if (scenario->stuck == Stuck::kShowView) overlay->blockShowView(0);
    if (scenario->stuck == Stuck::kInitialize) overlay->blockInitialize(0);
  }
  if (scenario->stuck == Stuck::kHostCall) g_holdSwapChain = false;

  // The thread given up on ends, after undoing what it had done in the library.
  WaitUntil([&] { return ThreadCount() == threadsBefore; });
  Report("threads_before", threadsBefore);
  Report("threads_after", ThreadCount());
  // ... and lets its library go, once nothing of the plug-in is in there any more. (Windows
  // keeps a library whose shutdown was given up on: the terminated call never lets it go.)
#if defined(_WIN32)
  const bool overlayStays = scenario->stuck == Stuck::kShutdownThenReload;
#else
  const bool overlayStays = false;
#endif
  if (!overlayStays) WaitUntil([&] { return !Mapped(overlayPath); });
  Report("overlay_mapped_at_end", Mapped(overlayPath) ? 1 : 0);

  LiveOn(plugin);
  Report("lived_on", 1);
  return 0;
}
