// Whether code of a file is mapped into this process, as /proc lists it (POSIX): for tests that
// check that a module is really gone. Only executable mappings count, since a sanitizer's
// symbolizer maps files to read them, not to run them.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace test_util {

inline bool CodeMapped(const std::filesystem::path& path) {
  std::error_code error;
  const std::string wanted = std::filesystem::canonical(path, error).string();
  if (error) return false;
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    const size_t perms = line.find(' ');
    if (perms == std::string::npos || line.compare(perms + 3, 1, "x") != 0) continue;
    if (line.size() >= wanted.size() &&
        line.compare(line.size() - wanted.size(), wanted.size(), wanted) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace test_util
