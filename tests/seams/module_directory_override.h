// Bridge tests link the overlay code into the test program, so ModuleDirectory would name the test
// program's folder. module_directory_override.cpp, linked into the test program in place of the
// overlay library's module_directory.cpp, lets a test point it at an install folder of its own.
// Process-wide; any thread.
#pragma once

#include <string>

// From now on ModuleDirectory returns `directory`, which must end with the path separator; the
// empty text restores the module's own folder.
void SetModuleDirectoryOverride(const std::u16string& directory);
