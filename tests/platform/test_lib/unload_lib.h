// What the unload test library reports about its own unload.
#pragma once

#include <cstdint>

struct UnloadRecord {
  int32_t detached = 0;     // DllMain ran the stop
  int32_t workerEnded = 0;  // the join of the thread that was told to end succeeded
  uint32_t workerJoinMs = 0;
  int32_t stuckEnded = 0;  // the join of the thread that never ends succeeded (it must not)
  uint32_t stuckJoinMs = 0;
  int32_t slowExitDone = 0;  // the worker's slow exit callback ran to its end
};

// mode 0: the worker ends when told; 1: besides, a thread never ends; 2: the worker's way out,
// after its function has returned, runs the library's code for a while.
using UnloadStart = int (*)(UnloadRecord* record, int mode, unsigned rate);
