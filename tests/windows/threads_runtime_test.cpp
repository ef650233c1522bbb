// The module's own threads runtime (platform/win32/module/, linked into the plug-in in place of
// winpthreads) at its real boundary: a DLL linked with it exactly as the plug-in is
// (threads_runtime_probe.cpp) is loaded with LoadLibrary, runs each of its checks on threads of its
// own and on threads of this program at once, and is unloaded with FreeLibrary, over and over in
// one process. After every cycle the DLL is unmapped, the values that only its unload could end
// were ended by it, and the process has every thread-local slot, handle and thread back.
//
// The process is counted before the first cycle, after it, after every tenth and after the last
// (a count takes a second under Wine; a cycle a tenth of that). The cycle count is kCycles here;
// QEL_RUNTIME_CYCLES sets another.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "fakes/test_deadline.h"
#include "life/process_census_win32.h"

namespace {

constexpr int kCycles = 40;
constexpr int kCountEvery = 10;
constexpr int kOwnThreads = 3;   // made by the DLL with CreateThread
constexpr int kHostThreads = 3;  // this program's, calling in
constexpr DWORD kDeadlineMs = kTestWaitSeconds * 1000;
const char* const kChecks[] = {"mutex", "errors",       "wake",       "timed", "once",
                               "keys",  "thread_local", "exceptions", "boost"};
// What the destructors of values that only an unload ends report (threads_runtime_probe.cpp).
constexpr int kUnloadingThreadsValue = 1;
constexpr int kLingeringThreadsValue = 2;

int Cycles() {
  const char* text = std::getenv("QEL_RUNTIME_CYCLES");
  const int cycles = text != nullptr ? std::atoi(text) : 0;
  return cycles > 0 ? cycles : kCycles;
}

std::atomic<int> g_ended[3];
void OnValueEnded(int kind) {
  if (kind >= 0 && kind < 3) g_ended[kind].fetch_add(1);
}

struct Probe {
  using Begin = int (*)(const char*, int, int, int);
  using Take = void (*)(int);
  using End = int (*)(char*, int);
  using SetNotice = void (*)(void (*)(int));
  using Linger = void (*)();

  HMODULE module = nullptr;
  Begin begin = nullptr;
  Take take = nullptr;
  End end = nullptr;
  SetNotice setNotice = nullptr;
  Linger linger = nullptr;

  bool Load() {
    module = ::LoadLibraryW(census::Wide(QEL_THREADS_RUNTIME_PROBE).c_str());
    if (module == nullptr) return false;
    begin = Symbol<Begin>("QelProbeBegin");
    take = Symbol<Take>("QelProbeTake");
    end = Symbol<End>("QelProbeEnd");
    setNotice = Symbol<SetNotice>("QelProbeSetNotice");
    linger = Symbol<Linger>("QelProbeLinger");
    return begin != nullptr && take != nullptr && end != nullptr && setNotice != nullptr &&
           linger != nullptr;
  }
  template <typename F>
  F Symbol(const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(::GetProcAddress(module, name)));
  }
};

// Threads of this program made with the system's call (not through the C++ runtime, so that
// this program keeps nothing of them either), each running fn(arg).
class HostThread {
 public:
  HostThread(void (*fn)(void*), void* arg) : fn_(fn), arg_(arg) {
    handle_ = ::CreateThread(nullptr, 0, &Run, this, 0, nullptr);
  }
  ~HostThread() {
    if (handle_ != nullptr) ::CloseHandle(handle_);
  }
  HostThread(const HostThread&) = delete;
  HostThread& operator=(const HostThread&) = delete;
  bool started() const { return handle_ != nullptr; }
  bool Join() { return ::WaitForSingleObject(handle_, kDeadlineMs) == WAIT_OBJECT_0; }

 private:
  static DWORD WINAPI Run(void* self) {
    auto* me = static_cast<HostThread*>(self);
    me->fn_(me->arg_);
    return 0;
  }
  void (*fn_)(void*);
  void* arg_;
  HANDLE handle_ = nullptr;
};

struct Participant {
  Probe* probe;
  int index;
};

// Runs one check: the DLL's threads and this program's at once. Empty when it held, else why not.
std::string RunCheck(Probe& probe, const char* check) {
  if (probe.begin(check, kOwnThreads, kHostThreads, static_cast<int>(kDeadlineMs)) != 1) {
    return "the DLL does not know the check";
  }
  std::vector<Participant> participants;
  for (int i = 0; i < kHostThreads; ++i) participants.push_back({&probe, kOwnThreads + i});
  std::string why;
  {
    std::vector<std::unique_ptr<HostThread>> threads;
    for (Participant& p : participants) {
      threads.push_back(std::make_unique<HostThread>(
          [](void* arg) {
            auto* me = static_cast<Participant*>(arg);
            me->probe->take(me->index);
          },
          &p));
      if (!threads.back()->started()) why += "a host thread did not start\n";
    }
    for (auto& thread : threads) {
      if (thread->started() && !thread->Join()) {
        // Stuck inside the DLL: it cannot be unloaded, and nothing after this is worth doing.
        why += "a host thread never came back\n";
        return why;
      }
    }
  }
  char text[4096] = {};
  if (probe.end(text, sizeof text) != 1) why += text;
  return why;
}

struct Census {
  std::string slots;
  size_t handles = 0;
  size_t threads = 0;
  size_t modules = 0;
};

// Once this program's threads are back to `threads` (a thread's end is reported after its last
// notification has run).
Census Take(size_t threads) {
  const ULONGLONG start = ::GetTickCount64();
  while (census::ThreadCount() > threads && ::GetTickCount64() - start < 3000) ::Sleep(1);
  Census c;
  c.slots = census::SlotsNow();
  c.handles = census::HandleCount();
  c.threads = census::ThreadCount();
  c.modules = census::ModulePaths().size();
  return c;
}

bool ImageMapped(const void* base) {
  MEMORY_BASIC_INFORMATION info{};
  return ::VirtualQuery(base, &info, sizeof info) == sizeof info && info.State != MEM_FREE &&
         info.Type == MEM_IMAGE;
}

// What this program keeps from the first time it does something, whoever does it, made before
// the first count: GoogleTest's watcher of the main thread (a thread and two handles, from the
// first scoped trace on) and the system's handle to the session's folder of named objects (from
// the first named object made in the process on, by whichever module).
void KeepWhatTheProcessKeepsAnyway() {
  SCOPED_TRACE("the first trace");
  const HANDLE named = ::CreateEventW(nullptr, TRUE, FALSE, L"qel-threads-runtime-test");
  if (named != nullptr) ::CloseHandle(named);
}

// Starts a host thread that gets a value only the unload ends, and keeps it alive until `done`.
struct Lingering {
  Probe* probe;
  HANDLE given;
  HANDLE done;
};

TEST(ModuleThreadsRuntimeTest, EveryCheckHoldsInEveryLoadAndTheUnloadGivesEverythingBack) {
  KeepWhatTheProcessKeepsAnyway();
  const int cycles = Cycles();
  const Census before = Take(census::ThreadCount());
  const std::string kindsBefore = census::KindsText(census::HandleKinds());
  for (int cycle = 1; cycle <= cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    Probe probe;
    ASSERT_TRUE(probe.Load()) << "LoadLibrary: " << ::GetLastError();
    probe.setNotice(&OnValueEnded);
    bool stuck = false;
    for (const char* check : kChecks) {
      const std::string why = RunCheck(probe, check);
      EXPECT_EQ(why, "") << check;
      stuck = stuck || why.find("never") != std::string::npos;
    }
    ASSERT_FALSE(stuck) << "threads are stuck inside the DLL; it cannot be unloaded";
    {
      Lingering lingering{&probe, ::CreateEventW(nullptr, TRUE, FALSE, nullptr),
                          ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
      ASSERT_TRUE(lingering.given != nullptr && lingering.done != nullptr);
      HostThread lingerer(
          [](void* arg) {
            auto* me = static_cast<Lingering*>(arg);
            me->probe->linger();
            ::SetEvent(me->given);
            ::WaitForSingleObject(me->done, INFINITE);
          },
          &lingering);
      ASSERT_TRUE(lingerer.started());
      EXPECT_EQ(::WaitForSingleObject(lingering.given, kDeadlineMs), WAIT_OBJECT_0);

      const int unloadingBefore = g_ended[kUnloadingThreadsValue];
      const int lingeringBefore = g_ended[kLingeringThreadsValue];
      ASSERT_TRUE(::FreeLibrary(probe.module));
      EXPECT_FALSE(ImageMapped(probe.module)) << "the DLL is still mapped after FreeLibrary";
      EXPECT_EQ(g_ended[kUnloadingThreadsValue] - unloadingBefore, 1) << "the unloading thread's";
      EXPECT_EQ(g_ended[kLingeringThreadsValue] - lingeringBefore, 1)
          << "the value of a thread that outlives the unload";
      ::SetEvent(lingering.done);
      EXPECT_TRUE(lingerer.Join());
      ::CloseHandle(lingering.given);
      ::CloseHandle(lingering.done);
    }

    if (cycle != 1 && cycle % kCountEvery != 0 && cycle != cycles) continue;
    const Census now = Take(before.threads);
    EXPECT_EQ(now.slots, before.slots) << "a thread-local slot stayed taken";
    if (now.handles != before.handles) {
      ADD_FAILURE() << "handles: " << before.handles << " -> " << now.handles << " (" << kindsBefore
                    << " -> " << census::KindsText(census::HandleKinds()) << ")";
    }
    EXPECT_EQ(now.threads, before.threads);
    EXPECT_EQ(now.modules, before.modules);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
