// The overlay's files lie beside the module. Bridge tests link
// tests/seams/module_directory_override.cpp in place of this file; an object of a program wins
// over this member of the overlay library, which is then never linked in.
#include "overlay/overlay_settings.h"

std::u16string ModuleDirectory() { return OwnModuleDirectory(); }
