// Stops the platform tick counter for a scope: it then moves only by clock_seam::Advance, so that
// a test can put it exactly on either side of a due time. A wait measured on the counter then ends
// only once the test has moved the counter past its end. Back to real time when the scope ends.
// The seam must already be in use (clock.h) before the threads under test start.
#pragma once

#include "platform/clock.h"

class FrozenClock {
 public:
  FrozenClock() { platform::clock_seam::SetRate(0); }
  ~FrozenClock() { platform::clock_seam::SetRate(1); }
  FrozenClock(const FrozenClock&) = delete;
  FrozenClock& operator=(const FrozenClock&) = delete;
};
