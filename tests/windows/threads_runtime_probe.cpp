// A DLL linked with the module's own threads runtime exactly as the plug-in is (the runtime's
// objects first on the link line, the toolchain's static runtime after them), for the host program
// threads_runtime_test.cpp. Each check runs its body on threads the DLL makes with CreateThread
// and on host threads that call in, all at once; what the runtime provides is used both through
// the POSIX calls themselves and through what really makes them (libstdc++'s mutexes, condition
// variables, once flags, static guards and clocks, the GCC runtime's emulated thread-local
// storage, exceptions, Boost). What a check finds wrong is recorded under a lock of the system's
// own, never one of the runtime under test.
//
// Exports:
//   int  QelProbeBegin(check, ownThreads, hostThreads, deadlineMs)
//        readies the check and starts ownThreads threads of the DLL on its body (participants
//        0..ownThreads-1); 0 for a check it does not know
//   void QelProbeTake(participant)     the body, on a host thread (participants ownThreads..)
//   int  QelProbeEnd(why, size)        after the host's threads have ended: waits for the DLL's,
//                                      judges; 1 when all held, else 0 and what failed in why
//   void QelProbeSetNotice(notice)     notice(kind) is called by the destructor of a value that
//                                      only the module's unload ends (kind 1: the unloading
//                                      thread's, 2: a thread that outlives the unload)
//   void QelProbeLinger()              gives the calling thread such a value (kind 2), once the
//                                      check "keys" has run
#include <windows.h>
// After <windows.h>.
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <boost/system/error_code.hpp>
#include <boost/thread/tss.hpp>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#define PROBE_EXPORT extern "C" __declspec(dllexport)

namespace {

// --- What failed, and the participants' meeting point: the system's own primitives only.

SRWLOCK g_whyLock = SRWLOCK_INIT;
std::string g_why;
int g_failures = 0;
thread_local int t_participant = -1;

void Fail(int line, const char* what) {
  ::AcquireSRWLockExclusive(&g_whyLock);
  if (++g_failures <= 10) {
    g_why += "line " + std::to_string(line) + ", participant " + std::to_string(t_participant) +
             ": " + what + "\n";
  }
  ::ReleaseSRWLockExclusive(&g_whyLock);
}
#define PROBE_CHECK(condition) \
  ((condition) ? true : (Fail(__LINE__, #condition), false))

int g_participants = 0;
int g_ownThreads = 0;
DWORD g_deadlineMs = 0;
std::atomic<int> g_arrived{0};

bool BeforeDeadline(ULONGLONG start) { return ::GetTickCount64() - start < g_deadlineMs; }

// Every participant waits here until all have come, so that the bodies run at once.
void Arrive() {
  g_arrived.fetch_add(1);
  const ULONGLONG start = ::GetTickCount64();
  while (g_arrived.load() < g_participants) {
    if (!BeforeDeadline(start)) {
      Fail(__LINE__, "not every participant came");
      return;
    }
    ::SwitchToThread();
  }
}

// Polls `condition` (under its own locking) until it holds or the deadline passes.
template <typename Condition>
bool Within(const Condition& condition) {
  const ULONGLONG start = ::GetTickCount64();
  while (!condition()) {
    if (!BeforeDeadline(start)) return false;
    ::Sleep(1);
  }
  return true;
}

// Storage for objects made anew by every check's start, so that each begins from its initial
// state (a static initialiser, a fresh once flag).
template <typename T>
class Fresh {
 public:
  T& Make() {
    if (made_) Get().~T();
    made_ = true;
    return *new (bytes_) T();
  }
  T& Get() { return *std::launder(reinterpret_cast<T*>(bytes_)); }

 private:
  alignas(T) unsigned char bytes_[sizeof(T)];
  bool made_ = false;
};

// --- mutex: mutual exclusion under contention, of every kind and through both layers. Each
// round takes one of five locks (the rounds of a participant go round all of them) and
// increments that lock's counter with a plain read and write, which loses increments unless the
// lock excludes; nobody else may be inside.

constexpr int kMutexRounds = 4000;
constexpr int kMutexKinds = 5;
constexpr int kRecursionDepth = 3;
Fresh<std::mutex> g_stdMutex;
Fresh<std::recursive_mutex> g_stdRecursive;
pthread_mutex_t g_rawNormal;      // PTHREAD_MUTEX_INITIALIZER at the start
pthread_mutex_t g_rawErrorCheck;  // PTHREAD_ERRORCHECK_MUTEX_INITIALIZER at the start
pthread_mutex_t g_rawMade;        // pthread_mutex_init at the start
long g_counts[kMutexKinds];
std::atomic<int> g_inside[kMutexKinds];

void MutexBegin() {
  g_stdMutex.Make();
  g_stdRecursive.Make();
  g_rawNormal = PTHREAD_MUTEX_INITIALIZER;
  g_rawErrorCheck = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  PROBE_CHECK(pthread_mutex_init(&g_rawMade, nullptr) == 0);
  for (int k = 0; k < kMutexKinds; ++k) {
    g_counts[k] = 0;
    g_inside[k] = 0;
  }
}

void Inside(int kind, int round) {
  if (g_inside[kind].fetch_add(1) != 0) Fail(__LINE__, "two threads inside one lock");
  const long before = g_counts[kind];
  if (round % 64 == 0) ::SwitchToThread();  // let the others queue up behind it
  g_counts[kind] = before + 1;
  g_inside[kind].fetch_sub(1);
}

void MutexBody(int participant) {
  Arrive();
  for (int round = 0; round < kMutexRounds; ++round) {
    const int kind = (round + participant) % kMutexKinds;
    switch (kind) {
      case 0: {
        std::lock_guard<std::mutex> guard(g_stdMutex.Get());
        Inside(kind, round);
        break;
      }
      case 1: {
        // Recursion under contention: the depth counts on the owner's thread only.
        std::recursive_mutex& m = g_stdRecursive.Get();
        for (int d = 0; d < kRecursionDepth; ++d) m.lock();
        Inside(kind, round);
        for (int d = 0; d < kRecursionDepth; ++d) m.unlock();
        break;
      }
      default: {
        pthread_mutex_t* m = kind == 2 ? &g_rawNormal : kind == 3 ? &g_rawErrorCheck : &g_rawMade;
        PROBE_CHECK(pthread_mutex_lock(m) == 0);
        Inside(kind, round);
        PROBE_CHECK(pthread_mutex_unlock(m) == 0);
        break;
      }
    }
  }
}

void MutexEnd() {
  for (int k = 0; k < kMutexKinds; ++k) {
    PROBE_CHECK(g_counts[k] == static_cast<long>(g_participants) * kMutexRounds / kMutexKinds);
  }
  PROBE_CHECK(pthread_mutex_destroy(&g_rawMade) == 0);
  PROBE_CHECK(pthread_mutex_destroy(&g_rawErrorCheck) == 0);
}

// --- errors: the answers of the error-checking and recursive kinds, as POSIX gives them (and
// winpthreads, which libstdc++ is built against). A mutex held by another thread: the host's
// thread that started the check holds two until its end.

constexpr int kDeepRecursion = 1000;
pthread_mutex_t g_heldErrorCheck;
pthread_mutex_t g_heldRecursive;

void ErrorsBegin() {
  g_heldErrorCheck = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  g_heldRecursive = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
  PROBE_CHECK(pthread_mutex_lock(&g_heldErrorCheck) == 0);
  PROBE_CHECK(pthread_mutex_lock(&g_heldRecursive) == 0);
}

timespec RealTimeNow() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

void ErrorsBody(int) {
  Arrive();
  pthread_mutex_t e = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  PROBE_CHECK(pthread_mutex_unlock(&e) == EPERM);
  PROBE_CHECK(pthread_mutex_lock(&e) == 0);
  PROBE_CHECK(pthread_mutex_lock(&e) == EDEADLK);
  PROBE_CHECK(pthread_mutex_destroy(&e) == EBUSY);
  PROBE_CHECK(pthread_mutex_unlock(&e) == 0);
  PROBE_CHECK(pthread_mutex_unlock(&e) == EPERM);
  PROBE_CHECK(pthread_mutex_destroy(&e) == 0);

  pthread_mutex_t r = PTHREAD_RECURSIVE_MUTEX_INITIALIZER;
  PROBE_CHECK(pthread_mutex_unlock(&r) == EPERM);
  int locked = 0;
  for (int d = 0; d < kDeepRecursion; ++d) locked += pthread_mutex_lock(&r) == 0 ? 1 : 0;
  PROBE_CHECK(locked == kDeepRecursion);
  PROBE_CHECK(pthread_mutex_destroy(&r) == EBUSY);
  int unlocked = 0;
  for (int d = 0; d < kDeepRecursion; ++d) unlocked += pthread_mutex_unlock(&r) == 0 ? 1 : 0;
  PROBE_CHECK(unlocked == kDeepRecursion);
  PROBE_CHECK(pthread_mutex_unlock(&r) == EPERM);
  PROBE_CHECK(pthread_mutex_destroy(&r) == 0);

  // Held by another thread: neither kind lets this one unlock it or wait with it.
  PROBE_CHECK(pthread_mutex_unlock(&g_heldErrorCheck) == EPERM);
  PROBE_CHECK(pthread_mutex_unlock(&g_heldRecursive) == EPERM);
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  PROBE_CHECK(pthread_cond_wait(&c, &g_heldErrorCheck) == EPERM);
  const timespec past{RealTimeNow().tv_sec - 1, 0};
  PROBE_CHECK(pthread_cond_timedwait(&c, &g_heldErrorCheck, &past) == EPERM);
  // Not held at all.
  pthread_mutex_t unowned = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  PROBE_CHECK(pthread_cond_wait(&c, &unowned) == EPERM);
  PROBE_CHECK(pthread_cond_destroy(&c) == 0);
}

void ErrorsEnd() {
  PROBE_CHECK(pthread_mutex_unlock(&g_heldErrorCheck) == 0);
  PROBE_CHECK(pthread_mutex_unlock(&g_heldRecursive) == 0);
}

// --- wake: every waiter provably asleep in its wait (each counts itself in under the mutex,
// which it lets go of only inside the wait; the waker reads the count under the same mutex), then
// each signal must wake at least one of them and a broadcast all of them. Raw waits alternate
// with timed waits whose deadline is the farthest a timespec holds, which must never time out;
// then the same through std::condition_variable. Each phase counts in its own slots.

enum WakePhase { kRawSignal, kRawBroadcast, kStdSignal, kStdBroadcast, kWakePhases };
pthread_mutex_t g_wakeLock;
pthread_cond_t g_wakeCond[kWakePhases];  // the raw phases' (a signal of one phase never goes to
Fresh<std::mutex> g_stdWakeLock;         // a waiter of the other)
Fresh<std::condition_variable> g_stdWakeCond[kWakePhases];  // the C++ phases'

int g_asleep[kWakePhases];
int g_woken[kWakePhases];
int g_rawTickets = 0;
int g_stdTickets = 0;
bool g_rawRelease = false;
bool g_stdRelease = false;

void WakeBegin() {
  g_wakeLock = PTHREAD_MUTEX_INITIALIZER;
  for (pthread_cond_t& c : g_wakeCond) c = PTHREAD_COND_INITIALIZER;
  g_stdWakeLock.Make();
  for (Fresh<std::condition_variable>& c : g_stdWakeCond) c.Make();
  std::memset(g_asleep, 0, sizeof g_asleep);
  std::memset(g_woken, 0, sizeof g_woken);
  g_rawTickets = g_stdTickets = 0;
  g_rawRelease = g_stdRelease = false;
}

// A count of a phase read under the lock its waiters count under.
int Count(const int* counts, WakePhase phase) {
  if (phase == kRawSignal || phase == kRawBroadcast) {
    pthread_mutex_lock(&g_wakeLock);
    const int n = counts[phase];
    pthread_mutex_unlock(&g_wakeLock);
    return n;
  }
  std::lock_guard<std::mutex> guard(g_stdWakeLock.Get());
  return counts[phase];
}

int RawWait(WakePhase phase, int participant) {
  if (participant % 2 == 0) return pthread_cond_wait(&g_wakeCond[phase], &g_wakeLock);
  const timespec farthest{std::numeric_limits<time_t>::max(), 999999999};
  return pthread_cond_timedwait(&g_wakeCond[phase], &g_wakeLock, &farthest);
}

void WakeWaiter(int participant) {
  pthread_mutex_lock(&g_wakeLock);
  ++g_asleep[kRawSignal];
  while (g_rawTickets == 0 && !g_rawRelease) {
    PROBE_CHECK(RawWait(kRawSignal, participant) == 0);
  }
  if (g_rawTickets > 0) --g_rawTickets;
  ++g_woken[kRawSignal];
  ++g_asleep[kRawBroadcast];
  while (!g_rawRelease) PROBE_CHECK(RawWait(kRawBroadcast, participant) == 0);
  ++g_woken[kRawBroadcast];
  pthread_mutex_unlock(&g_wakeLock);

  std::unique_lock<std::mutex> lock(g_stdWakeLock.Get());
  ++g_asleep[kStdSignal];
  g_stdWakeCond[kStdSignal].Get().wait(lock, [] { return g_stdTickets > 0 || g_stdRelease; });
  if (g_stdTickets > 0) --g_stdTickets;
  ++g_woken[kStdSignal];
  ++g_asleep[kStdBroadcast];
  g_stdWakeCond[kStdBroadcast].Get().wait(lock, [] { return g_stdRelease; });
  ++g_woken[kStdBroadcast];
}

// One ticket and one signal at a time: each must wake a waiter. false once one did not.
bool SignalEach(WakePhase phase, int waiters) {
  if (!PROBE_CHECK(Within([&] { return Count(g_asleep, phase) == waiters; }))) return false;
  for (int i = 1; i <= waiters; ++i) {
    if (phase == kRawSignal) {
      pthread_mutex_lock(&g_wakeLock);
      ++g_rawTickets;
      pthread_mutex_unlock(&g_wakeLock);
      PROBE_CHECK(pthread_cond_signal(&g_wakeCond[phase]) == 0);
    } else {
      {
        std::lock_guard<std::mutex> guard(g_stdWakeLock.Get());
        ++g_stdTickets;
      }
      g_stdWakeCond[phase].Get().notify_one();
    }
    if (!PROBE_CHECK(Within([&] { return Count(g_woken, phase) == i; }))) return false;
  }
  return true;
}

// Releases every waiter with one broadcast; after a failed signal phase (`fine` false) also
// those still waiting in it.
void BroadcastAll(WakePhase phase, int waiters, bool fine) {
  const WakePhase signalPhase = phase == kRawBroadcast ? kRawSignal : kStdSignal;
  if (fine) PROBE_CHECK(Within([&] { return Count(g_asleep, phase) == waiters; }));
  if (phase == kRawBroadcast) {
    pthread_mutex_lock(&g_wakeLock);
    g_rawRelease = true;
    pthread_mutex_unlock(&g_wakeLock);
    PROBE_CHECK(pthread_cond_broadcast(&g_wakeCond[phase]) == 0);
    if (!fine) pthread_cond_broadcast(&g_wakeCond[signalPhase]);
  } else {
    {
      std::lock_guard<std::mutex> guard(g_stdWakeLock.Get());
      g_stdRelease = true;
    }
    g_stdWakeCond[phase].Get().notify_all();
    if (!fine) g_stdWakeCond[signalPhase].Get().notify_all();
  }
  PROBE_CHECK(Within([&] { return Count(g_woken, phase) == waiters; }));
}

void WakeBody(int participant) {
  Arrive();
  if (participant != 0) {
    WakeWaiter(participant);
    return;
  }
  const int waiters = g_participants - 1;
  BroadcastAll(kRawBroadcast, waiters, SignalEach(kRawSignal, waiters));
  BroadcastAll(kStdBroadcast, waiters, SignalEach(kStdSignal, waiters));
}

// --- timed: a timed wait ends with ETIMEDOUT only once the runtime's own real-time clock
// (clock_gettime, which libstdc++'s system_clock reads too) has reached its deadline, with the
// mutex held again; the monotonic clock (steady_clock's) never goes back. The deadlines lie a fraction of a clock tick to a few ticks ahead, where an
// early end shows, and in the past. Meanwhile two participants keep signalling many other
// condition variables, and one the timed waiters share through std::condition_variable::wait
// with a predicate: whatever wakes a waiter early, it must go back to its wait.

constexpr int kTimedRounds = 60;
constexpr int kOtherConditions = 256;
constexpr long kOffsetsNs[] = {50, 150, 1050, 20050};
pthread_cond_t g_others[kOtherConditions];
Fresh<std::mutex> g_sharedLock;
Fresh<std::condition_variable> g_shared;
bool g_sharedDone = false;
std::atomic<int> g_timedLeft{0};

bool Before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

timespec Plus(timespec t, long ns) {
  t.tv_nsec += ns;
  while (t.tv_nsec >= 1000000000) {
    t.tv_nsec -= 1000000000;
    ++t.tv_sec;
  }
  return t;
}

constexpr int kHammerers = 2;
bool IsHammerer(int participant) {
  return participant == 0 || participant == g_ownThreads;  // one of the DLL's, one of the host's
}

void TimedBegin() {
  for (pthread_cond_t& c : g_others) c = PTHREAD_COND_INITIALIZER;
  g_sharedLock.Make();
  g_shared.Make();
  g_sharedDone = false;
  g_timedLeft = g_participants - kHammerers;
}

void TimedWaiter(int participant) {
  pthread_mutex_t m = PTHREAD_ERRORCHECK_MUTEX_INITIALIZER;
  pthread_cond_t c = PTHREAD_COND_INITIALIZER;
  PROBE_CHECK(pthread_mutex_lock(&m) == 0);
  timespec steadyBefore{};
  PROBE_CHECK(clock_gettime(CLOCK_MONOTONIC, &steadyBefore) == 0);
  for (int round = 0; round < kTimedRounds; ++round) {
    const long offset = kOffsetsNs[(round + participant) % std::size(kOffsetsNs)];
    const timespec deadline = Plus(RealTimeNow(), offset);
    const int result = pthread_cond_timedwait(&c, &m, &deadline);
    const timespec after = RealTimeNow();
    PROBE_CHECK(result == ETIMEDOUT || result == 0);  // 0: a spurious wake-up, allowed
    if (result == ETIMEDOUT && !PROBE_CHECK(!Before(after, deadline))) {
      Fail(__LINE__, ("timed out " + std::to_string(deadline.tv_nsec - after.tv_nsec) +
                      " ns before a deadline " + std::to_string(offset) + " ns ahead")
                         .c_str());
    }
    // Held again: the error-checking kind lets only its owner unlock it.
    PROBE_CHECK(pthread_mutex_unlock(&m) == 0);
    PROBE_CHECK(pthread_mutex_lock(&m) == 0);
    timespec steadyNow{};
    PROBE_CHECK(clock_gettime(CLOCK_MONOTONIC, &steadyNow) == 0);
    PROBE_CHECK(!Before(steadyNow, steadyBefore));  // the monotonic clock never goes back
    steadyBefore = steadyNow;
  }
  timespec longAgo = RealTimeNow();
  longAgo.tv_sec -= 1;
  PROBE_CHECK(pthread_cond_timedwait(&c, &m, &longAgo) == ETIMEDOUT);
  PROBE_CHECK(pthread_mutex_unlock(&m) == 0);
  PROBE_CHECK(pthread_cond_destroy(&c) == 0);

  // The C++ layer's clocks: system_clock through the real-time wait, steady_clock converted.
  std::mutex own;
  std::condition_variable never;
  std::unique_lock<std::mutex> lock(own);
  const auto systemDeadline = std::chrono::system_clock::now() + std::chrono::microseconds(300);
  if (never.wait_until(lock, systemDeadline) == std::cv_status::timeout) {
    PROBE_CHECK(std::chrono::system_clock::now() >= systemDeadline);
  }
  const auto steadyStart = std::chrono::steady_clock::now();
  if (never.wait_for(lock, std::chrono::microseconds(300)) == std::cv_status::timeout) {
    PROBE_CHECK(std::chrono::steady_clock::now() >= steadyStart + std::chrono::microseconds(300));
  }
  lock.unlock();

  // Woken over and over by the hammerers, with a predicate that holds only at the end.
  if (g_timedLeft.fetch_sub(1) == 1) {
    std::lock_guard<std::mutex> guard(g_sharedLock.Get());
    g_sharedDone = true;
  }
  std::unique_lock<std::mutex> shared(g_sharedLock.Get());
  g_shared.Get().wait(shared, [] { return g_sharedDone; });
  PROBE_CHECK(g_sharedDone);
}

void TimedBody(int participant) {
  Arrive();
  if (!IsHammerer(participant)) {
    TimedWaiter(participant);
    return;
  }
  for (;;) {
    for (pthread_cond_t& c : g_others) pthread_cond_signal(&c);
    pthread_cond_broadcast(&g_others[participant % kOtherConditions]);
    g_shared.Get().notify_all();
    std::lock_guard<std::mutex> guard(g_sharedLock.Get());
    if (g_sharedDone) break;
  }
  g_shared.Get().notify_all();
}

// --- once: a once routine that throws is not done, and the next caller runs it; callers that
// wait while it runs return only once it has run to its end. Through std::call_once (whose
// callable throws twice), through pthread_once, and through a function-local static's guard.

std::atomic<int> g_onceRuns{0};
std::atomic<int> g_onceThrown{0};
std::atomic<bool> g_onceDone{false};
Fresh<std::once_flag> g_onceFlag;
pthread_once_t g_rawOnce;
std::atomic<int> g_rawOnceRuns{0};
std::atomic<bool> g_rawOnceDone{false};
std::atomic<int> g_guardedMade{0};

void RawOnceRoutine() {
  g_rawOnceRuns.fetch_add(1);
  for (int i = 0; i < 50; ++i) ::SwitchToThread();  // long enough for the others to come
  g_rawOnceDone = true;
}

struct Guarded {
  bool ready = false;
  Guarded() {
    g_guardedMade.fetch_add(1);
    for (int i = 0; i < 50; ++i) ::SwitchToThread();
    ready = true;
  }
};

void OnceBegin() {
  g_onceRuns = g_onceThrown = 0;
  g_onceDone = false;
  g_onceFlag.Make();
  g_rawOnce = PTHREAD_ONCE_INIT;
  g_rawOnceRuns = 0;
  g_rawOnceDone = false;
}

void OnceBody(int) {
  Arrive();
  for (int attempt = 0; attempt < g_participants + 2; ++attempt) {
    try {
      std::call_once(g_onceFlag.Get(), [] {
        const int run = g_onceRuns.fetch_add(1) + 1;
        for (int i = 0; i < 20; ++i) ::SwitchToThread();
        if (run <= 2) throw std::runtime_error("once " + std::to_string(run));
        g_onceDone = true;
      });
      PROBE_CHECK(g_onceDone.load());
      break;
    } catch (const std::runtime_error& e) {
      g_onceThrown.fetch_add(1);
      PROBE_CHECK(std::strncmp(e.what(), "once ", 5) == 0);
    }
  }
  PROBE_CHECK(pthread_once(&g_rawOnce, &RawOnceRoutine) == 0);
  PROBE_CHECK(g_rawOnceDone.load());
  static Guarded guarded;  // made once per load of the DLL, raced by every participant
  PROBE_CHECK(guarded.ready);
}

void OnceEnd() {
  PROBE_CHECK(g_onceRuns == 3);
  PROBE_CHECK(g_onceThrown == 2);
  PROBE_CHECK(g_rawOnceRuns == 1);
  PROBE_CHECK(g_guardedMade == 1);
  std::call_once(g_onceFlag.Get(), [] { g_onceRuns.fetch_add(1); });
  PROBE_CHECK(g_onceRuns == 3);
}

// --- keys: a value's destructor runs once at its thread's end, with that value; one that sets its
// value again is run again (at least PTHREAD_DESTRUCTOR_ITERATIONS times in all, and the thread
// still ends); a deleted key's destructor never runs; keys made and deleted many times at once
// never run out, and a key made again starts empty on every thread. A value of the thread that
// started the check (the one that unloads the DLL) is ended by the unload (kind 1).

constexpr int kMaxParticipants = 16;
constexpr int kKeyCycles = 500;
pthread_key_t g_sharedKey;
pthread_key_t g_againKey;
int g_sharedEnded[kMaxParticipants];  // how often each participant's value was ended
int g_againRuns[kMaxParticipants];
std::atomic<int> g_deletedEnded{0};
std::atomic<int> g_wrongValue{0};
void (*g_notice)(int) = nullptr;
int g_unloadMarks[3];  // the values only an unload ends: their addresses say the kind

void SharedEnd(void* value) {
  auto* slot = static_cast<int*>(value);
  if (slot >= g_unloadMarks && slot < g_unloadMarks + 3) {
    if (g_notice != nullptr) g_notice(static_cast<int>(slot - g_unloadMarks));
    return;
  }
  if (slot < g_sharedEnded || slot >= g_sharedEnded + kMaxParticipants) {
    g_wrongValue.fetch_add(1);
    return;
  }
  ++*slot;  // only its own thread ends it
}

void AgainEnd(void* value) {
  auto* runs = static_cast<int*>(value);
  ++*runs;
  pthread_setspecific(g_againKey, runs);  // and again, for ever: the rounds must stop by themselves
}

void DeletedEnd(void*) { g_deletedEnded.fetch_add(1); }

void KeysBegin() {
  std::memset(g_sharedEnded, 0, sizeof g_sharedEnded);
  std::memset(g_againRuns, 0, sizeof g_againRuns);
  g_deletedEnded = 0;
  g_wrongValue = 0;
  PROBE_CHECK(pthread_key_create(&g_sharedKey, &SharedEnd) == 0);
  PROBE_CHECK(pthread_key_create(&g_againKey, &AgainEnd) == 0);
  PROBE_CHECK(pthread_setspecific(g_sharedKey, &g_unloadMarks[1]) == 0);
}

void KeysBody(int participant) {
  Arrive();
  PROBE_CHECK(pthread_getspecific(g_sharedKey) == nullptr);
  PROBE_CHECK(pthread_setspecific(g_sharedKey, &g_sharedEnded[participant]) == 0);
  PROBE_CHECK(pthread_setspecific(g_againKey, &g_againRuns[participant]) == 0);
  static int marker;
  for (int i = 0; i < kKeyCycles; ++i) {
    pthread_key_t key;
    if (!PROBE_CHECK(pthread_key_create(&key, &DeletedEnd) == 0)) break;
    PROBE_CHECK(pthread_getspecific(key) == nullptr);
    PROBE_CHECK(pthread_setspecific(key, &marker) == 0);
    PROBE_CHECK(pthread_getspecific(key) == &marker);
    PROBE_CHECK(pthread_key_delete(key) == 0);
  }
  PROBE_CHECK(pthread_getspecific(g_sharedKey) == &g_sharedEnded[participant]);
}

void KeysEnd() {
  for (int p = 0; p < g_participants; ++p) {
    PROBE_CHECK(g_sharedEnded[p] == 1);
    PROBE_CHECK(g_againRuns[p] >= PTHREAD_DESTRUCTOR_ITERATIONS);
  }
  PROBE_CHECK(g_deletedEnded == 0);
  PROBE_CHECK(g_wrongValue == 0);
  // Neither key is deleted: the unload ends the value of the thread that started the check.
  PROBE_CHECK(pthread_getspecific(g_sharedKey) == &g_unloadMarks[1]);
}

// --- thread_local: objects with a destructor in emulated thread-local storage are destroyed at
// their thread's end, each once, while that thread's other thread-local variables still hold
// their values (their storage is not given back first). A host thread that touches one keeps the
// DLL loaded until it ends (the C++ runtime's doing, and the reason the plug-in holds none: see
// tests/windows/CMakeLists.txt), so only threads that end before the unload touch it here.

std::atomic<int> g_trackedMade{0};
std::atomic<int> g_trackedEnded{0};
std::atomic<int> g_trackedIntact{0};
thread_local int t_mark = 0;

struct Tracked {
  std::string text;
  int owner;
  Tracked() : text(64, 'x'), owner(t_participant) { g_trackedMade.fetch_add(1); }
  ~Tracked() {
    g_trackedEnded.fetch_add(1);
    if (t_mark == owner + 1 && text == std::string(64, 'x')) g_trackedIntact.fetch_add(1);
  }
};
thread_local Tracked t_tracked;

void ThreadLocalBegin() {
  g_trackedMade = g_trackedEnded = g_trackedIntact = 0;
}

void ThreadLocalBody(int participant) {
  Arrive();
  t_mark = participant + 1;
  PROBE_CHECK(t_tracked.owner == participant);
  PROBE_CHECK(t_tracked.text.size() == 64);
}

void ThreadLocalEnd() {
  PROBE_CHECK(g_trackedMade == g_participants);
  PROBE_CHECK(g_trackedEnded == g_participants);
  PROBE_CHECK(g_trackedIntact == g_participants);
}

// --- exceptions: thrown, caught, rethrown and carried across threads on every participant at
// once; each catch sees its own exception.

constexpr int kThrows = 300;
std::exception_ptr g_carried[kMaxParticipants];
std::atomic<int> g_caught{0};

void ExceptionsBegin() {
  for (std::exception_ptr& e : g_carried) e = nullptr;
  g_caught = 0;
}

void ExceptionsBody(int participant) {
  Arrive();
  for (int i = 0; i < kThrows; ++i) {
    const std::string text = std::to_string(participant) + ":" + std::to_string(i);
    try {
      try {
        throw std::runtime_error(text);
      } catch (const std::runtime_error& inner) {
        PROBE_CHECK(inner.what() == text);
        PROBE_CHECK(std::uncaught_exceptions() == 0);
        throw;
      }
    } catch (const std::exception& outer) {
      if (PROBE_CHECK(outer.what() == text)) g_caught.fetch_add(1);
      if (i == kThrows - 1) g_carried[participant] = std::current_exception();
    }
  }
}

void ExceptionsEnd() {
  PROBE_CHECK(g_caught == g_participants * kThrows);
  for (int p = 0; p < g_participants; ++p) {
    try {
      std::rethrow_exception(g_carried[p]);
    } catch (const std::runtime_error& e) {
      PROBE_CHECK(e.what() == std::to_string(p) + ":" + std::to_string(kThrows - 1));
    } catch (...) {
      Fail(__LINE__, "a carried exception of another type");
    }
  }
}

// --- boost: Boost's own use of the runtime (Boost.System's map of categories for the C++ layer's
// std::error_code, behind a mutex made with pthread_mutex_init) from every participant at once,
// and Boost.Thread's thread-specific pointers, which keep a record of every thread that uses one:
// ended at each thread's end, and for the thread that unloads the DLL by the module's release.

// Boost's category base has a public non-virtual destructor; this one is never deleted through it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class ProbeCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "qel-probe"; }
  std::string message(int value) const override { return "probe " + std::to_string(value); }
};
#pragma GCC diagnostic pop
const ProbeCategory g_probeCategory;
std::atomic<int> g_boostEnded{0};
boost::thread_specific_ptr<int>* g_boostValues = nullptr;

void BoostBegin() {
  g_boostEnded = 0;
  if (g_boostValues == nullptr) {
    g_boostValues = new boost::thread_specific_ptr<int>([](int* value) {
      g_boostEnded.fetch_add(1);
      delete value;
    });
  }
  g_boostValues->reset(new int(-1));  // the unloading thread's record
}

void BoostBody(int participant) {
  Arrive();
  for (int i = 0; i < 50; ++i) {
    const std::error_code code = boost::system::error_code(participant * 100 + i, g_probeCategory);
    PROBE_CHECK(code.value() == participant * 100 + i);
    PROBE_CHECK(std::strcmp(code.category().name(), "qel-probe") == 0);
    PROBE_CHECK(code.message() == "probe " + std::to_string(participant * 100 + i));
  }
  g_boostValues->reset(new int(participant));
  PROBE_CHECK(*g_boostValues->get() == participant);
}

void BoostEnd() {
  PROBE_CHECK(g_boostEnded == g_participants);
  PROBE_CHECK(g_boostValues->get() != nullptr && *g_boostValues->get() == -1);
}

// --- the table

struct Check {
  const char* name;
  void (*begin)();
  void (*body)(int participant);
  void (*end)();
};

void Nothing() {}

constexpr Check kChecks[] = {
    {"mutex", &MutexBegin, &MutexBody, &MutexEnd},
    {"errors", &ErrorsBegin, &ErrorsBody, &ErrorsEnd},
    {"wake", &WakeBegin, &WakeBody, &Nothing},
    {"timed", &TimedBegin, &TimedBody, &Nothing},
    {"once", &OnceBegin, &OnceBody, &OnceEnd},
    {"keys", &KeysBegin, &KeysBody, &KeysEnd},
    {"thread_local", &ThreadLocalBegin, &ThreadLocalBody, &ThreadLocalEnd},
    {"exceptions", &ExceptionsBegin, &ExceptionsBody, &ExceptionsEnd},
    {"boost", &BoostBegin, &BoostBody, &BoostEnd},
};

const Check* g_check = nullptr;
HANDLE g_threads[kMaxParticipants];

void Participate(int participant) {
  t_participant = participant;
  g_check->body(participant);
}

DWORD WINAPI OwnThread(void* participant) {
  Participate(static_cast<int>(reinterpret_cast<intptr_t>(participant)));
  return 0;
}

}  // namespace

PROBE_EXPORT int QelProbeBegin(const char* check, int ownThreads, int hostThreads,
                               int deadlineMs) {
  g_check = nullptr;
  for (const Check& c : kChecks) {
    if (std::strcmp(c.name, check) == 0) g_check = &c;
  }
  if (g_check == nullptr || ownThreads < 1 || hostThreads < 1 ||
      ownThreads + hostThreads > kMaxParticipants) {
    return 0;
  }
  g_why.clear();
  g_failures = 0;
  g_ownThreads = ownThreads;
  g_participants = ownThreads + hostThreads;
  g_deadlineMs = static_cast<DWORD>(deadlineMs);
  g_arrived = 0;
  g_check->begin();
  for (int p = 0; p < ownThreads; ++p) {
    g_threads[p] = ::CreateThread(nullptr, 0, &OwnThread,
                                  reinterpret_cast<void*>(static_cast<intptr_t>(p)), 0, nullptr);
    if (g_threads[p] == nullptr) Fail(__LINE__, "CreateThread failed");
  }
  return 1;
}

PROBE_EXPORT void QelProbeTake(int participant) { Participate(participant); }

PROBE_EXPORT int QelProbeEnd(char* why, int size) {
  for (int p = 0; p < g_ownThreads; ++p) {
    if (g_threads[p] == nullptr) continue;
    if (::WaitForSingleObject(g_threads[p], g_deadlineMs) != WAIT_OBJECT_0) {
      Fail(__LINE__, "a thread of the DLL never ended");
    }
    ::CloseHandle(g_threads[p]);
    g_threads[p] = nullptr;
  }
  if (g_check != nullptr) g_check->end();
  if (size > 0) {
    const size_t n = std::min(g_why.size(), static_cast<size_t>(size) - 1);
    std::memcpy(why, g_why.data(), n);
    why[n] = '\0';
  }
  return g_check != nullptr && g_failures == 0 ? 1 : 0;
}

PROBE_EXPORT void QelProbeSetNotice(void (*notice)(int)) { g_notice = notice; }

PROBE_EXPORT void QelProbeLinger() { pthread_setspecific(g_sharedKey, &g_unloadMarks[2]); }
