// Bounded joins and giving up on a thread, for Boost.Thread threads.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/thread.hpp>

#include <cstdint>

#include "platform/module.h"

namespace platform {

// Whether the process can give this module's threads the thread-local slots they need. A
// process has a fixed number of them (Windows: 1,088 TLS indexes; POSIX: 1,024 keys), and a host
// may have taken nearly all. Without them the threads runtime cannot run a thread safely, so a
// module asks before its first StartThread of a load and, on false, starts nothing. Windows: the
// slots of this module's own (each taken at load and given back at unload) and the one Boost.Thread
// takes at its first thread, which this call starts and joins to find out. POSIX: the keys made
// once for the process in libqelsys, Boost.Thread's among them; made at the first call that finds
// them free, and kept. Any thread but a thread of this module; not under the loader lock.
bool ThreadSlotsReady();

// Starts a thread that runs `routine`; throws as boost::thread does when it cannot. On Windows a
// new thread first passes the system's start-up, which needs the loader lock. Outside an unload
// StartThread returns once the thread is past it (2 s at most, in real time), so that no thread of
// ours is still in its start-up when the module unloads: one given up on there would be
// terminated and keep its Boost.Thread record (a handle and an event) for good. One made during
// the unload, or past that bound, waits in the start-up until the unload, which holds that lock,
// is over. It has run none of the module's code and holds nothing, so while the module unloads
// under that lock (UnloadHoldsLoaderLock below) JoinFor gives such a thread up at once instead of
// waiting out its bound. Threads started otherwise count as running the module's code from the
// start.
boost::thread StartThread(boost::function<void()> routine);

// Waits at most timeoutMs (on the tick counter of clock.h) for the thread to end. True when it
// ended and was joined; false when it still runs. A thread that is not joinable counts as ended.
// kInfinite waits without a limit, except while the module unloads (below).
bool JoinFor(boost::thread& thread, uint32_t timeoutMs);

// Gives up on a thread that did not end in time.
// Windows: it is terminated with exitCode; what it held is left as it was.
// POSIX, which cannot end another thread: a thread out in a call (call_out.h) is marked, so that
// it ends when the call returns, after its UndoScope's steps, without running any more of the
// module's code; it keeps `library` loaded until then (it may be running that library's code). A
// thread running the module's own code is waited for, within kUnloadJoinBoundMs, until it ends or
// calls out, and otherwise detached to run on.
enum class GiveUp {
  kEnded,         // ended or terminated: nothing of it runs any more
  kEndsOnReturn,  // out in a call; ends when it returns, undoing its own part
  kRunsOn,        // may still run the module's code: whatever it uses must stay alive
};
GiveUp AbandonThread(boost::thread& thread, uint32_t exitCode, ModuleHandle library = nullptr);

// Keeps `object` for the life of the process, listed where a leak checker finds it also after
// the module that made it is unloaded: for what a thread given up on may still use. Never freed.
void KeepForGood(const void* object);

// Lets a thread that did not end in time run on by itself, for stops whose threads end on their
// own later: whatever it uses must stay alive without its owner. While the module unloads its
// code would go away under it, so then it is given up on as by AbandonThread.
void DetachThread(boost::thread& thread, uint32_t exitCode);

// While the module unloads under the loader lock (UnloadHoldsLoaderLock below): true when the
// loader holds `thread` until the unload is over (made by StartThread and not begun yet, or inside a call that the loader serves
// under its lock, seen so on two looks a few ms apart), so that it can answer nothing before.
// Always false otherwise, and on POSIX.
bool HeldUntilTheUnloadEnds(boost::thread& thread);

// How the module is going away; its unload hook sets this before the teardown starts.
//
// On Windows the unload runs in DllMain under the loader lock, where no thread can finish
// exiting. While kLibraryUnload is set, JoinFor counts a thread as ended once it has returned
// from its function (it then only waits for the lock, runs none of the module's code and is
// detached), and a join without a limit is bounded by kUnloadJoinBoundMs. At kProcessExit the
// other threads are already gone: JoinFor and AbandonThread do not wait and terminate nothing.
// On POSIX dlclose runs the module's destructors holding the dynamic loader's lock, which a thread
// inside dladdr, dlopen or dlsym waits for: while kLibraryUnload is set a join without a limit is
// bounded by kUnloadJoinBoundMs there too.
enum class UnloadState { kLoaded, kLibraryUnload, kProcessExit };
constexpr uint32_t kUnloadJoinBoundMs = 2000;
void SetUnloadState(UnloadState state);
// Windows: the module's DllMain says so after it set kLibraryUnload. The unload then holds the
// loader lock, and only then does the loader hold a thread of ours until the unload is over
// (StartThread, HeldUntilTheUnloadEnds), or does a thread that waits for another thread to end
// wait for good; a stand-in for the unload hook that runs without that lock (a test) leaves it
// unset. Cleared with the next SetUnloadState. POSIX: nothing, and UnloadHoldsLoaderLock is false.
void SetUnloadHoldsLoaderLock();
bool UnloadHoldsLoaderLock();

}  // namespace platform
