// The POSIX threads calls that the C++ runtime linked into a module makes (libstdc++'s mutexes,
// condition variables, once flags and clocks, the GCC runtime's emulated thread-local storage),
// made of the system's own primitives; linked into the module in place of winpthreads (see
// platform/module_runtime.h). Only what the module's link asks for is here: a call of anything
// else pulls winpthreads in again, whose definitions of these same names then fail the link.
//
// What it holds: no system object at all for locks, conditions and once flags. Each of them is
// its own pthread word, waited on through a small table of slim locks and condition variables
// keyed by the word's address (parking slots, zero-initialised statics). Thread-specific values:
// one TLS index for the module, taken when the module is mapped (the TLS callback below) and
// given back with the values of every thread that still has some (ReleaseThreadsRuntime), and a
// block of values per thread, freed when the thread ends or at that release.
#include "platform/win32/module/threads_runtime_win32.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <ctime>

#include "platform/module_runtime.h"
#include "platform/win32/win32_util.h"

namespace {

// --- Parking slots: where a thread waits for a word to change. Two words that share a slot only
// wake each other for nothing; every waiter looks at its word again.

struct Parking {
  SRWLOCK lock;
  CONDITION_VARIABLE changed;
};
constexpr size_t kParkingSlots = 64;
Parking g_parking[kParkingSlots];  // all zero: SRWLOCK_INIT and CONDITION_VARIABLE_INIT

Parking& ParkingFor(const void* word) {
  const auto bits = reinterpret_cast<uintptr_t>(word);
  return g_parking[((bits >> 3) ^ (bits >> 11)) % kParkingSlots];
}

// Sleeps on the word's slot, whose lock the caller holds, at most `ms`; false on a time-out. The
// last error is the caller's again afterwards.
bool Park(Parking& parking, DWORD ms) {
  const DWORD error = ::GetLastError();
  const bool woken = ::SleepConditionVariableSRW(&parking.changed, &parking.lock, ms, 0) != FALSE;
  ::SetLastError(error);
  return woken;
}

// Wakes every thread parked on the word's slot. Taking the slot's lock first orders the wake
// after a waiter that saw the old value and is on its way to sleep.
void WakeAll(const void* word) {
  Parking& parking = ParkingFor(word);
  ::AcquireSRWLockExclusive(&parking.lock);
  ::ReleaseSRWLockExclusive(&parking.lock);
  ::WakeAllConditionVariable(&parking.changed);
}

template <typename T>
T Load(const T* word) {
  return __atomic_load_n(word, __ATOMIC_ACQUIRE);
}
template <typename T>
bool Exchange(T* word, T* expected, T desired) {
  return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE);
}

// --- Mutexes. The word: bits 0-1 the state (0 free, 1 locked, 2 locked with threads waiting),
// bits 2-3 the kind (normal, error-checking, recursive), bits 4-31 the recursion depth, bits
// 32-63 the owner's thread id. The static initialisers (-1 normal, -2 error-checking, -3
// recursive) all have kind bits 3, which no word of ours has; the first use turns them into a
// free word of their kind.

using Word = intptr_t;
constexpr uint64_t kStateMask = 3;
constexpr uint64_t kFree = 0;
constexpr uint64_t kLocked = 1;
constexpr uint64_t kContended = 2;
constexpr uint64_t kInitialiser = 3;  // kind bits of the static initialisers
constexpr uint64_t kNormal = 0;
constexpr uint64_t kErrorCheck = 1;
constexpr uint64_t kRecursive = 2;
constexpr uint64_t kMaxDepth = (uint64_t{1} << 28) - 1;

uint64_t Bits(Word w) { return static_cast<uint64_t>(w); }
uint64_t StateOf(Word w) { return Bits(w) & kStateMask; }
uint64_t KindOf(Word w) { return (Bits(w) >> 2) & 3; }
uint64_t DepthOf(Word w) { return (Bits(w) >> 4) & kMaxDepth; }
DWORD OwnerOf(Word w) { return static_cast<DWORD>(Bits(w) >> 32); }
Word Make(uint64_t kind, uint64_t state, uint64_t depth, DWORD owner) {
  return static_cast<Word>((static_cast<uint64_t>(owner) << 32) | (depth << 4) | (kind << 2) |
                           state);
}

// The word as one of ours, turning a static initialiser into a free word of its kind.
Word Current(Word* m) {
  for (;;) {
    Word w = Load(m);
    if (KindOf(w) != kInitialiser) return w;
    const uint64_t kind = w == PTHREAD_RECURSIVE_MUTEX_INITIALIZER    ? kRecursive
                          : w == PTHREAD_ERRORCHECK_MUTEX_INITIALIZER ? kErrorCheck
                                                                      : kNormal;
    Exchange(m, &w, Make(kind, kFree, 0, 0));
  }
}

int LockMutex(Word* m) {
  const DWORD self = ::GetCurrentThreadId();
  for (;;) {
    Word w = Current(m);
    const uint64_t kind = KindOf(w);
    if (StateOf(w) == kFree) {
      if (Exchange(m, &w, Make(kind, kLocked, 1, self))) return 0;
      continue;
    }
    if (OwnerOf(w) == self) {
      if (kind != kRecursive) return EDEADLK;  // a normal one would wait for itself for good
      if (DepthOf(w) == kMaxDepth) return EAGAIN;
      if (Exchange(m, &w, Make(kind, StateOf(w), DepthOf(w) + 1, self))) return 0;
      continue;
    }
    Parking& parking = ParkingFor(m);
    ::AcquireSRWLockExclusive(&parking.lock);
    w = Load(m);
    // Marked as waited for under the slot's lock, so that its release wakes this thread.
    if (StateOf(w) != kFree && OwnerOf(w) != self &&
        (StateOf(w) == kContended ||
         Exchange(m, &w, Make(KindOf(w), kContended, DepthOf(w), OwnerOf(w))))) {
      Park(parking, INFINITE);
    }
    ::ReleaseSRWLockExclusive(&parking.lock);
  }
}

int UnlockMutex(Word* m) {
  const DWORD self = ::GetCurrentThreadId();
  for (;;) {
    Word w = Current(m);
    if (StateOf(w) == kFree || OwnerOf(w) != self) return EPERM;
    if (DepthOf(w) > 1) {
      if (Exchange(m, &w, Make(KindOf(w), StateOf(w), DepthOf(w) - 1, self))) return 0;
      continue;
    }
    if (!Exchange(m, &w, Make(KindOf(w), kFree, 0, 0))) continue;
    if (StateOf(w) == kContended) WakeAll(m);
    return 0;
  }
}

// --- Condition variables. The word counts signals (the initialiser -1 counts as 0); a waiter
// sleeps while the count is what it was when it let go of its mutex.

using CondWord = intptr_t;

CondWord CurrentCount(CondWord* c) {
  CondWord w = Load(c);
  if (w == PTHREAD_COND_INITIALIZER) {
    Exchange(c, &w, CondWord{0});
    w = Load(c);
  }
  return w;
}

int Signal(CondWord* c) {
  CurrentCount(c);
  Parking& parking = ParkingFor(c);
  ::AcquireSRWLockExclusive(&parking.lock);
  CondWord next = Load(c) + 1;
  if (next < 0) next = 0;  // clear of the initialiser
  __atomic_store_n(c, next, __ATOMIC_RELEASE);
  ::ReleaseSRWLockExclusive(&parking.lock);
  ::WakeAllConditionVariable(&parking.changed);
  return 0;
}

constexpr int64_t kHundredNsPerSecond = 10000000;
constexpr int64_t kUnixEpochIn100Ns = 116444736000000000;  // 1601-01-01 to 1970-01-01

int64_t RealTime100Ns() {
  FILETIME now{};
  ::GetSystemTimePreciseAsFileTime(&now);
  return static_cast<int64_t>((static_cast<uint64_t>(now.dwHighDateTime) << 32) |
                              now.dwLowDateTime) -
         kUnixEpochIn100Ns;
}

// Deadlines this far from the epoch either way do not fit the clock's 100 ns count: they are
// taken as lying beyond every real time (or before it).
constexpr int64_t kFarthestSeconds = INT64_MAX / kHundredNsPerSecond - 1;

// Milliseconds from now until the real-time `deadline`, rounded up; 0 once it has passed. The
// deadline is rounded up to the clock's 100 ns as well, so that a wait never ends before it.
DWORD MsUntil(const timespec* deadline) {
  if (deadline->tv_sec >= kFarthestSeconds) return INFINITE - 1;  // looked at again on waking
  if (deadline->tv_sec <= -kFarthestSeconds) return 0;
  const int64_t end = static_cast<int64_t>(deadline->tv_sec) * kHundredNsPerSecond +
                      (static_cast<int64_t>(deadline->tv_nsec) + 99) / 100;
  const int64_t left = end - RealTime100Ns();
  if (left <= 0) return 0;
  const int64_t ms = (left + 9999) / 10000;
  return ms >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(ms);
}

int Wait(CondWord* c, Word* m, const timespec* deadline) {
  const CondWord seen = CurrentCount(c);
  const int unlocked = UnlockMutex(m);
  if (unlocked != 0) return unlocked;
  int result = 0;
  Parking& parking = ParkingFor(c);
  ::AcquireSRWLockExclusive(&parking.lock);
  while (Load(c) == seen) {
    const DWORD ms = deadline != nullptr ? MsUntil(deadline) : INFINITE;
    if (ms == 0) {
      result = ETIMEDOUT;
      break;
    }
    Park(parking, ms);
  }
  ::ReleaseSRWLockExclusive(&parking.lock);
  LockMutex(m);
  return result;
}

// --- Once flags: 0 not run, 1 running, 2 done.

constexpr long kOnceRunning = 1;
constexpr long kOnceDone = 2;

// --- Thread-specific values.

constexpr unsigned kMaxKeys = 64;
// As many rounds as the header the module is built against promises.
constexpr int kDestructorRounds = PTHREAD_DESTRUCTOR_ITERATIONS;

struct ThreadValues {
  void* values[kMaxKeys];
  ThreadValues* next;
  ThreadValues* previous;
};

DWORD g_index = TLS_OUT_OF_INDEXES;  // set by the TLS callback as the module is mapped
SRWLOCK g_keysLock = SRWLOCK_INIT;   // guards the three tables and the list below
bool g_keyUsed[kMaxKeys];
void (*g_destructors[kMaxKeys])(void*);
uint64_t g_keyMade[kMaxKeys];  // when each key was made, counted in keys made
uint64_t g_keysMade = 0;
ThreadValues* g_threads = nullptr;  // every thread's block

class KeysGuard {
 public:
  KeysGuard() { ::AcquireSRWLockExclusive(&g_keysLock); }
  ~KeysGuard() { ::ReleaseSRWLockExclusive(&g_keysLock); }
  KeysGuard(const KeysGuard&) = delete;
  KeysGuard& operator=(const KeysGuard&) = delete;
};

ThreadValues* OwnValues() {
  if (g_index == TLS_OUT_OF_INDEXES) return nullptr;
  const DWORD error = ::GetLastError();
  auto* own = static_cast<ThreadValues*>(::TlsGetValue(g_index));
  ::SetLastError(error);
  return own;
}

// The keys in use, the one made last first: the order their values are ended in. A key is made
// by code that may rely on what an earlier key's value holds: the GCC runtime's emulated
// thread-local storage takes its key at the first thread_local, and libstdc++ its key for the
// destructors of thread_local objects only once such an object lives in that storage, so those
// destructors run while the storage is still there. Returns how many.
unsigned KeysNewestFirstLocked(unsigned* order) {
  unsigned n = 0;
  for (unsigned key = 0; key < kMaxKeys; ++key) {
    if (!g_keyUsed[key]) continue;
    unsigned at = n++;
    for (; at > 0 && g_keyMade[order[at - 1]] < g_keyMade[key]; --at) order[at] = order[at - 1];
    order[at] = key;
  }
  return n;
}

void ClearKeyLocked(unsigned key) {
  for (ThreadValues* t = g_threads; t != nullptr; t = t->next) t->values[key] = nullptr;
}

void UnlinkLocked(ThreadValues* t) {
  if (t->previous != nullptr) t->previous->next = t->next;
  if (t->next != nullptr) t->next->previous = t->previous;
  if (g_threads == t) g_threads = t->next;
}

// Runs the destructors of a thread's values as its end would, a few rounds for values that
// destructors set again, and frees the block. On the thread itself, as it ends.
void FinishValues(ThreadValues* t) {
  for (int round = 0; round < kDestructorRounds; ++round) {
    bool ran = false;
    unsigned order[kMaxKeys];
    unsigned keys = 0;
    {
      KeysGuard guard;
      keys = KeysNewestFirstLocked(order);
    }
    for (unsigned i = 0; i < keys; ++i) {
      const unsigned key = order[i];
      void* const value = t->values[key];
      if (value == nullptr) continue;
      void (*destructor)(void*) = nullptr;
      {
        KeysGuard guard;
        destructor = g_keyUsed[key] ? g_destructors[key] : nullptr;
      }
      t->values[key] = nullptr;
      if (destructor != nullptr) {
        destructor(value);
        ran = true;
      }
    }
    if (!ran) break;
  }
  {
    KeysGuard guard;
    UnlinkLocked(t);
  }
  ::HeapFree(::GetProcessHeap(), 0, t);
}

void NTAPI OnModuleEvent(PVOID, DWORD reason, PVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) {
    g_index = ::TlsAlloc();
  } else if (reason == DLL_THREAD_DETACH) {
    if (ThreadValues* own = OwnValues()) {
      FinishValues(own);
      ::TlsSetValue(g_index, nullptr);
    }
  } else if (reason == DLL_PROCESS_DETACH) {
    platform::win32::NoteProcessExit(reserved != nullptr);
  }
}

}  // namespace

// The loader runs a module's TLS callbacks before its entry point (and so before the static
// constructors) as the module is mapped, and for every thread that ends while it is loaded.
extern "C" {
__attribute__((section(".CRT$XLY"), used)) PIMAGE_TLS_CALLBACK qel_threads_runtime_callback =
    &OnModuleEvent;
}

namespace platform {

bool ModuleRuntimeReady() { return g_index != TLS_OUT_OF_INDEXES; }

namespace win32 {

void ReleaseThreadsRuntime() {
  // A thread that the unload terminated may have died holding the lock: then its values stay, as
  // they would have with the toolchain's runtime, rather than the unload waiting for good.
  constexpr int kLockTries = 100;
  bool locked = false;
  for (int i = 0; i < kLockTries && !locked; ++i) {
    locked = ::TryAcquireSRWLockExclusive(&g_keysLock) != FALSE;
    if (!locked) ::Sleep(1);
  }
  if (!locked) return;
  ThreadValues* threads = g_threads;
  g_threads = nullptr;
  void (*destructors[kMaxKeys])(void*) = {};
  unsigned order[kMaxKeys];
  const unsigned keys = KeysNewestFirstLocked(order);
  for (unsigned key = 0; key < kMaxKeys; ++key) {
    if (g_keyUsed[key]) destructors[key] = g_destructors[key];
  }
  ::ReleaseSRWLockExclusive(&g_keysLock);
  while (threads != nullptr) {
    ThreadValues* const t = threads;
    threads = t->next;
    for (int round = 0; round < kDestructorRounds; ++round) {
      bool ran = false;
      for (unsigned i = 0; i < keys; ++i) {
        const unsigned key = order[i];
        void* const value = t->values[key];
        t->values[key] = nullptr;
        if (value != nullptr && destructors[key] != nullptr) {
          destructors[key](value);
          ran = true;
        }
      }
      if (!ran) break;
    }
    ::HeapFree(::GetProcessHeap(), 0, t);
  }
  if (g_index != TLS_OUT_OF_INDEXES) {
    ::TlsFree(g_index);
    g_index = TLS_OUT_OF_INDEXES;
  }
}

}  // namespace win32
}  // namespace platform

// NOLINTBEGIN(readability-identifier-naming): the names and signatures of <pthread.h>
extern "C" {

int pthread_mutex_init(pthread_mutex_t* m, const pthread_mutexattr_t* attributes) {
  if (attributes != nullptr) return EINVAL;  // nothing here asks for a kind other than normal
  *m = PTHREAD_MUTEX_INITIALIZER;
  return 0;
}

int pthread_mutex_destroy(pthread_mutex_t* m) { return StateOf(Current(m)) == kFree ? 0 : EBUSY; }

int pthread_mutex_lock(pthread_mutex_t* m) { return LockMutex(m); }

int pthread_mutex_unlock(pthread_mutex_t* m) { return UnlockMutex(m); }

int pthread_cond_wait(pthread_cond_t* c, pthread_mutex_t* m) { return Wait(c, m, nullptr); }

int pthread_cond_timedwait(pthread_cond_t* c, pthread_mutex_t* m, const struct timespec* deadline) {
  return Wait(c, m, deadline);
}

int pthread_cond_signal(pthread_cond_t* c) { return Signal(c); }

int pthread_cond_broadcast(pthread_cond_t* c) { return Signal(c); }

int pthread_cond_destroy(pthread_cond_t*) { return 0; }

int pthread_once(pthread_once_t* once, void (*routine)(void)) {
  for (;;) {
    long state = Load(once);
    if (state == kOnceDone) return 0;
    if (state == 0 && Exchange(once, &state, kOnceRunning)) {
      try {
        routine();
      } catch (...) {
        // Not run, as far as the next caller is concerned.
        __atomic_store_n(once, 0L, __ATOMIC_RELEASE);
        WakeAll(once);
        throw;
      }
      __atomic_store_n(once, kOnceDone, __ATOMIC_RELEASE);
      WakeAll(once);
      return 0;
    }
    Parking& parking = ParkingFor(once);
    ::AcquireSRWLockExclusive(&parking.lock);
    while (Load(once) == kOnceRunning) Park(parking, INFINITE);
    ::ReleaseSRWLockExclusive(&parking.lock);
  }
}

int pthread_key_create(pthread_key_t* key, void (*destructor)(void*)) {
  KeysGuard guard;
  for (unsigned k = 0; k < kMaxKeys; ++k) {
    if (g_keyUsed[k]) continue;
    g_keyUsed[k] = true;
    g_destructors[k] = destructor;
    g_keyMade[k] = ++g_keysMade;
    ClearKeyLocked(k);
    *key = k;
    return 0;
  }
  return EAGAIN;
}

int pthread_key_delete(pthread_key_t key) {
  if (key >= kMaxKeys) return EINVAL;
  KeysGuard guard;
  if (!g_keyUsed[key]) return EINVAL;
  g_keyUsed[key] = false;
  g_destructors[key] = nullptr;
  ClearKeyLocked(key);
  return 0;
}

void* pthread_getspecific(pthread_key_t key) {
  if (key >= kMaxKeys) return nullptr;
  ThreadValues* own = OwnValues();
  return own != nullptr ? own->values[key] : nullptr;
}

int pthread_setspecific(pthread_key_t key, const void* value) {
  if (key >= kMaxKeys) return EINVAL;
  if (g_index == TLS_OUT_OF_INDEXES) return ENOMEM;
  ThreadValues* own = OwnValues();
  if (own == nullptr) {
    if (value == nullptr) return 0;
    own = static_cast<ThreadValues*>(
        ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, sizeof(ThreadValues)));
    if (own == nullptr) return ENOMEM;
    const DWORD error = ::GetLastError();
    ::TlsSetValue(g_index, own);
    ::SetLastError(error);
    KeysGuard guard;
    own->next = g_threads;
    if (g_threads != nullptr) g_threads->previous = own;
    g_threads = own;
  }
  own->values[key] = const_cast<void*>(value);
  return 0;
}

int clock_gettime(clockid_t clock, struct timespec* now) {
  int64_t ticks = 0;  // 100 ns
  if (clock == CLOCK_REALTIME) {
    ticks = RealTime100Ns();
  } else if (clock == CLOCK_MONOTONIC) {
    LARGE_INTEGER count{}, frequency{};
    ::QueryPerformanceCounter(&count);
    ::QueryPerformanceFrequency(&frequency);
    const int64_t seconds = count.QuadPart / frequency.QuadPart;
    const int64_t rest = count.QuadPart % frequency.QuadPart;
    ticks = seconds * kHundredNsPerSecond + rest * kHundredNsPerSecond / frequency.QuadPart;
  } else {
    errno = EINVAL;
    return -1;
  }
  now->tv_sec = static_cast<time_t>(ticks / kHundredNsPerSecond);
  now->tv_nsec = static_cast<long>((ticks % kHundredNsPerSecond) * 100);
  return 0;
}

}  // extern "C"
// NOLINTEND(readability-identifier-naming)
