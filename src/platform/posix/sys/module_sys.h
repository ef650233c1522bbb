// Backend-internal: the dynamic loader's calls behind module_posix.cpp, made in libqelsys.
//
// Each of these waits for the loader's lock, which an unload holds while the unloaded module's
// destructors run. Each runs as one call out (call_out_sys.h): a thread given up on while it
// waits ends here instead of returning into a module that is gone. Arguments are the caller's
// copies (strings on its stack or heap), never the module's static texts, which the wait may
// outlive. Handles are link maps (glibc's dlopen handles are exactly these). Any thread.
#pragma once

#include <string>

namespace platform {
namespace sys {

// dlopen(path, RTLD_NOW | RTLD_LOCAL). Null on failure, with the loader's reason in *why.
void* OpenLibrary(const std::string& path, std::string* why);
void* LookUpSymbol(void* module, const std::string& name);
void CloseLibrary(void* module);

// The handle of the object that contains `address`, without keeping a reference: like a Windows
// module handle, it stays valid as long as the object stays loaded. Null when none does.
void* ModuleContaining(const void* address);
// When `module` is the handle of a loaded object, its file name as the loader keeps it ("" for
// the program) and true; false for a stale or made-up handle.
bool LoadedModuleName(void* module, std::string* name);
// The handle of a loaded object whose file name, without folders, equals `baseName` ignoring
// letter case (the program's own file counts too); no reference is kept. Null when none.
void* LoadedModuleNamed(const std::string& baseName);

// The process-wide set of libraries given up on (module.h); never emptied.
void MarkGivenUp(const std::string& path);
bool IsGivenUp(const std::string& path);

// The program's file, from /proc; empty when unknown.
std::string ProgramPath();

}  // namespace sys
}  // namespace platform
