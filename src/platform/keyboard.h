// Low-level keyboard hook, thread message queues, key state and the foreground window, shaped
// like their Windows namesakes (WH_KEYBOARD_LL, GetMessageW, GetAsyncKeyState, ...).
//
// On POSIX there is no system keyboard to watch, so the process has one in-process key source:
// tests and the host simulator send key events through key_source, and every installed hook sees
// them on its own thread, inside that thread's GetMessage, exactly as a low-level hook would.
// Hooks only observe: CallNextHookEx passes the event on, and a key that every hook passed on
// counts as delivered to the game.
//
// On Windows these are the system's hooks and message queues, and the system's keys reach the
// hooks as usual; the key source below works there too, beside them, so that the same tests run
// on both. Its events reach the hook procedures on their threads inside GetMessage or
// PeekMessage, like the system's, but not the system's hooks of other programs.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/module.h"

namespace platform {

using HookHandle = void*;
using WindowHandle = void*;

constexpr int kWhKeyboardLL = 13;  // WH_KEYBOARD_LL
constexpr int kHcAction = 0;       // HC_ACTION
constexpr uint32_t kWmQuit = 0x0012;
constexpr uint32_t kWmUser = 0x0400;
constexpr uint32_t kWmKeyDown = 0x0100;
constexpr uint32_t kWmKeyUp = 0x0101;
constexpr uint32_t kWmSysKeyDown = 0x0104;
constexpr uint32_t kWmSysKeyUp = 0x0105;
constexpr uint32_t kPmNoRemove = 0x0000;
constexpr uint32_t kPmRemove = 0x0001;
constexpr uint32_t kLlkhfInjected = 0x10;  // LLKHF_INJECTED
constexpr int kVkEscape = 0x1B;
constexpr int kVkF2 = 0x71;

// KBDLLHOOKSTRUCT; a hook's lParam points at one.
struct KeyboardHookEvent {
  uint32_t vkCode;
  uint32_t scanCode;
  uint32_t flags;
  uint32_t time;
  uintptr_t extraInfo;
};

struct Message {
  WindowHandle window;
  uint32_t message;
  uintptr_t wParam;
  intptr_t lParam;
  uint32_t time;
};

using HookProc = intptr_t (*)(int code, uintptr_t wParam, intptr_t lParam);

// Installs a hook for the calling thread; null on failure. Only kWhKeyboardLL with thread 0.
HookHandle SetWindowsHookEx(int idHook, HookProc proc, ModuleHandle module, uint32_t threadId);
bool UnhookWindowsHookEx(HookHandle hook);
intptr_t CallNextHookEx(HookHandle hook, int code, uintptr_t wParam, intptr_t lParam);

// The calling thread's message queue. The queue exists from the first call of any of these on
// the thread. GetMessage returns 0 for kWmQuit, -1 on error, else a positive value; while it
// waits it runs the thread's hook procedures for incoming key events.
bool PeekMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax,
                 uint32_t removeFlags);
int GetMessage(Message* message, WindowHandle window, uint32_t filterMin, uint32_t filterMax);
bool TranslateMessage(const Message* message);
intptr_t DispatchMessage(const Message* message);
// False when the thread has no message queue.
bool PostThreadMessage(uint32_t threadId, uint32_t message, uintptr_t wParam, intptr_t lParam);

// High bit set while the key is down.
int16_t GetAsyncKeyState(int virtualKey);
// Null when no window is in front.
WindowHandle GetForegroundWindow();
// Thread id of the window's owner; the owner's process id into *processId when given.
uint32_t GetWindowThreadProcessId(WindowHandle window, uint32_t* processId);

// Driver side of the key source (tests, the host simulator). Process-wide. The POSIX backend has
// one control more (posix/sys/keyboard_sys.h).
namespace key_source {
// Sends one key event to every installed hook, each on its own thread, and returns after all
// of them have handled it (at most about a second each). The async key state follows the event.
// True when every hook passed the event on (it reached the game). The event's flags carry
// kLlkhfInjected when injected, 0x80 (LLKHF_UP) for a key going up and 0x20 (LLKHF_ALTDOWN) for
// a system key; wParam is kWmSysKeyDown/kWmSysKeyUp for system keys, else kWmKeyDown/kWmKeyUp.
// A hook that does not pass the event on ends the chain; one that does not answer within the
// bound is skipped and makes the result false. Hooks of threads that have ended are gone.
bool SendKey(uint32_t virtualKey, bool down, bool systemKey = false, bool injected = false);
// Makes SetWindowsHookEx fail from now on (true) or work again (false).
void SetHookInstallFails(bool fails);
// The process whose window is in front from now on; 0 for none. At start the current process is
// in front on POSIX; on Windows the system's foreground window counts until the first call.
void SetForegroundProcess(uint32_t processId);
size_t InstalledHookCount();
// Key events that reached the game since the process started.
uint64_t KeysDeliveredToGame();
}  // namespace key_source

}  // namespace platform
