// The record of a thread out of its module in a call that libqelsys made for it
// (common/call_out.cpp), and the end of a thread given up on while it was out (see
// platform/call_out.h).
//
// Each thread that calls out has a record, made at its first call and freed when it ends. Its
// state says whether it runs its module's code or is out in a call; a stop that gives the thread
// up turns "out" into "given up", and the thread's own return from the call either turns "out"
// back into "in" or finds it given up. Whichever exchange comes first decides, so a thread is
// never both given up and back in the module.
#include "platform/posix/sys/call_out_sys.h"

#include <dlfcn.h>
#include <link.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

#include "platform/posix/sys/pthread_lock_sys.h"
#include "platform/posix/sys/thread_keys_sys.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace platform {
namespace sys {

namespace {
constexpr uint32_t kInside = 0;
constexpr uint32_t kOutside = 1;
constexpr uint32_t kGivenUp = 2;
constexpr size_t kMaxHeldLibraries = 4;
}  // namespace

struct CallOutRecord {
  pthread_t thread{};
  std::atomic<uint32_t> state{kInside};
  // Touched by the record's own thread only. depth counts calls out in progress: a callback from
  // the called code that calls out again nests.
  UndoSteps undo;
  uint32_t depth = 0;
  // Written by a stop that gives the thread up, read by the thread once it finds itself given
  // up; both under g_registryLock.
  void* held[kMaxHeldLibraries] = {};
  size_t heldCount = 0;
  CallOutRecord* next = nullptr;
};

namespace {

// Plain pthread objects: no guarded static, nothing the loader's lock is needed for.
pthread_mutex_t g_registryLock = PTHREAD_MUTEX_INITIALIZER;
CallOutRecord* g_records = nullptr;  // every live record, guarded by g_registryLock

// Under g_registryLock.
void Unlink(CallOutRecord* record) {
  for (CallOutRecord** link = &g_records; *link != nullptr; link = &(*link)->next) {
    if (*link == record) {
      *link = record->next;
      return;
    }
  }
}

void FreeRecord(CallOutRecord* record) {
  record->~CallOutRecord();
  std::free(record);
}

// The thread-specific slot's destructor, when a thread that called out ends the ordinary way.
void ReleaseRecord(void* slot) {
  auto* record = static_cast<CallOutRecord*>(slot);
  {
    PthreadLockGuard guard(g_registryLock);
    Unlink(record);
  }
  FreeRecord(record);
}

LastingKey g_key(&ReleaseRecord);

// Made with malloc, not operator new: a program's own allocator (counting, failing on demand)
// is no business of the platform's.
CallOutRecord* OwnRecord() {
  if (!g_key.Ready()) return nullptr;
  if (void* slot = pthread_getspecific(g_key.get())) return static_cast<CallOutRecord*>(slot);
  void* memory = std::malloc(sizeof(CallOutRecord));
  if (memory == nullptr) return nullptr;
  auto* record = new (memory) CallOutRecord();
  record->thread = pthread_self();
  {
    PthreadLockGuard guard(g_registryLock);
    record->next = g_records;
    g_records = record;
  }
  if (pthread_setspecific(g_key.get(), record) != 0) {
    ReleaseRecord(record);
    return nullptr;
  }
  return record;
}

// A reference of our own to a loaded library (its handle is its link map).
void* AddReference(void* library) {
  const link_map* map = static_cast<const link_map*>(library);
  if (map->l_name == nullptr || map->l_name[0] == '\0') return nullptr;  // the program itself
  return dlopen(map->l_name, RTLD_NOW | RTLD_NOLOAD);
}

// The memory a thread given up on leaves behind is kept on purpose; the leak checker is told
// to look into its stack, where the module's last objects of that thread are referred to.
void KeepStackForLeakChecker() {
#if defined(__SANITIZE_ADDRESS__)
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* low = nullptr;
  size_t size = 0;
  if (pthread_attr_getstack(&attributes, &low, &size) == 0) __lsan_register_root_region(low, size);
  pthread_attr_destroy(&attributes);
#endif
}

[[noreturn]] void EndGivenUpThread(CallOutRecord* record, bool succeeded,
                                   const UndoStep* forResult) {
  UndoStep steps[kMaxUndoSteps + 1];
  size_t stepCount = 0;
  if (forResult != nullptr && succeeded) steps[stepCount++] = *forResult;
  for (size_t i = 0; i < record->undo.count; ++i) {
    const UndoStep& step = record->undo.steps[i];
    if (!step.onlyAfterSuccess || succeeded) steps[stepCount++] = step;
  }
  void* held[kMaxHeldLibraries];
  size_t heldCount = 0;
  {
    PthreadLockGuard guard(g_registryLock);
    heldCount = record->heldCount;
    for (size_t i = 0; i < heldCount; ++i) held[i] = record->held[i];
    Unlink(record);
  }
  pthread_setspecific(g_key.get(), nullptr);
  FreeRecord(record);

  for (size_t i = 0; i < stepCount; ++i) steps[i].run(steps[i].target);
  for (size_t i = 0; i < heldCount; ++i) dlclose(held[i]);

  KeepStackForLeakChecker();
  // The thread alone, at once: pthread_exit would unwind the module's frames and run the
  // thread's exit callbacks and thread-local destructors, all code of the module.
  for (;;) syscall(SYS_exit, 0);
}

}  // namespace

bool CallOutKeyReady() { return g_key.Ready(); }

CallOutRecord* EnterCallOut() {
  CallOutRecord* record = OwnRecord();
  if (record != nullptr && record->depth++ == 0) record->state.store(kOutside);
  return record;
}

void LeaveCallOut(CallOutRecord* record, bool succeeded, const UndoStep* forResult) {
  if (record == nullptr) return;
  if (--record->depth > 0) {
    // Back in a callback that runs inside an outer call: it ends here too once given up.
    if (record->state.load() == kGivenUp) EndGivenUpThread(record, succeeded, forResult);
    return;
  }
  uint32_t expected = kOutside;
  if (record->state.compare_exchange_strong(expected, kInside)) return;
  EndGivenUpThread(record, succeeded, forResult);
}

GiveUpResult GiveUpThread(pthread_t thread, void* library) {
  void* reference = library != nullptr ? AddReference(library) : nullptr;
  GiveUpResult result = GiveUpResult::kRunsOwnCode;
  {
    PthreadLockGuard guard(g_registryLock);
    for (CallOutRecord* record = g_records; record != nullptr; record = record->next) {
      if (!pthread_equal(record->thread, thread)) continue;
      uint32_t expected = kOutside;
      if (record->state.compare_exchange_strong(expected, kGivenUp) || expected == kGivenUp) {
        result = GiveUpResult::kEndsOnReturn;
        if (reference != nullptr && record->heldCount < kMaxHeldLibraries) {
          record->held[record->heldCount++] = reference;
          reference = nullptr;
        }
      }
      break;
    }
  }
  // A reference not handed over goes again when the thread runs its own code; with the thread's
  // list full it is kept for good: one reference too many in a rare failure rather than a library
  // unmapped under a thread.
  if (reference != nullptr && result == GiveUpResult::kRunsOwnCode) dlclose(reference);
  return result;
}

UndoSteps* OwnUndoSteps() {
  CallOutRecord* record = OwnRecord();
  return record != nullptr ? &record->undo : nullptr;
}

void FreeLibraryStep(void* library) {
  if (library != nullptr) dlclose(library);
}

}  // namespace sys
}  // namespace platform
