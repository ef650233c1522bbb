// Backend-internal view of the process-wide tick counter, for the timed waits of the POSIX
// backend: sys::WaitSliceMs and the raw clocks, declared with the shared counter.
#pragma once

#include "platform/common/tick_seam.h"
