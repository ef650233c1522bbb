// Backend-internal, module runtime only (see platform/module_runtime.h): the steps of the
// module's last release that belong to its threads runtime. On the unloading thread.
#pragma once

namespace platform {
namespace win32 {

// Set by the threads runtime's TLS callback, which the loader runs before the entry point, as
// the module goes: true when the whole process ends, whose other threads are gone by then
// (possibly holding a lock of ours); then nothing is given back, the process takes it all.
void NoteProcessExit(bool exiting);

// Ends the thread-specific values of every thread that still has some (their destructors run
// here, on the unloading thread) and gives the runtime's TLS index back.
void ReleaseThreadsRuntime();

}  // namespace win32
}  // namespace platform
