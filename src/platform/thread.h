// Bounded joins and giving up on a thread, for Boost.Thread threads.
#pragma once

#include <boost/thread/thread.hpp>

#include <cstdint>

namespace platform {

// Waits at most timeoutMs (on the tick counter of clock.h) for the thread to end. True when it
// ended and was joined; false when it still runs. A thread that is not joinable counts as ended.
bool JoinFor(boost::thread& thread, uint32_t timeoutMs);

// Gives up on a thread that did not end in time: on Windows it is terminated with exitCode, on
// POSIX it is detached and runs on. Whatever it uses must therefore stay alive without its owner.
void AbandonThread(boost::thread& thread, uint32_t exitCode);

}  // namespace platform
