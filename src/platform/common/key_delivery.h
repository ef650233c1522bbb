// The key source's part shared by both backends (common/key_delivery.cpp): the list of installed
// hooks, key_source::SendKey, which builds a key event and walks the hook chain with it, handing
// it to each hook on that hook's thread with the bound on the answer, and the key state the
// events leave. Each backend keeps its own registry of the threads with hooks and its own way of
// waking such a thread: it supplies the four functions at the end.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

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

// Marks the delivery handled (or never to be) and wakes the sender.
void FinishDelivery(KeyDelivery& d, bool ran, bool passedOn);

// True when the sender gave up on it: the hook's thread must not run it any more.
bool DeliveryAbandoned(KeyDelivery& d);

// True while the key source's last event of the key (0 to 255) was a key going down.
bool SourceKeyDown(int virtualKey);

// The backend's record of a thread that hooks run on: where key events wait for that thread.
struct HookThread;

// One installed hook, as SendKey hands an event to it.
struct KeyTarget {
  HookHandle hook;
  HookProc proc;
  uint32_t threadId;  // the thread that installed the hook, which runs it
  std::shared_ptr<HookThread> thread;
};

// The installed hooks in the order of their installation; a hook's handle is its entry here.
// Guarded by the backend's registry lock.
class HookList {
 public:
  // A new hook, the newest; its handle.
  HookHandle Add(HookProc proc, uint32_t threadId, std::shared_ptr<HookThread> thread);
  // Takes out the hook that `hook` names and gives its thread; null when it names none.
  std::shared_ptr<HookThread> Remove(HookHandle hook);
  // Takes out every hook of `thread`.
  void RemoveThread(const std::shared_ptr<HookThread>& thread);
  bool Contains(HookHandle hook) const;
  bool AnyOf(const std::shared_ptr<HookThread>& thread) const;
  size_t size() const { return hooks_.size(); }
  // The hooks, newest first: the order in which a hook chain runs them.
  std::vector<KeyTarget> NewestFirst() const;
  // The procedures of the hooks that `threadId` installed, newest first.
  std::vector<HookProc> ProcsOf(uint32_t threadId) const;

 private:
  std::vector<std::unique_ptr<KeyTarget>> hooks_;
};

// Whether SetWindowsHookEx takes the request: a kWhKeyboardLL hook with a procedure, for the
// threads of every program (threadId 0), the only kind the key source delivers to. Anything else
// fails with ERROR_INVALID_PARAMETER, which this sets as the last error.
bool HookRequestValid(int idHook, HookProc proc, uint32_t threadId);

// Runs the delivery on the calling thread, its hook's own: the hook procedure, unless the
// sender gave up on it or the hook is gone meanwhile (then it finishes unrun).
void RunDelivery(KeyDelivery& d);

// What each backend supplies for the above:
// The installed hooks, newest first (HookList::NewestFirst of its registry).
std::vector<KeyTarget> HookChain();
bool HookInstalled(HookHandle hook);
// Calls a hook procedure as one step of the chain; true when it passed the event on (it called
// CallNextHookEx). A procedure that throws passes nothing on.
bool RunHookProc(HookProc proc, uintptr_t wParam, intptr_t lParam);
// Queues the delivery for its hook's thread and wakes that thread, which runs it inside its next
// message call; false when the thread takes none any more (it is ending).
bool HandOver(const KeyTarget& target, const std::shared_ptr<KeyDelivery>& d);

}  // namespace sys
}  // namespace platform
