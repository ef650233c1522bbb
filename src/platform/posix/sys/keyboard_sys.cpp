#include "platform/keyboard.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/clock.h"
#include "platform/common/key_delivery.h"
#include "platform/last_error.h"
#include "platform/posix/sys/keyboard_sys.h"
#include "platform/posix/sys/thread_keys_sys.h"

namespace platform {

// A thread's message queue: its posted messages, and the key events waiting for its hooks.
struct sys::HookThread {
  explicit HookThread(uint32_t id) : threadId(id) {}
  const uint32_t threadId;
  std::mutex lock;
  std::condition_variable cv;
  std::deque<Message> posted;
  std::deque<std::shared_ptr<KeyDelivery>> deliveries;
  bool closed = false;
};

namespace {

constexpr uint32_t kErrorAccessDenied = 5;            // ERROR_ACCESS_DENIED
constexpr uint32_t kErrorInvalidParameter = 87;       // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorInvalidWindowHandle = 1400;  // ERROR_INVALID_WINDOW_HANDLE
constexpr uint32_t kErrorInvalidHookHandle = 1404;    // ERROR_INVALID_HOOK_HANDLE
constexpr uint32_t kErrorInvalidThreadId = 1444;      // ERROR_INVALID_THREAD_ID

using Delivery = sys::KeyDelivery;
using Queue = sys::HookThread;

struct Registry {
  std::mutex lock;
  std::unordered_map<uint32_t, std::shared_ptr<Queue>> queues;
  sys::HookList hooks;
  bool installFails = false;
  bool holdNewQueues = false;
  std::condition_variable queuesReleased;
};

Registry& Reg() {
  static Registry* registry = new Registry();  // outlives every thread's queue
  return *registry;
}

std::atomic<int64_t> g_foreground{-1};  // -1: the current process

// The chain step running on this thread: CallNextHookEx marks it passed on.
struct ChainStep {
  bool passedOn = false;
};
thread_local ChainStep* t_step = nullptr;

// Runs the key events waiting for this thread's hooks. Called with the queue lock held.
void RunDeliveries(Queue& q, std::unique_lock<std::mutex>& held) {
  while (!q.deliveries.empty()) {
    std::shared_ptr<Delivery> d = std::move(q.deliveries.front());
    q.deliveries.pop_front();
    held.unlock();
    sys::RunDelivery(*d);
    held.lock();
  }
}

// Removes a thread's queue and hooks when the thread ends.
void CloseQueue(const std::shared_ptr<Queue>& q) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.queues.find(q->threadId);
    if (it != r.queues.end() && it->second == q) r.queues.erase(it);
    r.hooks.RemoveThread(q);
  }
  std::deque<std::shared_ptr<Delivery>> pending;
  {
    std::lock_guard<std::mutex> guard(q->lock);
    q->closed = true;
    pending.swap(q->deliveries);
    q->posted.clear();
  }
  for (auto& d : pending) sys::FinishDelivery(*d, false, false);
}

// Each thread's queue sits in a thread-specific slot whose destructor closes it when the thread
// ends. Not a C++ thread_local: one with a destructor is registered at the thread's first use
// through __cxa_thread_atexit, which takes the dynamic loader's lock. A thread that first touches
// its queue while a module is being unloaded (the loader's lock held by the unloading thread,
// which waits for that very thread to end) would then never get on.
void ReleaseQueue(void* slot) {
  std::shared_ptr<Queue>* queue = static_cast<std::shared_ptr<Queue>*>(slot);
  CloseQueue(*queue);
  delete queue;
}

sys::LastingKey g_queueKey(&ReleaseQueue);

// A module's threads get here only once its start found every key made (ThreadKeysReady); a
// program that gives a thread a queue without asking first, when the process has no key left,
// ends here.
pthread_key_t QueueKey() {
  if (!g_queueKey.Ready()) std::abort();
  return g_queueKey.get();
}

const std::shared_ptr<Queue>& OwnQueuePointer() {
  auto* slot = static_cast<std::shared_ptr<Queue>*>(pthread_getspecific(QueueKey()));
  if (slot == nullptr) {
    auto q = std::make_shared<Queue>(GetCurrentThreadId());
    {
      Registry& r = Reg();
      std::unique_lock<std::mutex> guard(r.lock);
      r.queuesReleased.wait(guard, [&r] { return !r.holdNewQueues; });
      r.queues[q->threadId] = q;
    }
    slot = new std::shared_ptr<Queue>(std::move(q));
    pthread_setspecific(QueueKey(), slot);
  }
  return *slot;
}

Queue& OwnQueue() { return *OwnQueuePointer(); }

bool Matches(uint32_t message, uint32_t filterMin, uint32_t filterMax) {
  if (filterMin == 0 && filterMax == 0) return true;
  if (message == kWmQuit) return true;  // a quit request passes every filter
  return message >= filterMin && message <= filterMax;
}

WindowHandle WindowOfProcess(uint32_t pid) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle carries the pid, never an address
  return reinterpret_cast<WindowHandle>((static_cast<uintptr_t>(pid) << 4) | 0x8);
}

}  // namespace

namespace sys {

bool QueueKeyReady() { return g_queueKey.Ready(); }

std::vector<KeyTarget> HookChain() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hooks.NewestFirst();
}

bool HookInstalled(HookHandle hook) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hooks.Contains(hook);
}

bool RunHookProc(HookProc proc, uintptr_t wParam, intptr_t lParam) {
  ChainStep step;
  ChainStep* outer = t_step;
  t_step = &step;
  try {
    proc(kHcAction, wParam, lParam);
  } catch (...) {
    // A hook procedure must not throw; the event then counts as not passed on.
  }
  t_step = outer;
  return step.passedOn;
}

bool HandOver(const KeyTarget& target, const std::shared_ptr<KeyDelivery>& d) {
  std::lock_guard<std::mutex> guard(target.thread->lock);
  if (target.thread->closed) return false;
  target.thread->deliveries.push_back(d);
  target.thread->cv.notify_all();
  return true;
}

}  // namespace sys

HookHandle SetWindowsHookEx(int idHook, HookProc proc, ModuleHandle module, uint32_t threadId) {
  if (!sys::HookRequestValid(idHook, proc, threadId)) return nullptr;
  Queue& own = OwnQueue();
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.installFails) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  return r.hooks.Add(proc, own.threadId, OwnQueuePointer());
}

bool UnhookWindowsHookEx(HookHandle hook) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.hooks.Remove(hook)) {
    SetLastError(kErrorInvalidHookHandle);
    return false;
  }
  return true;
}

intptr_t CallNextHookEx(HookHandle hook, int code, uintptr_t wParam, intptr_t lParam) {
  if (ChainStep* step = t_step) step->passedOn = true;  // the chain goes on once it returns
  return 0;
}

bool PeekMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax,
                 uint32_t removeFlags) {
  Queue& q = OwnQueue();
  if (window != nullptr) {
    SetLastError(kErrorInvalidWindowHandle);
    return false;
  }
  std::unique_lock<std::mutex> held(q.lock);
  RunDeliveries(q, held);
  for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
    if (!Matches(it->message, filterMin, filterMax)) continue;
    if (message) *message = *it;
    if (removeFlags & kPmRemove) q.posted.erase(it);
    return true;
  }
  return false;
}

int GetMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax) {
  Queue& q = OwnQueue();
  if (message == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  if (window != nullptr) {
    SetLastError(kErrorInvalidWindowHandle);
    return -1;
  }
  std::unique_lock<std::mutex> held(q.lock);
  for (;;) {
    RunDeliveries(q, held);
    for (auto it = q.posted.begin(); it != q.posted.end(); ++it) {
      if (!Matches(it->message, filterMin, filterMax)) continue;
      *message = *it;
      q.posted.erase(it);
      return message->message == kWmQuit ? 0 : 1;
    }
    q.cv.wait(held);
  }
}

bool TranslateMessage(const Message* message) { return false; }  // no character messages here

intptr_t DispatchMessage(const Message* message) { return 0; }  // thread messages only

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  std::shared_ptr<Queue> q;
  {
    Registry& r = Reg();
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = r.queues.find(threadId);
    if (it != r.queues.end()) q = it->second;
  }
  if (!q) {
    SetLastError(kErrorInvalidThreadId);
    return false;
  }
  std::lock_guard<std::mutex> guard(q->lock);
  if (q->closed) {
    SetLastError(kErrorInvalidThreadId);
    return false;
  }
  q->posted.push_back(Message{nullptr, message, wParam, lParam, GetTickCount()});
  q->cv.notify_all();
  return true;
}

int16_t GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  return sys::SourceKeyDown(virtualKey) ? static_cast<int16_t>(-32768) : 0;
}

WindowHandle GetForegroundWindow() {
  const int64_t pid = g_foreground.load();
  if (pid == 0) return nullptr;
  return WindowOfProcess(pid < 0 ? GetCurrentProcessId() : static_cast<uint32_t>(pid));
}

uint32_t GetWindowThreadProcessId(WindowHandle window, uint32_t* processId) {
  const auto bits = reinterpret_cast<uintptr_t>(window);
  if (window == nullptr || (bits & 0xF) != 0x8) {
    if (processId) *processId = 0;
    SetLastError(kErrorInvalidWindowHandle);
    return 0;
  }
  const auto pid = static_cast<uint32_t>(bits >> 4);
  if (processId) *processId = pid;
  return pid;  // the window belongs to the process's first thread, whose id is the pid
}

namespace key_source {

void SetHookInstallFails(bool fails) {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  r.installFails = fails;
}

void HoldNewQueues(bool held) {
  Registry& r = Reg();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    r.holdNewQueues = held;
  }
  if (!held) r.queuesReleased.notify_all();
}

void SetForegroundProcess(uint32_t processId) { g_foreground.store(processId); }

size_t InstalledHookCount() {
  Registry& r = Reg();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.hooks.size();
}

}  // namespace key_source

}  // namespace platform
