// Shared pieces of the Win32 backend: the Windows headers with the settings every backend file
// wants, and the step between the layer's UTF-16 text and the wide strings of the system, which
// have the same 16-bit units on Windows.
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef UNICODE
#define UNICODE
#endif

#include <windows.h>

// The layer's own functions carry the names that the Windows headers map to their A or W forms;
// the backend calls the W forms by name.
#undef GetModuleFileName
#undef LoadLibrary
#undef GetModuleHandle
#undef GetFileAttributes
#undef GetPrivateProfileInt
#undef SetWindowsHookEx
#undef PeekMessage
#undef GetMessage
#undef DispatchMessage
#undef PostThreadMessage

// The system libraries the backend uses, for MSVC; CMake names them for every compiler.
#if defined(_MSC_VER)
#pragma comment(lib, "kernel32.lib")
#pragma comment(lib, "user32.lib")
#pragma comment(lib, "advapi32.lib")
#pragma comment(lib, "version.lib")
#endif

#include <atomic>
#include <string>

static_assert(sizeof(wchar_t) == sizeof(char16_t), "the system's wide text has 16-bit units");

namespace platform {
namespace win32 {

inline const wchar_t* Wide(const std::u16string& text) {
  return reinterpret_cast<const wchar_t*>(text.c_str());
}

inline std::u16string FromWide(const wchar_t* text, size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

inline std::u16string FromWide(const wchar_t* text) {
  return text == nullptr ? std::u16string() : FromWide(text, wcslen(text));
}

// Closes a handle when it goes out of scope; null and INVALID_HANDLE_VALUE are no handle.
class ScopedHandle {
 public:
  explicit ScopedHandle(HANDLE handle = nullptr) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;

  HANDLE get() const { return handle_; }
  bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE handle = nullptr) {
    if (valid()) ::CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_;
};

// How many ThreadSlots could not get a TLS index (platform::ThreadSlotsReady tells).
inline std::atomic<int> g_missingThreadSlots{0};

// A value per thread in a TLS slot of the system's own, taken with the static objects and given
// back with them. The backend keeps thread_local out: with some toolchains it goes through a
// threads runtime that keeps per-thread records, and threads that end after the module has gone
// leave those records, and their handles, behind. The last error is kept as it was.
class ThreadSlot {
 public:
  ThreadSlot() noexcept : index_(::TlsAlloc()) {
    if (index_ == TLS_OUT_OF_INDEXES) g_missingThreadSlots.fetch_add(1);
  }
  ~ThreadSlot() {
    if (index_ != TLS_OUT_OF_INDEXES) ::TlsFree(index_);
  }
  ThreadSlot(const ThreadSlot&) = delete;
  ThreadSlot& operator=(const ThreadSlot&) = delete;

  void* Get() const {
    if (index_ == TLS_OUT_OF_INDEXES) return nullptr;
    const DWORD error = ::GetLastError();
    void* value = ::TlsGetValue(index_);
    ::SetLastError(error);
    return value;
  }
  void Set(void* value) const {
    if (index_ != TLS_OUT_OF_INDEXES) ::TlsSetValue(index_, value);
  }

 private:
  const DWORD index_;
};

}  // namespace win32
}  // namespace platform
