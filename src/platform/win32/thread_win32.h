// Backend-internal: which threads have returned from their function, for joins during the
// module's unload (see platform/thread.h). Callable from any thread.
#pragma once

namespace platform {
namespace win32 {

// Called by the backend's waits: the first call on a Boost.Thread thread arranges that the
// thread is marked once its function has returned, before the system's thread exit, which
// during an unload waits for the loader lock. Cheap after the first call; other threads are
// left alone.
void NoteThreadForExit();

}  // namespace win32
}  // namespace platform
