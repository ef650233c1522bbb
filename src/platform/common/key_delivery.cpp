#include "platform/common/key_delivery.h"

#include <chrono>

#include "platform/clock.h"
#include "platform/common/tick_seam.h"

namespace platform {
namespace sys {

namespace {
constexpr uint32_t kLlkhfAltDown = 0x20;   // LLKHF_ALTDOWN
constexpr uint32_t kLlkhfUp = 0x80;        // LLKHF_UP
constexpr uint32_t kHookTimeoutMs = 1000;  // on the tick counter, so the clock seam applies
}  // namespace

KeyboardHookEvent MakeKeyEvent(uint32_t virtualKey, bool down, bool systemKey, bool injected,
                               uintptr_t* wParam) {
  KeyboardHookEvent event{};
  event.vkCode = virtualKey;
  event.scanCode = 0;
  event.flags =
      (injected ? kLlkhfInjected : 0u) | (down ? 0u : kLlkhfUp) | (systemKey ? kLlkhfAltDown : 0u);
  event.time = GetTickCount();
  event.extraInfo = 0;
  *wParam = systemKey ? (down ? kWmSysKeyDown : kWmSysKeyUp) : (down ? kWmKeyDown : kWmKeyUp);
  return event;
}

void FinishDelivery(KeyDelivery& d, bool ran, bool passedOn) {
  std::lock_guard<std::mutex> guard(d.lock);
  d.done = true;
  d.ran = ran;
  d.passedOn = passedOn;
  d.cv.notify_all();
}

bool DeliveryAbandoned(KeyDelivery& d) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.abandoned;
}

bool AwaitDelivery(KeyDelivery& d) {
  std::unique_lock<std::mutex> held(d.lock);
  const uint32_t start = GetTickCount();
  for (;;) {
    if (d.done) return true;
    const uint32_t left = TimeLeftMs(GetTickCount(), start, kHookTimeoutMs);
    if (left == 0) break;
    d.cv.wait_for(held, std::chrono::milliseconds(WaitSliceMs(left)));
  }
  d.abandoned = true;
  return false;
}

bool DeliverySwallowed(KeyDelivery& d) {
  std::lock_guard<std::mutex> guard(d.lock);
  return d.ran && !d.passedOn;
}

}  // namespace sys
}  // namespace platform
