// Backend-internal: the end of the lasting state of a module we ship (common/static_state.h).
#pragma once

namespace platform {
namespace sys {

// Deletes what every slot listed by RememberLasting holds and empties it. The runtime of a module
// we ship calls it once the module's last code has run (win32/module/module_runtime_win32.cpp).
void ReleaseLastingInstances();

}  // namespace sys
}  // namespace platform
