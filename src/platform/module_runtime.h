// The runtime that a module we ship links in statically (Windows, mingw-w64), and what it takes
// from the process. The toolchain's own threads library (winpthreads) takes a TLS index at every
// load, keeps a record (a thread handle and an event) of each host thread that passes through it
// and gives none of it back at unload; a host that reloads the plug-in a few hundred times would
// run out of TLS indexes and handles. So the module links a threads runtime of its own instead
// (win32/module/), made of the system's primitives: it takes one TLS index when the module is
// mapped and gives it back, with everything the C++ runtime and Boost.Thread keep per load, once
// the module's last code has run. POSIX needs none of this: the runtime libraries stay loaded with
// the host, and what our threads need per process is made once in libqelsys.
#pragma once

namespace platform {

// False when the module's runtime could not get its TLS index as the module was mapped. Nothing
// of the module can run without it, so the module's DllMain refuses the load: the host's
// LoadLibrary fails (ERROR_DLL_INIT_FAILED) and the host runs on. Defined by the module runtime,
// which only the modules we ship link (win32/module/threads_runtime_win32.cpp). An MSVC build
// (not made on these machines) links that toolchain's own runtime instead, and none of this
// applies to it: there it is always true (win32/msvc/module_runtime_msvc.cpp). Only a Windows
// module's DllMain asks.
bool ModuleRuntimeReady();

}  // namespace platform
