#include "platform/module.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/last_error.h"
#include "platform/posix/sys/module_sys.h"
#include "platform/text.h"

namespace platform {

const char16_t kPathSeparator = u'/';

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr uint32_t kErrorModNotFound = 126;      // ERROR_MOD_NOT_FOUND
constexpr uint32_t kErrorProcNotFound = 127;     // ERROR_PROC_NOT_FOUND
constexpr uint32_t kErrorBadExeFormat = 193;     // ERROR_BAD_EXE_FORMAT

// A file that cannot be opened, or is shorter than the magic, counts as not ELF.
bool IsElfFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[SELFMAG] = {};
  const ssize_t n = read(fd, magic, sizeof magic);
  close(fd);
  return n == static_cast<ssize_t>(SELFMAG) && std::memcmp(magic, ELFMAG, SELFMAG) == 0;
}

}  // namespace

ModuleHandle ModuleFromAddress(const void* address) {
  if (address == nullptr) return nullptr;
  return sys::ModuleContaining(address);
}

std::u16string GetModuleFileName(ModuleHandle module) {
  std::string path;
  if (module == nullptr || !sys::LoadedModuleName(module, &path)) return std::u16string();
  if (path.empty()) {
    path = sys::ProgramPath();
  } else if (path[0] != '/') {
    char* full = realpath(path.c_str(), nullptr);
    if (full != nullptr) {
      path = full;
      free(full);
    }
  }
  return FromUtf8(path);
}

ModuleHandle LoadLibrary(const std::u16string& path) { return LoadLibrary(path, nullptr); }

ModuleHandle LoadLibrary(const std::u16string& path, std::string* reason) {
  std::string narrow = ToUtf8(path);
  if (narrow.empty()) {
    if (reason != nullptr) *reason = "no file name";
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  if (narrow.find('/') == std::string::npos) {
    // A bare name: the program's own folder, as the Windows backend's search, never the
    // folders of LD_LIBRARY_PATH.
    const std::string program = sys::ProgramPath();
    const size_t slash = program.rfind('/');
    if (slash == std::string::npos) {
      if (reason != nullptr) *reason = narrow + ": the program's folder is unknown";
      SetLastError(kErrorModNotFound);
      return nullptr;
    }
    narrow = program.substr(0, slash + 1) + narrow;
  }
  {
    struct stat st {};
    const bool found = stat(narrow.c_str(), &st) == 0;
    if (!found || S_ISDIR(st.st_mode)) {
      if (reason != nullptr) {
        *reason = narrow + ": " + std::generic_category().message(found ? EISDIR : errno);
      }
      SetLastError(kErrorModNotFound);
      return nullptr;
    }
  }
  std::string why;
  void* handle = sys::OpenLibrary(narrow, &why);
  if (handle != nullptr) return handle;
  if (reason != nullptr) *reason = why.empty() ? "the loader gave no reason" : why;
  if (!IsElfFile(narrow)) {
    SetLastError(kErrorBadExeFormat);
  } else if (why.find("undefined symbol") != std::string::npos) {
    SetLastError(kErrorProcNotFound);  // an import the library needs is missing
  } else {
    SetLastError(kErrorModNotFound);
  }
  return nullptr;
}

void* GetProcAddress(ModuleHandle module, const char* name) {
  if (module == nullptr || name == nullptr) {
    SetLastError(kErrorInvalidHandle);
    return nullptr;
  }
  void* symbol = sys::LookUpSymbol(module, name);
  if (symbol == nullptr) SetLastError(kErrorProcNotFound);
  return symbol;
}

void FreeLibrary(ModuleHandle module) {
  if (module != nullptr) sys::CloseLibrary(module);
}

void MarkGivenUpForProcess(const std::u16string& path) { sys::MarkGivenUp(ToUtf8(path)); }

bool GivenUpForProcess(const std::u16string& path) { return sys::IsGivenUp(ToUtf8(path)); }

ModuleHandle GetModuleHandle(const std::u16string& fileName) {
  const std::string wanted = ToUtf8(fileName);
  if (wanted.empty()) return nullptr;
  ModuleHandle handle = sys::LoadedModuleNamed(wanted);
  if (handle == nullptr) SetLastError(kErrorModNotFound);
  return handle;
}

}  // namespace platform
