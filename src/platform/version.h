// The file version of a module file.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

// Reads the four 16-bit parts of the file version of the module file at `path` (Windows: the
// version resource; POSIX: the version record the build embeds). False, parts untouched, when the
// file has none or cannot be read.
bool ReadFileVersion(const std::u16string& path, uint16_t parts[4]);

}  // namespace platform
