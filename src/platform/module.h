// Modules: the plug-in's own file, loading a library by path, looking up its exports.
//
// Error values are Windows error numbers on every platform: a library file that cannot be found
// gives 126 (ERROR_MOD_NOT_FOUND), a missing export 127 (ERROR_PROC_NOT_FOUND). The last error is
// per thread and shared by every module of the process (see last_error.h).
#pragma once

#include <cstdint>
#include <string>

namespace platform {

using ModuleHandle = void*;

// Handle of the module that contains `address` (use the address of a function of that module).
ModuleHandle ModuleFromAddress(const void* address);

// Full path of the module's file, whole however long it is (a path cut to a buffer would name
// another file, or a folder above the module's own); empty when the handle is null or unknown, or
// when the path cannot be read whole.
std::u16string GetModuleFileName(ModuleHandle module);

// Loads a library by its absolute path, resolving all symbols now; null on failure with the last
// error set. The library's own dependencies are searched beside it. A bare file name is looked for
// only in the program's own folder and (Windows) the system folder, never in the current folder
// or along PATH, where anybody may have put a library of that name.
ModuleHandle LoadLibrary(const std::u16string& path);
// The same; on failure `why` (when not null) receives the system's own words for it: the
// loader's text on POSIX (dlerror), which says far more than the number, and the message of the
// error number on Windows.
ModuleHandle LoadLibrary(const std::u16string& path, std::string* why);
void* GetProcAddress(ModuleHandle module, const char* name);
void FreeLibrary(ModuleHandle module);

// Handle of an already loaded module by file name (no path), without loading it; null when the
// process has not loaded it.
ModuleHandle GetModuleHandle(const std::u16string& fileName);

// A library that a stop gave up on (a thread of ours left inside it, its teardown unfinished) is
// not to be loaded again in this process. The mark outlives the module that set it, which the
// host may unload and load again: on POSIX it lives in libqelsys; on Windows it is an atom of the
// process's own atom table, named after a hash of the path. Any thread.
void MarkGivenUpForProcess(const std::u16string& path);
bool GivenUpForProcess(const std::u16string& path);

// The separator of paths on this platform.
extern const char16_t kPathSeparator;

// QEL_EXPORT, defined by the build for each backend (src/platform/CMakeLists.txt) for whatever
// links the platform library, marks a function that a module exports: dllexport on Windows,
// default visibility on POSIX, where the module's version script then limits what leaves it.

}  // namespace platform
