// Windows keeps no record of a thread out in a call: a stop terminates a thread it gives up on
// (platform/thread.h) and undoes what that thread was in the middle of itself. So every call out
// goes unguarded, and a scope keeps no steps.
#include "platform/common/call_out_record.h"
#include "platform/module.h"

namespace platform {
namespace sys {

CallOutRecord* EnterCallOut() { return nullptr; }

void LeaveCallOut(CallOutRecord*, bool, const UndoStep*) {}

UndoSteps* OwnUndoSteps() { return nullptr; }

// No scope keeps a step here, so nothing runs this; it is what the step would do.
void FreeLibraryStep(void* library) { platform::FreeLibrary(library); }

}  // namespace sys
}  // namespace platform
