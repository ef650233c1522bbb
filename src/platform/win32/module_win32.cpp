// Every call here asks the system's loader, which answers some of them (Wine: all of them) only
// under its lock: each is a win32::LoaderCall, so that an unload holding that lock does not wait
// for a thread of ours caught inside one.
#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/win32/thread_win32.h"
#include "platform/win32/win32_util.h"

namespace platform {

const char16_t kPathSeparator = u'\\';

namespace {

constexpr DWORD kErrorInvalidHandle = 6;           // ERROR_INVALID_HANDLE
constexpr DWORD kErrorModNotFound = 126;           // ERROR_MOD_NOT_FOUND
constexpr DWORD kModulePathFirstUnits = MAX_PATH;  // 260, the terminator included
constexpr DWORD kModulePathMaxUnits = 32768;       // the longest path the system has, and more

// "C:\..." or "\\server\..." (also "\\?\..."): the paths the loader takes as they are.
bool IsAbsolute(const std::u16string& path) {
  if (path.size() >= 3 && path[1] == u':' && (path[2] == u'\\' || path[2] == u'/')) return true;
  return path.size() >= 2 && (path[0] == u'\\' || path[0] == u'/') &&
         (path[1] == u'\\' || path[1] == u'/');
}

}  // namespace

ModuleHandle ModuleFromAddress(const void* address) {
  if (address == nullptr) return nullptr;
  win32::LoaderCall inLoader;
  HMODULE module = nullptr;
  if (!::GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          static_cast<LPCWSTR>(address), &module)) {
    return nullptr;
  }
  return module;
}

std::u16string GetModuleFileName(ModuleHandle module) {
  if (module == nullptr) return std::u16string();  // null would name the program
  // A path that does not fit fills the buffer (cut, its terminator and all): the buffer grows
  // until the answer is shorter than it.
  std::wstring buffer;
  for (DWORD units = kModulePathFirstUnits; units <= kModulePathMaxUnits; units *= 2) {
    buffer.assign(units, L'\0');
    win32::LoaderCall inLoader;
    const DWORD n = ::GetModuleFileNameW(static_cast<HMODULE>(module), &buffer[0], units);
    if (n == 0) return std::u16string();
    if (n < units) return win32::FromWide(buffer.c_str(), n);
  }
  return std::u16string();
}

ModuleHandle LoadLibrary(const std::u16string& path, std::string* why) {
  ModuleHandle module = LoadLibrary(path);
  if (module == nullptr && why != nullptr) {
    const uint32_t error = GetLastError();
    *why = ErrorText(error);
    SetLastError(error);
  }
  return module;
}

ModuleHandle LoadLibrary(const std::u16string& path) {
  if (path.empty()) {
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  const bool absolute = IsAbsolute(path);
  if (absolute) {
    // A folder is no library; the loader would answer ERROR_ACCESS_DENIED.
    const DWORD attributes = ::GetFileAttributesW(win32::Wide(path));
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      SetLastError(kErrorModNotFound);
      return nullptr;
    }
  }
  // The altered search order finds the library's own dependencies beside it; it is defined for
  // absolute paths only. A bare name is searched for in the program's folder and System32 only:
  // the usual order would try the current folder and PATH too.
  const DWORD flags = absolute ? LOAD_WITH_ALTERED_SEARCH_PATH
                               : LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32;
  win32::LoaderCall inLoader;
  return ::LoadLibraryExW(win32::Wide(path), nullptr, flags);
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  win32::LoaderCall inLoader;
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module), name));
}

void FreeLibrary(ModuleHandle module) {
  if (module == nullptr) return;
  win32::LoaderCall inLoader;
  ::FreeLibrary(static_cast<HMODULE>(module));
}

namespace {

// The atom that marks `path` as given up on: the process's local atom table is the process's
// own (children do not inherit it), outlives every module, and holds names of at most 255
// units, so the name carries a 64-bit FNV-1a hash of the path with ASCII letters folded.
std::wstring GivenUpAtomName(const std::u16string& path) {
  uint64_t hash = 14695981039346656037ull;
  for (char16_t unit : path) {
    if (unit >= u'A' && unit <= u'Z') unit = static_cast<char16_t>(unit - u'A' + u'a');
    hash = (hash ^ unit) * 1099511628211ull;
  }
  wchar_t name[40];
  swprintf(name, 40, L"QelGivenUpLibrary.%016llx", static_cast<unsigned long long>(hash));
  return name;
}

}  // namespace

void MarkGivenUpForProcess(const std::u16string& path) {
  const std::wstring name = GivenUpAtomName(path);
  if (::FindAtomW(name.c_str()) == 0) ::AddAtomW(name.c_str());
}

bool GivenUpForProcess(const std::u16string& path) {
  return ::FindAtomW(GivenUpAtomName(path).c_str()) != 0;
}

ModuleHandle GetModuleHandle(const std::u16string& fileName) {
  if (fileName.empty()) return nullptr;  // an empty name would name the program
  win32::LoaderCall inLoader;
  return ::GetModuleHandleW(win32::Wide(fileName));
}

}  // namespace platform
