// The calling thread's last error, as GetLastError/SetLastError. Shared by every module of the
// process, so a library that fails a call can tell its caller why.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t error);

// A person's reading of an error number: the system's message for it on Windows; on POSIX,
// where the numbers stand in for the system's own errors, the system's message for the error
// each stands for. "error <number>" for one it does not know.
std::string ErrorText(uint32_t error);

}  // namespace platform
