#include "common/utf_text.h"

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include "platform/posix/text_posix.h"
#endif

namespace qeltools {

#if defined(_WIN32)

// The system's conversions; without the strict flag an invalid sequence becomes U+FFFD.
std::u16string Utf8ToUtf16(const std::string& text) {
  if (text.empty()) return std::u16string();
  const int size = static_cast<int>(text.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
  std::u16string out(n > 0 ? static_cast<size_t>(n) : 0, u'\0');
  if (n > 0) {
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, reinterpret_cast<wchar_t*>(&out[0]), n);
  }
  return out;
}

std::string Utf16ToUtf8(const std::u16string& text) {
  if (text.empty()) return std::string();
  const wchar_t* wide = reinterpret_cast<const wchar_t*>(text.data());
  const int size = static_cast<int>(text.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, wide, size, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) ::WideCharToMultiByte(CP_UTF8, 0, wide, size, &out[0], n, nullptr, nullptr);
  return out;
}

#else

// The platform layer's conversion for system paths and names is the standard lossless one the
// tools need.
std::u16string Utf8ToUtf16(const std::string& text) { return platform::posix::FromUtf8(text); }

std::string Utf16ToUtf8(const std::u16string& text) { return platform::posix::ToUtf8(text); }

#endif

}  // namespace qeltools
