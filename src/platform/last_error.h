// The calling thread's last error, as GetLastError/SetLastError. Shared by every module of the
// process, so a library that fails a call can tell its caller why.
#pragma once

#include <cstdint>

namespace platform {

uint32_t GetLastError();
void SetLastError(uint32_t error);

}  // namespace platform
