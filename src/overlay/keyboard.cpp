// Hotkeys of the overlay bridge: F2 toggles the helper page, ESC closes it, the overlay button
// opens it. Keys are only observed; every key event is passed on so the game still receives it.
//
// Threads: HookThreadMain, KeyboardProc, PollKeys, OnF2, OnEsc and ToggleView run on the
// keyboard thread; OnButtonEvent and ButtonEventThunk on the library's callback thread;
// IsOwnWindowForeground on any. None of them calls the overlay library: they only flip atomic
// wishes through RequestVisible, and the worker does the showing.
#include <cstdint>
#include <memory>

#include "overlay/qel_overlay_bridge.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/module.h"
#include "platform/sync.h"

std::atomic<QelOverlayBridge*> g_hookTarget{nullptr};

namespace {

constexpr uint32_t kToggleDebounceMs = 250;
constexpr uint32_t kPollIntervalMs = 15;
constexpr int32_t kButtonClicked = 5;

bool IsKeyDownMessage(uintptr_t message) {
  return message == platform::kWmKeyDown || message == platform::kWmSysKeyDown;
}

bool IsKeyUpMessage(uintptr_t message) {
  return message == platform::kWmKeyUp || message == platform::kWmSysKeyUp;
}

bool HighBitSet(int16_t state) { return (static_cast<uint16_t>(state) & 0x8000u) != 0; }

}  // namespace

void QelOverlayBridge::HookThreadMain(const std::shared_ptr<platform::Event>& stop) {
  try {
    if (!stop) return;
    hookThreadId.store(platform::GetCurrentThreadId());
    // Creates this thread's queue so that StopThreads can post the quit message.
    platform::Message message{};
    platform::PeekMessage(&message, nullptr, platform::kWmUser, platform::kWmUser,
                          platform::kPmNoRemove);
    // StopThreads signals the stop event before it posts the quit message, and posts only for a
    // while. A thread that got here late (a loaded machine) may have missed every post; it sees
    // the stop instead. One that gets past this had its queue in time for the posts.
    if (platform::WaitForSingleObject(*stop, 0) == 0) return;

    platform::HookHandle hook = platform::SetWindowsHookEx(
        platform::kWhKeyboardLL, &QelOverlayBridge::KeyboardProc, hookModule, 0);
    if (hook == nullptr) {
      PollKeys(stop);
      return;
    }
    keyboardHook.store(hook);

    while (platform::GetMessage(&message, nullptr, 0, 0) > 0) {
      platform::TranslateMessage(&message);
      platform::DispatchMessage(&message);
    }

    // StopThreads removes the hook itself only after it gave up on this thread; whoever takes
    // the handle out first unhooks it.
    platform::HookHandle installed = keyboardHook.exchange(nullptr);
    if (installed != nullptr) platform::UnhookWindowsHookEx(installed);
  } catch (...) {
    // Nothing may leave a thread; without a hook the keys simply stop acting.
  }
}

intptr_t QelOverlayBridge::KeyboardProc(int code, uintptr_t wParam, intptr_t lParam) {
  QelOverlayBridge* target = g_hookTarget.load();
  if (code == platform::kHcAction && lParam != 0 && target != nullptr) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a keyboard hook's lParam is the event's address
    const auto* event = reinterpret_cast<const platform::KeyboardHookEvent*>(lParam);
    if ((event->flags & platform::kLlkhfInjected) == 0) {
      std::atomic<int32_t>* latch = nullptr;
      void (QelOverlayBridge::*onDown)() = nullptr;
      if (event->vkCode == static_cast<uint32_t>(platform::kVkF2)) {
        latch = &target->f2Down;
        onDown = &QelOverlayBridge::OnF2;
      } else if (event->vkCode == static_cast<uint32_t>(platform::kVkEscape)) {
        latch = &target->escDown;
        onDown = &QelOverlayBridge::OnEsc;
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

void QelOverlayBridge::PollKeys(const std::shared_ptr<platform::Event>& stop) {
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

bool QelOverlayBridge::IsOwnWindowForeground() {
  platform::WindowHandle window = platform::GetForegroundWindow();
  if (window == nullptr) return false;
  uint32_t processId = 0;
  platform::GetWindowThreadProcessId(window, &processId);
  return processId == platform::GetCurrentProcessId();
}

void QelOverlayBridge::OnF2() {
  if (pageReady.load() != 0 && IsOwnWindowForeground()) ToggleView("hotkey_f2");
}

void QelOverlayBridge::OnEsc() {
  if (pageReady.load() != 0 && IsOwnWindowForeground() && wantOpen.load() != 0) {
    RequestVisible(false, "hotkey_esc");
  }
}

void QelOverlayBridge::ToggleView(const char* name) {
  const uint32_t now = platform::GetTickCount();
  uint32_t last = lastToggleTick.load();
  if (last != 0 && now - last < kToggleDebounceMs) return;
  // Hook and polling never run together, but a stop may clear the tick meanwhile; losing the
  // exchange then only means this press counts as a repeat.
  if (!lastToggleTick.compare_exchange_strong(last, now)) return;
  RequestVisible(wantOpen.load() == 0, name);
}

void QelOverlayBridge::ButtonEventThunk(intptr_t ignored, int32_t event, void* context) {
  if (context == nullptr) return;
  try {
    static_cast<QelOverlayBridge*>(context)->OnButtonEvent(event);
  } catch (...) {
    // Nothing may cross back into the library.
  }
}

void QelOverlayBridge::OnButtonEvent(int32_t event) {
  // The button is hidden while the view is shown, so a click only ever opens.
  if (event == kButtonClicked && pageReady.load() != 0) RequestVisible(true, "button_click");
}
