// Hotkeys of the overlay (overlay_hotkeys.h).
#include "overlay/bridge/overlay_hotkeys.h"

#include <boost/make_shared.hpp>

#include "host/host_functions.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/thread.h"

std::atomic<OverlayHotkeys*> OverlayHotkeys::s_target{nullptr};

namespace {

constexpr uint32_t kToggleDebounceMs = 250;
constexpr uint32_t kPollIntervalMs = 15;
constexpr uint32_t kThreadStopBoundMs = 2000;
constexpr int kQuitPostAttempts = 50;
constexpr uint32_t kQuitPostRetryMs = 10;
constexpr uint32_t kTerminatedExitCode = 1;

bool IsKeyDownMessage(uintptr_t message) {
  return message == platform::kWmKeyDown || message == platform::kWmSysKeyDown;
}

bool IsKeyUpMessage(uintptr_t message) {
  return message == platform::kWmKeyUp || message == platform::kWmSysKeyUp;
}

bool HighBitSet(int16_t state) { return (static_cast<uint16_t>(state) & 0x8000u) != 0; }

}  // namespace

OverlayHotkeys::OverlayHotkeys(OverlayToggleTarget& target, boost::function<void()> onGivenUp)
    : target_(target), onGivenUp_(std::move(onGivenUp)) {}

void OverlayHotkeys::Publish() {
  s_target.store(this);
  if (hookModule_ == nullptr) {
    hookModule_ = g_moduleHandle != nullptr
                      ? g_moduleHandle
                      : platform::ModuleFromAddress(
                            reinterpret_cast<const void*>(&OverlayHotkeys::KeyboardProc));
  }
}

void OverlayHotkeys::Withdraw() {
  OverlayHotkeys* self = this;
  s_target.compare_exchange_strong(self, nullptr);
}

void OverlayHotkeys::StartThread(const std::shared_ptr<platform::Event>& stop) {
  if (hookThread_) return;
  hookThread_ = boost::make_shared<boost::thread>(
      platform::StartThread([this, stop] { HookThreadMain(stop); }));
  threadStarted_.store(true);
}

void OverlayHotkeys::StopThread() {
  if (!hookThread_) return;
  for (int attempt = 0; attempt < kQuitPostAttempts; ++attempt) {
    const uint32_t threadId = hookThreadId_.load();
    if (threadId != 0 && platform::PostThreadMessage(threadId, platform::kWmQuit, 0, 0)) break;
    // Held by the loader until the unload is over, it can take no message: the join below
    // gives it up.
    if (platform::HeldUntilTheUnloadEnds(*hookThread_)) break;
    platform::Sleep(kQuitPostRetryMs);
  }
  if (!platform::JoinFor(*hookThread_, kThreadStopBoundMs)) {
    platform::AbandonThread(*hookThread_, kTerminatedExitCode);  // it never calls the library
    if (onGivenUp_) onGivenUp_();
    platform::HookHandle hook = keyboardHook_.exchange(nullptr);
    if (hook != nullptr) platform::UnhookWindowsHookEx(hook);
  }
  hookThread_.reset();
  threadStarted_.store(false);
  hookThreadId_.store(0);
}

void OverlayHotkeys::ResetLatches() {
  f2Down_.store(0);
  escDown_.store(0);
  lastToggleTick_.store(0);
}

OverlayHotkeys::Status OverlayHotkeys::GetStatus() const {
  Status status;
  status.threadStarted = threadStarted_.load();
  status.threadId = hookThreadId_.load();
  status.hookInstalled = keyboardHook_.load() != nullptr;
  status.f2Down = f2Down_.load() != 0;
  status.escDown = escDown_.load() != 0;
  status.lastToggleTick = lastToggleTick_.load();
  return status;
}

const OverlayHotkeys* OverlayHotkeys::Published() { return s_target.load(); }

void OverlayHotkeys::HookThreadMain(const std::shared_ptr<platform::Event>& stop) {
  try {
    if (!stop) return;
    hookThreadId_.store(platform::GetCurrentThreadId());
    // Creates this thread's queue so that StopThread can post the quit message.
    platform::Message message{};
    platform::PeekMessage(&message, nullptr, platform::kWmUser, platform::kWmUser,
                          platform::kPmNoRemove);
    // The stop signals the stop event before it posts the quit message, and posts only for a
    // while. A thread that got here late (a loaded machine) may have missed every post; it sees
    // the stop instead. One that gets past this had its queue in time for the posts.
    if (platform::WaitForSingleObject(*stop, 0) == 0) return;

    platform::HookHandle hook = platform::SetWindowsHookEx(
        platform::kWhKeyboardLL, &OverlayHotkeys::KeyboardProc, hookModule_, 0);
    if (hook == nullptr) {
      PollKeys(stop);
      return;
    }
    keyboardHook_.store(hook);

    while (platform::GetMessage(&message, nullptr, 0, 0) > 0) {
      platform::TranslateMessage(&message);
      platform::DispatchMessage(&message);
    }

    // StopThread removes the hook itself only after it gave up on this thread; whoever takes
    // the handle out first unhooks it.
    platform::HookHandle installed = keyboardHook_.exchange(nullptr);
    if (installed != nullptr) platform::UnhookWindowsHookEx(installed);
  } catch (...) {
    // Nothing may leave a thread; without a hook the keys simply stop acting.
  }
}

intptr_t OverlayHotkeys::KeyboardProc(int code, uintptr_t wParam, intptr_t lParam) {
  OverlayHotkeys* target = s_target.load();
  if (code == platform::kHcAction && lParam != 0 && target != nullptr) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a keyboard hook's lParam is the event's address
    const auto* event = reinterpret_cast<const platform::KeyboardHookEvent*>(lParam);
    if ((event->flags & platform::kLlkhfInjected) == 0) {
      std::atomic<int32_t>* latch = nullptr;
      void (OverlayHotkeys::*onDown)() = nullptr;
      if (event->vkCode == static_cast<uint32_t>(platform::kVkF2)) {
        latch = &target->f2Down_;
        onDown = &OverlayHotkeys::OnF2;
      } else if (event->vkCode == static_cast<uint32_t>(platform::kVkEscape)) {
        latch = &target->escDown_;
        onDown = &OverlayHotkeys::OnEsc;
      }
      if (latch != nullptr) {
        if (IsKeyDownMessage(wParam)) {
          // Auto-repeat sends further downs while the key is held; only the first one acts.
          if (latch->exchange(1) == 0) (target->*onDown)();
        } else if (IsKeyUpMessage(wParam)) {
          latch->store(0);
        }
      }
    }
  }
  return platform::CallNextHookEx(nullptr, code, wParam, lParam);
}

void OverlayHotkeys::PollKeys(const std::shared_ptr<platform::Event>& stop) {
  bool previousF2 = false;
  bool previousEsc = false;
  for (;;) {
    const uint32_t waited = platform::WaitForSingleObject(*stop, kPollIntervalMs);
    // A failed wait would turn this loop into a spin that nothing can end.
    if (waited != platform::kWaitTimeout) return;
    const bool f2 = HighBitSet(platform::GetAsyncKeyState(platform::kVkF2));
    if (f2 && !previousF2) OnF2();
    const bool esc = HighBitSet(platform::GetAsyncKeyState(platform::kVkEscape));
    if (esc && !previousEsc) OnEsc();
    previousF2 = f2;
    previousEsc = esc;
  }
}

bool OverlayHotkeys::IsOwnWindowForeground() {
  platform::WindowHandle window = platform::GetForegroundWindow();
  if (window == nullptr) return false;
  uint32_t processId = 0;
  platform::GetWindowThreadProcessId(window, &processId);
  return processId == platform::GetCurrentProcessId();
}

void OverlayHotkeys::OnF2() {
  if (target_.PageReady() && IsOwnWindowForeground()) ToggleView("hotkey_f2");
}

void OverlayHotkeys::OnEsc() {
  if (target_.PageReady() && IsOwnWindowForeground() && target_.WantOpen()) {
    target_.RequestVisible(false, "hotkey_esc");
  }
}

void OverlayHotkeys::ToggleView(const char* name) {
  const uint32_t now = platform::GetTickCount();
  uint32_t last = lastToggleTick_.load();
  if (last != 0 && now - last < kToggleDebounceMs) return;
  // Hook and polling never run together, but a stop may clear the tick meanwhile; losing the
  // exchange then only means this press counts as a repeat.
  if (!lastToggleTick_.compare_exchange_strong(last, now)) return;
  target_.RequestVisible(!target_.WantOpen(), name);
}
