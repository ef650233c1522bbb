// Helpers of the platform tests, with the tests' common support they use: waiting with the common
// deadline, fresh folders and the process environment.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>

#include "platform/clock.h"
#include "support/environment.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace qel_test {

inline std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

#if defined(_WIN32)
// This process's open handles (handle_count_win32.cpp, away from the macros of <windows.h>).
size_t HandleCount();
#endif

}  // namespace qel_test
