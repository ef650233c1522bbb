// The last error is the system's own, per thread and shared by every module of the process.
#include "platform/last_error.h"
#include "platform/text.h"
#include "platform/win32/win32_util.h"

namespace platform {

uint32_t GetLastError() { return static_cast<uint32_t>(::GetLastError()); }

void SetLastError(uint32_t error) { ::SetLastError(static_cast<DWORD>(error)); }

std::string ErrorText(uint32_t error) {
  wchar_t* text = nullptr;
  const DWORD length = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, static_cast<DWORD>(error), 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::string message;
  if (length > 0 && text != nullptr) {
    message = ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(text), length));
  }
  if (text != nullptr) ::LocalFree(text);
  // The system's messages end in a full stop and a line break; a reason inside a line has neither.
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r' ||
                              message.back() == ' ' || message.back() == '.')) {
    message.pop_back();
  }
  return message.empty() ? "error " + std::to_string(error) : message;
}

}  // namespace platform
