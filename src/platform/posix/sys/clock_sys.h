// Backend-internal view of the process-wide tick counter, for the timed waits of the POSIX
// backend. Callable from any thread.
#pragma once

#include <cstdint>

namespace platform {
namespace sys {

// How long, in real milliseconds, a timed wait may block before it looks at the tick counter
// again, given `remainingMs` still to wait on that counter. Without the test seam this is the
// remaining time itself (no polling); once the seam has been used, the counter can jump or run
// fast, so waits re-check at least every 5 ms. Never 0 when remainingMs is not 0.
uint32_t WaitSliceMs(uint32_t remainingMs);

}  // namespace sys
}  // namespace platform
