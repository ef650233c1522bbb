#include "platform/common/key_delivery.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <utility>

#include "platform/clock.h"
#include "platform/common/tick_seam.h"
#include "platform/last_error.h"

namespace platform {
namespace sys {

namespace {

constexpr uint32_t kLlkhfAltDown = 0x20;         // LLKHF_ALTDOWN
constexpr uint32_t kLlkhfUp = 0x80;              // LLKHF_UP
constexpr uint32_t kHookTimeoutMs = 1000;        // on the tick counter, so the clock seam applies
constexpr uint32_t kErrorInvalidParameter = 87;  // ERROR_INVALID_PARAMETER

std::atomic<uint8_t> g_keyDown[256];
std::atomic<uint64_t> g_delivered{0};

// The event SendKey describes (see platform/keyboard.h) and its wParam.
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

// Waits for the hook's thread, at most a second on the tick counter (the clock seam applies).
// False when it did not answer in time; the delivery is then abandoned.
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

// After a delivery that finished: true when the hook ran and did not pass the event on.
bool DeliverySwallowed(KeyDelivery& d) {
  std::lock_guard<std::mutex> guard(d.lock);
  // A hook that never ran swallowed nothing, whatever passedOn holds.
  return d.ran && !d.passedOn;
}

}  // namespace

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

bool SourceKeyDown(int virtualKey) { return g_keyDown[virtualKey].load() != 0; }

bool HookRequestValid(int idHook, HookProc proc, uint32_t threadId) {
  if (idHook == kWhKeyboardLL && proc != nullptr && threadId == 0) return true;
  SetLastError(kErrorInvalidParameter);
  return false;
}

void RunDelivery(KeyDelivery& d) {
  if (DeliveryAbandoned(d)) return;
  if (!HookInstalled(d.hook)) {
    FinishDelivery(d, false, false);
    return;
  }
  const bool passedOn = RunHookProc(d.proc, d.wParam, reinterpret_cast<intptr_t>(&d.event));
  FinishDelivery(d, true, passedOn);
}

HookHandle HookList::Add(HookProc proc, uint32_t threadId, std::shared_ptr<HookThread> thread) {
  hooks_.push_back(
      std::unique_ptr<KeyTarget>(new KeyTarget{nullptr, proc, threadId, std::move(thread)}));
  hooks_.back()->hook = hooks_.back().get();
  return hooks_.back()->hook;
}

std::shared_ptr<HookThread> HookList::Remove(HookHandle hook) {
  const auto it =
      std::find_if(hooks_.begin(), hooks_.end(),
                   [hook](const std::unique_ptr<KeyTarget>& h) { return h->hook == hook; });
  if (it == hooks_.end()) return nullptr;
  std::shared_ptr<HookThread> thread = (*it)->thread;
  hooks_.erase(it);
  return thread;
}

void HookList::RemoveThread(const std::shared_ptr<HookThread>& thread) {
  hooks_.erase(std::remove_if(
                   hooks_.begin(), hooks_.end(),
                   [&thread](const std::unique_ptr<KeyTarget>& h) { return h->thread == thread; }),
               hooks_.end());
}

bool HookList::Contains(HookHandle hook) const {
  return std::any_of(hooks_.begin(), hooks_.end(),
                     [hook](const std::unique_ptr<KeyTarget>& h) { return h->hook == hook; });
}

bool HookList::AnyOf(const std::shared_ptr<HookThread>& thread) const {
  return std::any_of(hooks_.begin(), hooks_.end(), [&thread](const std::unique_ptr<KeyTarget>& h) {
    return h->thread == thread;
  });
}

std::vector<KeyTarget> HookList::NewestFirst() const {
  std::vector<KeyTarget> chain;
  chain.reserve(hooks_.size());
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) chain.push_back(**it);
  return chain;
}

std::vector<HookProc> HookList::ProcsOf(uint32_t threadId) const {
  std::vector<HookProc> procs;
  for (auto it = hooks_.rbegin(); it != hooks_.rend(); ++it) {
    if ((*it)->threadId == threadId) procs.push_back((*it)->proc);
  }
  return procs;
}

}  // namespace sys

namespace key_source {

bool SendKey(uint32_t virtualKey, bool down, bool systemKey, bool injected) {
  uintptr_t wParam = 0;
  const KeyboardHookEvent event = sys::MakeKeyEvent(virtualKey, down, systemKey, injected, &wParam);
  if (virtualKey < 256) sys::g_keyDown[virtualKey].store(down ? 1 : 0);

  bool delivered = true;
  const uint32_t self = GetCurrentThreadId();
  for (const sys::KeyTarget& target : sys::HookChain()) {
    auto d = std::make_shared<sys::KeyDelivery>();
    d->event = event;
    d->wParam = wParam;
    d->proc = target.proc;
    d->hook = target.hook;
    if (target.threadId == self) {
      sys::RunDelivery(*d);  // waiting on our own queue would never end
    } else {
      if (!sys::HandOver(target, d)) continue;  // its thread is ending, its hooks with it
      if (!sys::AwaitDelivery(*d)) {
        // The next hooks still see the event, as after a hook time-out, but this hook did not
        // pass it on, so it is not counted as delivered.
        delivered = false;
        continue;
      }
    }
    if (sys::DeliverySwallowed(*d)) {
      delivered = false;  // swallowed: the rest of the chain and the game never see it
      break;
    }
  }
  if (delivered) sys::g_delivered.fetch_add(1);
  return delivered;
}

uint64_t KeysDeliveredToGame() { return sys::g_delivered.load(); }

}  // namespace key_source

}  // namespace platform
