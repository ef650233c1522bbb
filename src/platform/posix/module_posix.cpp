#include "platform/module.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

#include "platform/last_error.h"
#include "platform/text.h"

namespace platform {

const char16_t kPathSeparator = u'/';

namespace {

constexpr uint32_t kErrorInvalidHandle = 6;      // ERROR_INVALID_HANDLE
constexpr uint32_t kErrorModNotFound = 126;      // ERROR_MOD_NOT_FOUND
constexpr uint32_t kErrorProcNotFound = 127;     // ERROR_PROC_NOT_FOUND
constexpr uint32_t kErrorBadExeFormat = 193;     // ERROR_BAD_EXE_FORMAT
constexpr size_t kMaxModulePathUnits = 259;      // MAX_PATH less the terminator

std::string SelfExePath() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool EqualsNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// A handle is a loaded object's link map (glibc's dlopen handles are exactly these); anything
// else is unknown. The check keeps a stale or made-up handle away from dlinfo.
link_map* KnownLinkMap(ModuleHandle module) {
  if (module == nullptr) return nullptr;
  void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD);
  if (self == nullptr) return nullptr;
  link_map* map = nullptr;
  const bool ok = dlinfo(self, RTLD_DI_LINKMAP, &map) == 0;
  dlclose(self);
  if (!ok) return nullptr;
  while (map != nullptr && map->l_prev != nullptr) map = map->l_prev;
  for (; map != nullptr; map = map->l_next) {
    if (static_cast<void*>(map) == module) return map;
  }
  return nullptr;
}

// A handle for an object that is loaded, without keeping a reference of our own: like the
// Windows module handles, it stays valid as long as the module does.
ModuleHandle HandleOfLoaded(const char* fileName) {
  void* handle = dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle;
}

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
  Dl_info info{};
  link_map* map = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr) {
    return nullptr;
  }
  if (map->l_name == nullptr || map->l_name[0] == '\0') return HandleOfLoaded(nullptr);
  return HandleOfLoaded(map->l_name);
}

std::u16string GetModuleFileName(ModuleHandle module) {
  link_map* map = KnownLinkMap(module);
  if (map == nullptr) return std::u16string();
  std::string path;
  if (map->l_name == nullptr || map->l_name[0] == '\0') {
    path = SelfExePath();
  } else {
    path = map->l_name;
    if (path[0] != '/') {
      char* full = realpath(path.c_str(), nullptr);
      if (full != nullptr) {
        path = full;
        free(full);
      }
    }
  }
  std::u16string wide = FromUtf8(path);
  if (wide.size() > kMaxModulePathUnits) wide.resize(kMaxModulePathUnits);
  return wide;
}

ModuleHandle LoadLibrary(const std::u16string& path) { return LoadLibrary(path, nullptr); }

ModuleHandle LoadLibrary(const std::u16string& path, std::string* reason) {
  const std::string narrow = ToUtf8(path);
  if (narrow.empty()) {
    if (reason != nullptr) *reason = "no file name";
    SetLastError(kErrorModNotFound);
    return nullptr;
  }
  if (narrow.find('/') != std::string::npos) {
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
  dlerror();
  void* handle = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle != nullptr) return handle;
  const char* why = dlerror();
  if (reason != nullptr) *reason = why != nullptr ? why : "the loader gave no reason";
  if (narrow.find('/') != std::string::npos && !IsElfFile(narrow)) {
    SetLastError(kErrorBadExeFormat);
  } else if (why != nullptr && std::strstr(why, "undefined symbol") != nullptr) {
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
  dlerror();
  void* symbol = dlsym(module, name);
  if (symbol == nullptr) SetLastError(kErrorProcNotFound);
  return symbol;
}

void FreeLibrary(ModuleHandle module) {
  if (module != nullptr) dlclose(module);
}

ModuleHandle GetModuleHandle(const std::u16string& fileName) {
  const std::string wanted = ToUtf8(fileName);
  if (wanted.empty()) return nullptr;
  struct Scan {
    const std::string* wanted;
    std::string found;
  } scan{&wanted, std::string()};
  // Collect the match first: dlopen must not run inside the loader's walk.
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) -> int {
        auto* s = static_cast<Scan*>(data);
        const char* name = info->dlpi_name;
        if (name == nullptr || name[0] == '\0') return 0;
        if (EqualsNoCase(BaseName(name), *s->wanted)) {
          s->found = name;
          return 1;
        }
        return 0;
      },
      &scan);
  if (!scan.found.empty()) return HandleOfLoaded(scan.found.c_str());
  if (EqualsNoCase(BaseName(SelfExePath()), wanted)) return HandleOfLoaded(nullptr);
  SetLastError(kErrorModNotFound);
  return nullptr;
}

}  // namespace platform
