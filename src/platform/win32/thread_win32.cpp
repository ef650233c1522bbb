#include "platform/win32/thread_win32.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/clock.h"
#include "platform/common/static_state.h"
#include "platform/common/tick_seam.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

// While the module unloads, a join looks this often whether the thread has returned.
constexpr DWORD kUnloadPollMs = 5;
// How long StartThread waits for its thread to begin; past it the thread is treated as before,
// as one that may be held at its start-up.
constexpr DWORD kStartWaitBoundMs = 2000;
// Records of threads nobody joined through JoinFor are dropped past this many.
constexpr size_t kMaxExitRecords = 512;

std::atomic<UnloadState> g_unloadState{UnloadState::kLoaded};
// The unload runs in DllMain, under the loader lock (SetUnloadHoldsLoaderLock).
std::atomic<bool> g_underLoaderLock{false};

// A thread id is reused once its thread is gone, so each record also holds the thread's
// creation time. A thread made by StartThread has a record from its creation on, not yet begun
// until its routine starts.
struct ExitRecord {
  uint64_t created;
  bool begun;
  bool returned;
  uint32_t loaderCall;   // the number of the LoaderCall it is inside, 0 when none
  uint32_t loaderCalls;  // LoaderCalls entered so far
};

// What LoaderHold answers for a thread that StartThread made and that has not begun.
constexpr uint32_t kHeldAtStartUp = 0xFFFFFFFFu;

struct ExitRecords {
  sys::StaticLock lock;
  std::unordered_map<DWORD, ExitRecord> byThread;
};

// Never destroyed: threads still end after static teardown.
std::atomic<ExitRecords*> g_records{nullptr};
ExitRecords& Records() { return sys::LastingInstance(g_records); }

// Set on a thread once NoteThreadForExit has run there.
win32::ThreadSlot g_noted;

uint64_t CreationTime(HANDLE thread) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Who a record is of: the thread's id, and its creation time, since ids are reused. Both are 0
// when the system cannot tell them.
struct ThreadKey {
  DWORD id;
  uint64_t created;
  bool Known() const { return id != 0 && created != 0; }
};

ThreadKey KeyOf(HANDLE thread) { return ThreadKey{::GetThreadId(thread), CreationTime(thread)}; }

ThreadKey OwnKey() { return ThreadKey{::GetCurrentThreadId(), CreationTime(::GetCurrentThread())}; }

// The record of the thread, or null when it has none; r.lock must be held.
ExitRecord* RecordOf(ExitRecords& r, const ThreadKey& key) {
  const auto it = r.byThread.find(key.id);
  return it != r.byThread.end() && it->second.created == key.created ? &it->second : nullptr;
}

// The thread's record, copied; false when it has none.
bool FindRecord(HANDLE thread, ExitRecord* record) {
  const ThreadKey key = KeyOf(thread);
  if (!key.Known()) return false;
  ExitRecords& r = Records();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  const ExitRecord* const found = RecordOf(r, key);
  if (found == nullptr) return false;
  *record = *found;
  return true;
}

bool HasReturned(HANDLE thread) {
  ExitRecord record{};
  return FindRecord(thread, &record) && record.returned;
}

// What may hold the thread in the system's loader: kHeldAtStartUp for a thread of StartThread
// still in its start-up, the number of the LoaderCall it is inside, or 0. While the module
// unloads, a thread found at the same hold on two looks waits for the loader lock that the unload
// holds: one that only passes through loader calls shows another number, or 0, on the next look.
uint32_t LoaderHold(HANDLE thread) {
  ExitRecord record{};
  if (!FindRecord(thread, &record)) return 0;
  return !record.begun ? kHeldAtStartUp : record.loaderCall;
}

// Changes the calling thread's record, if it has one.
template <typename Change>
void ChangeOwnRecord(Change change) {
  const ThreadKey key = OwnKey();
  try {
    ExitRecords& r = Records();  // fails only where no record could have been made either
    std::lock_guard<sys::StaticLock> guard(r.lock);
    if (ExitRecord* const record = RecordOf(r, key)) change(*record);
  } catch (...) {
  }
}

void Forget(HANDLE thread) {
  const ThreadKey key = KeyOf(thread);
  ExitRecords& r = Records();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  if (RecordOf(r, key) != nullptr) r.byThread.erase(key.id);
}

// Let go of a thread that no longer needs to be waited for.
bool Release(boost::thread& thread, bool join) {
  Forget(thread.native_handle());
  try {
    if (join) {
      thread.join();
    } else {
      thread.detach();
    }
  } catch (...) {
    return !thread.joinable();
  }
  return true;
}

}  // namespace

namespace win32 {

void NoteThreadForExit() {
  if (g_noted.Get() != nullptr) return;
  g_noted.Set(&g_noted);
  // Only Boost.Thread threads run exit callbacks before the system's thread exit.
  if (boost::detail::get_current_thread_data() == nullptr) return;
  const ThreadKey key = OwnKey();
  if (!key.Known()) return;
  try {
    {
      ExitRecords& r = Records();
      std::lock_guard<sys::StaticLock> guard(r.lock);
      if (r.byThread.size() >= kMaxExitRecords) {
        for (auto it = r.byThread.begin(); it != r.byThread.end();) {
          it = it->second.returned ? r.byThread.erase(it) : std::next(it);
        }
      }
      ExitRecord& record = r.byThread[key.id];
      if (record.created != key.created) record = ExitRecord{key.created, true, false, 0, 0};
      record.begun = true;
      record.returned = false;
    }
    boost::this_thread::at_thread_exit(
        [] { ChangeOwnRecord([](ExitRecord& record) { record.returned = true; }); });
  } catch (...) {
    // Without a record the thread is simply waited for by its handle.
  }
}

LoaderCall::LoaderCall() {
  ChangeOwnRecord([](ExitRecord& record) {
    if (++record.loaderCalls == kHeldAtStartUp) record.loaderCalls = 1;
    record.loaderCall = record.loaderCalls;
  });
}

LoaderCall::~LoaderCall() {
  ChangeOwnRecord([](ExitRecord& record) { record.loaderCall = 0; });
}

}  // namespace win32

void SetUnloadState(UnloadState state) {
  g_underLoaderLock.store(false);
  g_unloadState.store(state);
}

void SetUnloadHoldsLoaderLock() {
  if (g_unloadState.load() == UnloadState::kLibraryUnload) g_underLoaderLock.store(true);
}

bool UnloadHoldsLoaderLock() {
  return g_underLoaderLock.load() && g_unloadState.load() == UnloadState::kLibraryUnload;
}

bool ThreadSlotsReady() {
  if (win32::g_missingThreadSlots.load() != 0) return false;
  // Boost.Thread takes its TLS index in its first thread and, without one, runs its threads with
  // no record of them (and crashes where it needs one). That first thread tells whether it has.
  bool recorded = false;
  try {
    boost::thread first(
        [&recorded] { recorded = boost::detail::get_current_thread_data() != nullptr; });
    first.join();
  } catch (...) {
    return false;
  }
  return recorded;
}

boost::thread StartThread(boost::function<void()> routine) {
  // The thread may get to its routine before or after its record is made; whichever comes second
  // under the lock sees what the first did.
  const std::shared_ptr<std::atomic<bool>> begun = std::make_shared<std::atomic<bool>>(false);
  // Set once the thread has begun. Shared: a thread that begins after its caller stopped
  // waiting still sets it. Without it (the system refused an event) the caller does not wait.
  std::shared_ptr<void> begunEvent(::CreateEventW(nullptr, TRUE, FALSE, nullptr), [](void* event) {
    if (event != nullptr) ::CloseHandle(event);
  });
  boost::thread thread([routine, begun, begunEvent]() mutable {
    begun->store(true);
    if (begunEvent.get() != nullptr) ::SetEvent(begunEvent.get());
    begunEvent.reset();
    ChangeOwnRecord([](ExitRecord& record) { record.begun = true; });
    routine();
    // What the routine holds goes before the thread counts as done with the module.
    routine.clear();
    ChangeOwnRecord([](ExitRecord& record) { record.returned = true; });
  });
  // A thread that has not begun when the module unloads under the loader lock can only be
  // terminated, and a thread terminated before its routine keeps Boost.Thread's record of it (its
  // handle and an event) for good. Outside an unload a new thread begins within moments, so the
  // caller waits for that, in real time: tests may stop the tick counter.
  if (g_unloadState.load() == UnloadState::kLoaded && begunEvent.get() != nullptr) {
    ::WaitForSingleObject(begunEvent.get(), kStartWaitBoundMs);
  }
  begunEvent.reset();
  const ThreadKey key = KeyOf(thread.native_handle());
  if (key.Known()) {
    try {
      ExitRecords& r = Records();
      std::lock_guard<sys::StaticLock> guard(r.lock);
      if (RecordOf(r, key) == nullptr) {
        r.byThread[key.id] = ExitRecord{key.created, begun->load(), false, 0, 0};
      }
    } catch (...) {
      // Without a record the thread counts as begun and is waited for by its handle.
    }
  }
  return thread;
}

bool JoinFor(boost::thread& thread, uint32_t timeoutMs) {
  if (!thread.joinable()) return true;
  if (thread.get_id() == boost::this_thread::get_id()) return false;  // would never end
  const HANDLE handle = thread.native_handle();
  const UnloadState state = g_unloadState.load();
  if (state == UnloadState::kProcessExit) {
    // The system has already ended every other thread; there is nothing to wait for.
    if (::WaitForSingleObject(handle, 0) == WAIT_OBJECT_0) return Release(thread, false);
    return false;
  }
  const bool unloading = state == UnloadState::kLibraryUnload;
  if (unloading && timeoutMs == kInfinite) timeoutMs = kUnloadJoinBoundMs;
  const uint32_t start = GetTickCount();
  uint32_t lastHold = 0;
  for (;;) {
    uint32_t remaining = kInfinite;
    DWORD slice = INFINITE;
    if (timeoutMs != kInfinite) {
      remaining = TimeLeftMs(GetTickCount(), start, timeoutMs);
      slice = sys::WaitSliceMs(remaining);
    }
    if (unloading && slice > kUnloadPollMs) slice = kUnloadPollMs;
    const DWORD r = ::WaitForSingleObject(handle, slice);
    if (r == WAIT_OBJECT_0) return Release(thread, true);
    if (r != WAIT_TIMEOUT) return false;
    // Held by the loader until this unload is over, it cannot end.
    const uint32_t hold = unloading && g_underLoaderLock.load() ? LoaderHold(handle) : 0;
    if (hold != 0 && hold == lastHold) return false;
    lastHold = hold;
    // Under the loader lock a thread that has returned can only wait for the lock: once it is
    // done with the module it is let go instead of waited for. Done means out of the module's
    // code, the runtime's thread exit with it (callbacks, the thread's own record), not a guess
    // of how long that takes.
    if (unloading && HasReturned(handle) && win32::HasLeftModule(handle)) {
      return Release(thread, false);
    }
    if (remaining == 0) return false;
  }
}

bool HeldUntilTheUnloadEnds(boost::thread& thread) {
  if (!UnloadHoldsLoaderLock() || !thread.joinable()) return false;
  const uint32_t hold = LoaderHold(thread.native_handle());
  if (hold == 0) return false;
  ::Sleep(kUnloadPollMs);
  return LoaderHold(thread.native_handle()) == hold;
}

GiveUp AbandonThread(boost::thread& thread, uint32_t exitCode, ModuleHandle) {
  if (!thread.joinable()) return GiveUp::kEnded;
  bool ended = thread.get_id() != boost::this_thread::get_id();
  if (ended && g_unloadState.load() != UnloadState::kProcessExit) {
    ended = ::TerminateThread(thread.native_handle(), static_cast<DWORD>(exitCode)) != 0;
  }
  Release(thread, false);
  return ended ? GiveUp::kEnded : GiveUp::kRunsOn;
}

void DetachThread(boost::thread& thread, uint32_t exitCode) {
  if (!thread.joinable()) return;
  // Under the loader lock the module's code is about to go away under a thread still in it.
  if (g_unloadState.load() == UnloadState::kLibraryUnload) {
    AbandonThread(thread, exitCode);
    return;
  }
  Release(thread, false);
}

}  // namespace platform
