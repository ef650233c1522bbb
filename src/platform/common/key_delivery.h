// The key source's part shared by both backends (common/key_delivery.cpp): building a key event
// and handing it to one hook on that hook's thread, with the bound on the answer. Each backend
// keeps its own registry of hooks and its own way of waking a hook's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "platform/keyboard.h"

namespace platform {
namespace sys {

// One key event on its way to one hook. The sender waits on it; the hook's thread runs it.
struct KeyDelivery {
  KeyboardHookEvent event{};
  uintptr_t wParam = 0;
  HookProc proc = nullptr;
  HookHandle hook = nullptr;

  std::mutex lock;
  std::condition_variable cv;
  bool done = false;       // ran, or will never run
  bool ran = false;        // the hook procedure was called
  bool passedOn = false;   // ... and it called CallNextHookEx
  bool abandoned = false;  // the sender gave up waiting; do not run it late
};

// The event SendKey describes (see platform/keyboard.h) and its wParam.
KeyboardHookEvent MakeKeyEvent(uint32_t virtualKey, bool down, bool systemKey, bool injected,
                               uintptr_t* wParam);

// Marks the delivery handled (or never to be) and wakes the sender.
void FinishDelivery(KeyDelivery& d, bool ran, bool passedOn);

// True when the sender gave up on it: the hook's thread must not run it any more.
bool DeliveryAbandoned(KeyDelivery& d);

// Waits for the hook's thread, at most a second on the tick counter (the clock seam applies).
// False when it did not answer in time; the delivery is then abandoned.
bool AwaitDelivery(KeyDelivery& d);

// After a delivery that finished: true when the hook ran and did not pass the event on.
bool DeliverySwallowed(KeyDelivery& d);

}  // namespace sys
}  // namespace platform
