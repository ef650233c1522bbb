// How a test waits for something: it polls a condition and ends as soon as the condition holds,
// so the bound costs time only when something is wrong. The common bound is long enough for a
// loaded two-core machine running the Windows build under Wine. The bound is real time: tests may
// run the platform's tick counter fast or stop it.
//
// Only the standard library: the programs that run in child processes (tests/unload,
// tests/life), the test modules and the test overlay library use it too.
#pragma once

#include <chrono>
#include <thread>

constexpr int kTestWaitSeconds = 30;
constexpr std::chrono::seconds kTestWait{kTestWaitSeconds};

// Polls `done` until it holds or `bound` of real time has passed, and says whether it held. The
// condition is tried once more after the bound has passed, so a wait never fails a condition
// that holds by then. `poll` is the pause between tries; a condition that costs something (a walk
// of the process list, a connection of its own) or that does a step of its own each try (moves a
// stopped clock, writes to a peer) takes a longer one.
template <typename Condition>
bool WaitUntil(Condition&& done, std::chrono::steady_clock::duration bound = kTestWait,
               std::chrono::steady_clock::duration poll = std::chrono::milliseconds(2)) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}
