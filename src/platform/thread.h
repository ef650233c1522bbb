// Bounded joins and giving up on a thread, for Boost.Thread threads.
#pragma once

#include <boost/thread/thread.hpp>

#include <cstdint>

namespace platform {

// Waits at most timeoutMs (on the tick counter of clock.h) for the thread to end. True when it
// ended and was joined; false when it still runs. A thread that is not joinable counts as ended.
// kInfinite waits without a limit, except while the module unloads (below).
bool JoinFor(boost::thread& thread, uint32_t timeoutMs);

// Gives up on a thread that did not end in time: on Windows it is terminated with exitCode, on
// POSIX it is detached and runs on. Whatever it uses must therefore stay alive without its owner.
void AbandonThread(boost::thread& thread, uint32_t exitCode);

// Lets a thread that did not end in time run on by itself, for stops whose threads end on their
// own later: whatever it uses must stay alive without its owner. While the module unloads on
// Windows its code would go away under it, so there it is terminated as by AbandonThread.
void DetachThread(boost::thread& thread, uint32_t exitCode);

// How the module is going away; its unload hook sets this before the teardown starts.
//
// On Windows the unload runs in DllMain under the loader lock, where no thread can finish
// exiting. While kLibraryUnload is set, JoinFor counts a thread as ended once it has returned
// from its function (it then only waits for the lock, runs none of the module's code and is
// detached), and a join without a limit is bounded by kUnloadJoinBoundMs. At kProcessExit the
// other threads are already gone: JoinFor and AbandonThread do not wait and terminate nothing.
// On POSIX dlclose runs the module's destructors holding the dynamic loader's lock, which a thread
// inside dladdr, dlopen or dlsym waits for: while kLibraryUnload is set a join without a limit is
// bounded by kUnloadJoinBoundMs there too (a thread given up on is detached; POSIX cannot end it).
enum class UnloadState { kLoaded, kLibraryUnload, kProcessExit };
constexpr uint32_t kUnloadJoinBoundMs = 2000;
void SetUnloadState(UnloadState state);

}  // namespace platform
