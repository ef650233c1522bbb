// Objects kept for good because a thread given up on may still use them (platform/thread.h).
// On POSIX this is libqelsys, so the list stays where a leak checker finds it after the module
// that kept them is gone.
#include <atomic>
#include <mutex>
#include <vector>

#include "platform/common/static_state.h"
#include "platform/thread.h"

namespace platform {
namespace {

struct Kept {
  sys::StaticLock lock;
  std::vector<const void*> objects;
};
std::atomic<Kept*> g_kept{nullptr};

}  // namespace

void KeepForGood(const void* object) {
  if (object == nullptr) return;
  Kept& kept = sys::LastingInstance(g_kept);
  std::lock_guard<sys::StaticLock> guard(kept.lock);
  try {
    kept.objects.push_back(object);
  } catch (...) {
    // Out of memory: the object is still never freed, only no longer listed.
  }
}

}  // namespace platform
