// The backends' side of a call out (common/call_out.cpp makes the call and keeps the scopes): the
// calling thread's record of being out of the module, its undo steps, and the one undo step that
// is the backend's own.
//
// POSIX (posix/sys/call_out_sys.cpp, in libqelsys): a thread that a stop gives up on while it is
// out ends on its way back, after its undo steps (posix/sys/call_out_sys.h). Windows
// (win32/call_out_win32.cpp): a stop terminates a thread it gives up on, so no thread has a
// record or steps. Any thread.
#pragma once

#include "platform/call_out.h"

namespace platform {
namespace sys {

struct CallOutRecord;

// Marks the calling thread as out of the module, in code that called out for it. Null when the
// thread has no record (Windows; POSIX when none could be made, for want of memory): the call
// then goes unguarded.
CallOutRecord* EnterCallOut();

// Marks the thread as back. When a stop gave it up meanwhile, runs `forResult` (only after a
// successful call, before the scope's steps) and the thread's undo steps, drops the libraries it
// holds, and ends the thread: it never returns then. Nothing for a null record.
void LeaveCallOut(CallOutRecord* record, bool succeeded, const UndoStep* forResult = nullptr);

// What a thread runs when a stop gives it up while it is out: the steps of its innermost
// UndoScope. Touched by its own thread only.
struct UndoSteps {
  UndoStep steps[kMaxUndoSteps];
  size_t count = 0;
};

// The calling thread's steps; null where the backend keeps none (Windows) or when they could not
// be made (POSIX, for want of memory): a scope then keeps nothing.
UndoSteps* OwnUndoSteps();

// What UndoStep::FreeLibrary runs: drops one reference to `library`.
void FreeLibraryStep(void* library);

}  // namespace sys
}  // namespace platform
