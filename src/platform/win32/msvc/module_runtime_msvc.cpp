// An MSVC build links that toolchain's own runtime, which needs nothing of the module's load
// that could be missing (see platform/module_runtime.h): the module's runtime is always ready.
#include "platform/module_runtime.h"

namespace platform {

bool ModuleRuntimeReady() { return true; }

}  // namespace platform
