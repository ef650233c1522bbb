// Backend-internal side of call_out.h (call_out_sys.cpp, in libqelsys): marking a thread as out
// in a call, and giving it up there. Any thread.
#pragma once

#include <pthread.h>

#include "platform/call_out.h"

namespace platform {
namespace sys {

struct CallOutRecord;

// Marks the calling thread as out of the module, in code that libqelsys called. Null when the
// thread's record could not be made (no memory); the call then goes unguarded.
CallOutRecord* EnterCallOut();

// Marks the thread as back. When a stop gave it up meanwhile, runs `forResult` (only after a
// successful call, before the scope's steps) and the thread's undo steps, drops the libraries it
// holds, and ends the thread: it never returns then.
void LeaveCallOut(CallOutRecord* record, bool succeeded, const UndoStep* forResult = nullptr);

// Gives up on a thread that a stop no longer waits for. kEndsOnReturn: it is out in a call and
// ends when that returns, holding a reference to `library` (may be null) until then, because it
// may be running the library's code. kRunsOwnCode: it runs the module's own code (or has never
// called out); nothing was changed.
enum class GiveUpResult { kEndsOnReturn, kRunsOwnCode };
GiveUpResult GiveUpThread(pthread_t thread, void* library);

}  // namespace sys
}  // namespace platform
