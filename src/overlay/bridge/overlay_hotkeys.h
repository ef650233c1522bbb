// OverlayHotkeys: F2 toggles the helper page, ESC closes it, while the game's window has the
// focus. The keys are watched by a low-level keyboard hook on a keyboard thread of this part's
// own, or polled every 15 ms there when the hook cannot be installed; they are only observed,
// every key is passed on to the game.
//
// State, all its own: the keyboard thread and its id, the installed hook, the module that holds
// the hook procedure, the F2 and ESC latches (set while the key is held, so that auto-repeat acts
// once) and the tick of the last accepted F2 toggle (250 ms debounce). One part per process
// receives keys: the one last published (Publish), read by the hook procedure with a plain load.
// The latches, the tick, the thread id and the hook handle are atomics; the thread object is
// touched only by the threads that start and stop the bridge.
//
// Threads: Publish, Withdraw, StartThread, StopThread and ResetLatches come from the bridge's
// start or stopping thread; the hook procedure, the polling and the toggle run on the keyboard
// thread; Status on any. This part never calls the overlay library: a key only asks its target,
// through the narrow OverlayToggleTarget below, to open or close the view, which records the wish
// and wakes the bridge's worker.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/keyboard.h"
#include "platform/module.h"
#include "platform/sync.h"

// What a key may ask of the view. Called on the keyboard thread.
class OverlayToggleTarget {
 public:
  virtual ~OverlayToggleTarget() = default;
  virtual bool PageReady() const = 0;  // nothing acts before the page said "ready"
  virtual bool WantOpen() const = 0;   // the view is wanted open
  // Records the wish (trigger "hotkey_f2" or "hotkey_esc") and wakes the worker.
  virtual void RequestVisible(bool open, const char* trigger) = 0;
};

class OverlayHotkeys {
 public:
  // `target` receives the toggles; `onGivenUp` runs when StopThread gives up on the keyboard
  // thread, before the hook is taken out (the owner keeps what that thread may still use).
  OverlayHotkeys(OverlayToggleTarget& target, boost::function<void()> onGivenUp);
  OverlayHotkeys(const OverlayHotkeys&) = delete;
  OverlayHotkeys& operator=(const OverlayHotkeys&) = delete;

  // This part receives the process's hotkeys from now on (and the hook's module is found, once);
  // Withdraw ends that if it still does.
  void Publish();
  void Withdraw();
  // Starts the keyboard thread unless it runs; it ends on its quit message or on `stop`. Throws
  // as boost::thread does when no thread can be made.
  void StartThread(const std::shared_ptr<platform::Event>& stop);
  // Ends the keyboard thread (the stop event is already signalled): posts its quit message (up to
  // 50 times 10 ms apart), waits 2 s, and otherwise gives it up and takes the hook out itself.
  void StopThread();
  // After a stop no key counts as held and the next F2 is accepted at once.
  void ResetLatches();

  // Read-only, for status and tests; values need not be mutually consistent.
  struct Status {
    bool threadStarted = false;
    uint32_t threadId = 0;       // 0 until the keyboard thread runs
    bool hookInstalled = false;
    bool f2Down = false;
    bool escDown = false;
    uint32_t lastToggleTick = 0;
  };
  Status GetStatus() const;
  // The part that receives the process's hotkeys now; null when none. Read-only, any thread.
  static const OverlayHotkeys* Published();

 private:
  void HookThreadMain(const std::shared_ptr<platform::Event>& stop);
  void PollKeys(const std::shared_ptr<platform::Event>& stop);
  void OnF2();
  void OnEsc();
  void ToggleView(const char* name);
  static intptr_t KeyboardProc(int code, uintptr_t wParam, intptr_t lParam);
  static bool IsOwnWindowForeground();

  OverlayToggleTarget& target_;
  const boost::function<void()> onGivenUp_;
  std::atomic<uint32_t> lastToggleTick_{0};
  std::atomic<int32_t> f2Down_{0};
  std::atomic<int32_t> escDown_{0};
  std::atomic<platform::HookHandle> keyboardHook_{nullptr};
  std::atomic<uint32_t> hookThreadId_{0};
  // Found by Publish, not on the keyboard thread: a thread that asks the loader while the
  // host unloads the plug-in waits for the loader's lock, which the unloading thread holds while
  // it waits for the keyboard thread to end.
  platform::ModuleHandle hookModule_ = nullptr;
  boost::shared_ptr<boost::thread> hookThread_;
  // Whether hookThread_ is set, for status reads on other threads.
  std::atomic<bool> threadStarted_{false};

  // The part that receives hotkeys; null when none.
  static std::atomic<OverlayHotkeys*> s_target;
};
