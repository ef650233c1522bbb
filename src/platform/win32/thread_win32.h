// Backend-internal: which threads have returned from their function, for joins during the
// module's unload (see platform/thread.h). Callable from any thread.
#pragma once

#include "platform/win32/win32_util.h"

namespace platform {
namespace win32 {

// Called by the backend's waits: the first call on a Boost.Thread thread arranges that the
// thread is marked once its function has returned, before the system's thread exit, which
// during an unload waits for the loader lock. Cheap after the first call; other threads are
// left alone.
void NoteThreadForExit();

// True when the thread runs none of this module's code and has none of it on its stack any more,
// such as a thread that has returned and waits inside the system's thread exit for the loader
// lock; false while it is still on its way out (module_frames_win32.cpp). Not for the calling
// thread.
bool HasLeftModule(HANDLE thread);

// Brackets a call that the system's loader may serve only under its lock (the module calls of
// module_win32.cpp, installing a hook, which looks up the hook's module). While the module
// unloads under that lock, a thread made by StartThread that is inside such a call cannot get on
// until the unload is over, and JoinFor gives it up at once (platform/thread.h).
class LoaderCall {
 public:
  LoaderCall();
  ~LoaderCall();
  LoaderCall(const LoaderCall&) = delete;
  LoaderCall& operator=(const LoaderCall&) = delete;
};

}  // namespace win32
}  // namespace platform
