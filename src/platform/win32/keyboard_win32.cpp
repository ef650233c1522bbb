// The low-level keyboard hook and the thread message queues of the system, with the key source
// of platform/keyboard.h beside them.
//
// Each thread that installs hooks gets one system hook (WH_KEYBOARD_LL) whose procedure calls
// that thread's hook procedures, newest first, as a chain: a procedure that does not pass an
// event on ends it, and the system's next hook only sees what every procedure passed on. Key
// events of the key source take a second path to the same procedures: they wait in the hook
// thread's own list and a private thread message wakes its GetMessage or PeekMessage, which run
// them there, on the hook's thread, just as the system runs a real event.
#include <algorithm>
#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/common/key_delivery.h"
#include "platform/common/static_state.h"
#include "platform/keyboard.h"
#include "platform/last_error.h"
#include "platform/win32/thread_win32.h"
#include "platform/win32/win32_util.h"

namespace platform {

// The hooks of one thread, and the key source's events waiting for them.
struct sys::HookThread {
  explicit HookThread(DWORD id) : threadId(id), thread(::OpenThread(SYNCHRONIZE, FALSE, id)) {}
  const DWORD threadId;
  win32::ScopedHandle thread;  // signalled once the thread has gone
  HHOOK system = nullptr;      // guarded by the registry lock
  std::mutex lock;             // guards the two below
  std::deque<std::shared_ptr<KeyDelivery>> deliveries;
  bool closed = false;
};

static_assert(sizeof(KeyboardHookEvent) == sizeof(KBDLLHOOKSTRUCT), "KBDLLHOOKSTRUCT layout");
static_assert(offsetof(KeyboardHookEvent, flags) == offsetof(KBDLLHOOKSTRUCT, flags),
              "KBDLLHOOKSTRUCT layout");
static_assert(offsetof(KeyboardHookEvent, extraInfo) == offsetof(KBDLLHOOKSTRUCT, dwExtraInfo),
              "KBDLLHOOKSTRUCT layout");

namespace {

constexpr DWORD kErrorAccessDenied = 5;          // ERROR_ACCESS_DENIED
constexpr DWORD kErrorInvalidParameter = 87;     // ERROR_INVALID_PARAMETER
constexpr DWORD kErrorInvalidHookHandle = 1404;  // ERROR_INVALID_HOOK_HANDLE
// Wakes a hook thread for key events of the key source; never handed to the caller.
constexpr UINT kWakeMessage = WM_APP + 0x3A1;
// Windows that stand for the key source's foreground process: the upper half of a real window
// handle is always a sign extension, so these never name one.
constexpr uintptr_t kForegroundTag = static_cast<uintptr_t>(0x51454C00u) << 32;

using Delivery = sys::KeyDelivery;
using ThreadHooks = sys::HookThread;

struct Registry {
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;
  // Once the module's last code has run (static_state.h): a system hook still in place would call
  // into a module that is gone.
  ~Registry() {
    for (const auto& entry : threads) {
      if (entry.second->system != nullptr) ::UnhookWindowsHookEx(entry.second->system);
    }
  }
  sys::StaticLock lock;
  sys::HookList hooks;
  std::unordered_map<DWORD, std::shared_ptr<ThreadHooks>> threads;
  bool installFails = false;
};

// Outlives every thread's hooks and the module's static objects.
std::atomic<Registry*> g_registry{nullptr};
Registry& Reg() { return sys::LastingInstance(g_registry); }

std::atomic<int64_t> g_foreground{-1};  // -1: the system's foreground window

// The chain step running on this thread: CallNextHookEx marks it passed on.
struct ChainStep {
  bool passedOn = false;
};
win32::ThreadSlot g_step;  // the ChainStep* of the thread

// Calls one hook procedure as a step of the chain; true when it passed the event on.
bool CallStep(HookProc proc, uintptr_t wParam, intptr_t lParam, intptr_t* result) {
  ChainStep step;
  void* outer = g_step.Get();
  g_step.Set(&step);
  intptr_t r = 0;
  try {
    r = proc(kHcAction, wParam, lParam);
  } catch (...) {
    // A hook procedure must not throw; the event then counts as not passed on.
  }
  g_step.Set(outer);
  if (result != nullptr) *result = r;
  return step.passedOn;
}

// Removes a thread's hooks; the caller holds the registry lock. Deliveries still waiting for
// the thread end unrun.
void CloseThreadLocked(Registry& r, const std::shared_ptr<ThreadHooks>& t) {
  auto it = r.threads.find(t->threadId);
  if (it != r.threads.end() && it->second == t) r.threads.erase(it);
  r.hooks.RemoveThread(t);
  if (t->system != nullptr) {
    ::UnhookWindowsHookEx(t->system);
    t->system = nullptr;
  }
  std::deque<std::shared_ptr<Delivery>> pending;
  {
    std::lock_guard<std::mutex> guard(t->lock);
    t->closed = true;
    pending.swap(t->deliveries);
  }
  for (auto& d : pending) sys::FinishDelivery(*d, false, false);
}

bool ThreadGone(const ThreadHooks& t);

// Hooks of threads that have ended are gone, as the system's own are: the thread's handle tells.
void PruneLocked(Registry& r) {
  std::vector<std::shared_ptr<ThreadHooks>> gone;
  for (const auto& entry : r.threads) {
    if (ThreadGone(*entry.second)) gone.push_back(entry.second);
  }
  for (const auto& t : gone) CloseThreadLocked(r, t);
}

bool ThreadGone(const ThreadHooks& t) {
  const HANDLE thread = t.thread.get();
  return thread != nullptr && ::WaitForSingleObject(thread, 0) == WAIT_OBJECT_0;
}

// This thread's entry, made on first use; the caller holds the registry lock. (No thread_local
// object with a destructor: with some toolchains those run after the thread's storage is gone.)
std::shared_ptr<ThreadHooks> OwnHooksLocked(Registry& r) {
  const DWORD self = ::GetCurrentThreadId();
  std::shared_ptr<ThreadHooks>& entry = r.threads[self];
  if (entry && ThreadGone(*entry)) {
    const std::shared_ptr<ThreadHooks> old = entry;  // an ended thread that had this id
    CloseThreadLocked(r, old);
  }
  std::shared_ptr<ThreadHooks>& current = r.threads[self];
  if (!current) current = std::make_shared<ThreadHooks>(self);
  return current;
}

std::shared_ptr<ThreadHooks> FindOwnHooks() {
  Registry& r = Reg();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  const auto it = r.threads.find(::GetCurrentThreadId());
  return it != r.threads.end() ? it->second : nullptr;
}

// Runs the key source's events waiting for this thread's hooks.
void RunDeliveries() {
  const std::shared_ptr<ThreadHooks> own = FindOwnHooks();
  if (!own) return;
  for (;;) {
    std::shared_ptr<Delivery> d;
    {
      std::lock_guard<std::mutex> guard(own->lock);
      if (own->deliveries.empty()) return;
      d = std::move(own->deliveries.front());
      own->deliveries.pop_front();
    }
    sys::RunDelivery(*d);
  }
}

// The system's hook procedure of every thread with hooks: the thread's own chain first.
LRESULT CALLBACK SystemHookProc(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HC_ACTION && lParam != 0) {
    std::vector<HookProc> chain;
    {
      Registry& r = Reg();
      std::lock_guard<sys::StaticLock> guard(r.lock);
      chain = r.hooks.ProcsOf(::GetCurrentThreadId());
    }
    for (const HookProc proc : chain) {
      intptr_t result = 0;
      if (!CallStep(proc, static_cast<uintptr_t>(wParam), static_cast<intptr_t>(lParam), &result)) {
        return static_cast<LRESULT>(result);  // swallowed: the rest of the chain never sees it
      }
    }
  }
  return ::CallNextHookEx(nullptr, code, wParam, lParam);
}

bool IsWake(const MSG& m) { return m.hwnd == nullptr && m.message == kWakeMessage; }

void ToMessage(const MSG& from, Message* to) {
  to->window = from.hwnd;
  to->message = from.message;
  to->wParam = static_cast<uintptr_t>(from.wParam);
  to->lParam = static_cast<intptr_t>(from.lParam);
  to->time = static_cast<uint32_t>(from.time);
}

MSG FromMessage(const Message& from) {
  MSG to{};
  to.hwnd = static_cast<HWND>(from.window);
  to.message = from.message;
  to.wParam = static_cast<WPARAM>(from.wParam);
  to.lParam = static_cast<LPARAM>(from.lParam);
  to.time = static_cast<DWORD>(from.time);
  return to;
}

}  // namespace

namespace sys {

std::vector<KeyTarget> HookChain() {
  Registry& r = Reg();
  std::lock_guard<StaticLock> guard(r.lock);
  PruneLocked(r);
  return r.hooks.NewestFirst();
}

bool HookInstalled(HookHandle hook) {
  Registry& r = Reg();
  std::lock_guard<StaticLock> guard(r.lock);
  return r.hooks.Contains(hook);
}

bool RunHookProc(HookProc proc, uintptr_t wParam, intptr_t lParam) {
  return CallStep(proc, wParam, lParam, nullptr);
}

bool HandOver(const KeyTarget& target, const std::shared_ptr<KeyDelivery>& d) {
  {
    std::lock_guard<std::mutex> guard(target.thread->lock);
    if (target.thread->closed) return false;
    target.thread->deliveries.push_back(d);
  }
  if (!::PostThreadMessageW(target.threadId, kWakeMessage, 0, 0)) {
    // The thread has no queue any more; it is ending.
    std::lock_guard<std::mutex> guard(target.thread->lock);
    auto& list = target.thread->deliveries;
    list.erase(std::remove(list.begin(), list.end(), d), list.end());
    return false;
  }
  return true;
}

}  // namespace sys

HookHandle SetWindowsHookEx(int idHook, HookProc proc, ModuleHandle module, uint32_t threadId) {
  if (!sys::HookRequestValid(idHook, proc, threadId)) return nullptr;
  // Installing a hook asks the loader for the hook's module.
  win32::LoaderCall inLoader;
  Registry& r = Reg();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  PruneLocked(r);
  if (r.installFails) {
    SetLastError(kErrorAccessDenied);
    return nullptr;
  }
  // The thread's message queue, where the key source's wake-ups arrive, exists from here on.
  MSG m;
  ::PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  const std::shared_ptr<ThreadHooks> own = OwnHooksLocked(r);
  if (own->system == nullptr) {
    HMODULE owner = static_cast<HMODULE>(module);
    if (owner == nullptr &&
        !::GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&SystemHookProc), &owner)) {
      return nullptr;
    }
    own->system = ::SetWindowsHookExW(WH_KEYBOARD_LL, &SystemHookProc, owner, 0);
    if (own->system == nullptr) return nullptr;  // with the system's last error
  }
  return r.hooks.Add(proc, own->threadId, own);
}

bool UnhookWindowsHookEx(HookHandle hook) {
  Registry& r = Reg();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  const std::shared_ptr<ThreadHooks> owner = r.hooks.Remove(hook);
  if (!owner) {
    SetLastError(kErrorInvalidHookHandle);
    return false;
  }
  // The thread's entry, its system hook and its handle go with its last hook (any thread may
  // remove it, also after its own thread was terminated); a later hook of the thread makes a new
  // one. Kept, it would hold the thread's handle until the thread ends, and a module unloaded
  // before that would leave the handle behind.
  if (!r.hooks.AnyOf(owner)) CloseThreadLocked(r, owner);
  return true;
}

intptr_t CallNextHookEx(HookHandle hook, int code, uintptr_t wParam, intptr_t lParam) {
  if (auto* step = static_cast<ChainStep*>(g_step.Get())) {
    step->passedOn = true;  // the chain goes on once this procedure returns
    return 0;
  }
  return static_cast<intptr_t>(
      ::CallNextHookEx(nullptr, code, static_cast<WPARAM>(wParam), static_cast<LPARAM>(lParam)));
}

bool PeekMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax,
                 uint32_t removeFlags) {
  win32::NoteThreadForExit();
  MSG m;
  // The key source's wake-ups are taken out first (this also makes the thread's queue), then
  // the events they announced run.
  while (::PeekMessageW(&m, nullptr, kWakeMessage, kWakeMessage, PM_REMOVE)) {
  }
  RunDeliveries();
  for (;;) {
    if (!::PeekMessageW(&m, static_cast<HWND>(window), filterMin, filterMax, removeFlags)) {
      return false;
    }
    if (!IsWake(m)) break;
    if ((removeFlags & PM_REMOVE) == 0)
      ::PeekMessageW(&m, nullptr, kWakeMessage, kWakeMessage, PM_REMOVE);
    RunDeliveries();
  }
  if (message != nullptr) ToMessage(m, message);
  return true;
}

int GetMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax) {
  if (message == nullptr) {
    SetLastError(kErrorInvalidParameter);
    return -1;
  }
  win32::NoteThreadForExit();
  for (;;) {
    RunDeliveries();
    MSG m;
    const BOOL r = ::GetMessageW(&m, static_cast<HWND>(window), filterMin, filterMax);
    if (r == -1) return -1;
    if (IsWake(m)) continue;
    ToMessage(m, message);
    return r == 0 ? 0 : 1;
  }
}

bool TranslateMessage(const Message* message) {
  if (message == nullptr) return false;
  const MSG m = FromMessage(*message);
  return ::TranslateMessage(&m) != FALSE;
}

intptr_t DispatchMessage(const Message* message) {
  if (message == nullptr) return 0;
  const MSG m = FromMessage(*message);
  return static_cast<intptr_t>(::DispatchMessageW(&m));
}

bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam) {
  return ::PostThreadMessageW(threadId, message, static_cast<WPARAM>(wParam),
                              static_cast<LPARAM>(lParam)) != FALSE;
}

int16_t GetAsyncKeyState(int virtualKey) {
  if (virtualKey < 0 || virtualKey > 255) return 0;
  int16_t state = ::GetAsyncKeyState(virtualKey);
  if (sys::SourceKeyDown(virtualKey)) state = static_cast<int16_t>(state | 0x8000);
  return state;
}

WindowHandle GetForegroundWindow() {
  const int64_t pid = g_foreground.load();
  if (pid < 0) return ::GetForegroundWindow();
  if (pid == 0) return nullptr;
  // NOLINTNEXTLINE(performance-no-int-to-ptr): the handle carries the pid, never an address
  return reinterpret_cast<WindowHandle>(kForegroundTag | static_cast<uintptr_t>(pid));
}

uint32_t GetWindowThreadProcessId(WindowHandle window, uint32_t* processId) {
  const auto bits = reinterpret_cast<uintptr_t>(window);
  if ((bits & ~static_cast<uintptr_t>(0xFFFFFFFFu)) == kForegroundTag) {
    const auto pid = static_cast<uint32_t>(bits & 0xFFFFFFFFu);
    if (processId) *processId = pid;
    return pid;  // stands for the process's first thread
  }
  DWORD pid = 0;
  const DWORD thread = ::GetWindowThreadProcessId(static_cast<HWND>(window), &pid);
  if (processId) *processId = static_cast<uint32_t>(pid);
  return static_cast<uint32_t>(thread);
}

namespace key_source {

void SetHookInstallFails(bool fails) {
  Registry& r = Reg();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  r.installFails = fails;
}

void SetForegroundProcess(uint32_t processId) { g_foreground.store(processId); }

size_t InstalledHookCount() {
  Registry& r = Reg();
  std::lock_guard<sys::StaticLock> guard(r.lock);
  PruneLocked(r);
  return r.hooks.size();
}

}  // namespace key_source

}  // namespace platform
