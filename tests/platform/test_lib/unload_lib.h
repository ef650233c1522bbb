// What the unload test library reports about its own unload.
#pragma once

#include <cstdint>

struct UnloadRecord {
  int32_t detached = 0;     // DllMain ran the stop
  int32_t workerEnded = 0;  // the join of the thread that was told to end succeeded
  uint32_t workerJoinMs = 0;
  int32_t stuckEnded = 0;  // the join of the thread that never ends succeeded (it must not)
  uint32_t stuckJoinMs = 0;
};

using UnloadStart = int (*)(UnloadRecord* record, int stuck, unsigned rate);
