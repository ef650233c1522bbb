// Backend-internal side of call_out.h (call_out_sys.cpp, in libqelsys): marking a thread as out
// in a call (common/call_out_record.h), and giving it up there. Any thread.
#pragma once

#include <pthread.h>

#include "platform/common/call_out_record.h"

namespace platform {
namespace sys {

// Gives up on a thread that a stop no longer waits for. kEndsOnReturn: it is out in a call and
// ends when that returns, holding a reference to `library` (may be null) until then, because it
// may be running the library's code. kRunsOwnCode: it runs the module's own code (or has never
// called out); nothing was changed.
enum class GiveUpResult { kEndsOnReturn, kRunsOwnCode };
GiveUpResult GiveUpThread(pthread_t thread, void* library);

}  // namespace sys
}  // namespace platform
