// A snapshot of the system's processes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct ProcessEntry {
  uint32_t processId;
  uint32_t parentProcessId;
  std::u16string exeFile;  // base name of the executable file, e.g. "MorvikOverlayHost.exe"
};

// Fills `out` with every process of the system; false when no snapshot can be taken.
bool SnapshotProcesses(std::vector<ProcessEntry>& out);

// Compares two names without letter case (ASCII letters), as process names are compared.
bool EqualsIgnoreCase(const std::u16string& a, const std::u16string& b);

}  // namespace platform
