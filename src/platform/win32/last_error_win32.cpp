// The last error is the system's own, per thread and shared by every module of the process.
#include "platform/last_error.h"
#include "platform/win32/win32_util.h"

namespace platform {

uint32_t GetLastError() { return static_cast<uint32_t>(::GetLastError()); }

void SetLastError(uint32_t error) { ::SetLastError(static_cast<DWORD>(error)); }

}  // namespace platform
