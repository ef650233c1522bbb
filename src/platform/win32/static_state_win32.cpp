// Lasting state on Windows (common/static_state.h): its locks are slim reader/writer locks, and
// it goes with the module that made it.
#include "platform/win32/static_state_win32.h"

#include <atomic>
#include <cstddef>

#include "platform/common/static_state.h"
#include "platform/win32/win32_util.h"

namespace platform {
namespace sys {

static_assert(sizeof(SRWLOCK) == sizeof(void*), "the lock lives in one pointer-sized word");

void StaticLock::lock() { ::AcquireSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }
void StaticLock::unlock() { ::ReleaseSRWLockExclusive(reinterpret_cast<PSRWLOCK>(&state_)); }

namespace {
// A handful of slots use LastingInstance (thread exit records, key hooks, kept objects, the tick
// seam); one more than the table holds would only live on until the process ends.
struct Lasting {
  void* slot;
  void (*release)(void*);
};
constexpr size_t kMaxLasting = 16;
Lasting g_lasting[kMaxLasting];
std::atomic<size_t> g_lastingCount{0};
}  // namespace

void RememberLasting(void* slot, void (*release)(void*)) {
  const size_t at = g_lastingCount.fetch_add(1);
  if (at < kMaxLasting) g_lasting[at] = Lasting{slot, release};
}

void ReleaseLastingInstances() {
  const size_t count = g_lastingCount.exchange(0);
  for (size_t i = count < kMaxLasting ? count : kMaxLasting; i > 0; --i) {
    g_lasting[i - 1].release(g_lasting[i - 1].slot);
  }
}

}  // namespace sys
}  // namespace platform
