// The loader's calls, each one call out of the calling module (see module_sys.h).
#include "platform/posix/sys/module_sys.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <pthread.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/posix/sys/call_out_sys.h"
#include "platform/posix/sys/pthread_lock_sys.h"

namespace platform {
namespace sys {

namespace {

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

// Without keeping a reference of our own (the counts go up and down again).
void* HandleOfLoaded(const char* fileName) {
  void* handle = dlopen(fileName, RTLD_LAZY | RTLD_NOLOAD);
  if (handle != nullptr) dlclose(handle);
  return handle;
}

// The loader's name of an object for HandleOfLoaded: null for the program.
const char* LoaderName(const link_map* map) {
  return map->l_name == nullptr || map->l_name[0] == '\0' ? nullptr : map->l_name;
}

// Libraries given up on: a list that only grows, made with malloc and kept reachable, so that
// it needs nothing of a module that may be gone.
struct GivenUpLibrary {
  GivenUpLibrary* next;
  char path[1];
};
pthread_mutex_t g_givenUpLock = PTHREAD_MUTEX_INITIALIZER;
GivenUpLibrary* g_givenUp = nullptr;

}  // namespace

void MarkGivenUp(const std::string& path) {
  if (IsGivenUp(path)) return;
  auto* entry = static_cast<GivenUpLibrary*>(std::malloc(sizeof(GivenUpLibrary) + path.size()));
  if (entry == nullptr) return;
  std::memcpy(entry->path, path.c_str(), path.size() + 1);
  PthreadLockGuard guard(g_givenUpLock);
  entry->next = g_givenUp;
  g_givenUp = entry;
}

bool IsGivenUp(const std::string& path) {
  PthreadLockGuard guard(g_givenUpLock);
  for (const GivenUpLibrary* entry = g_givenUp; entry != nullptr; entry = entry->next) {
    if (path == entry->path) return true;
  }
  return false;
}

void* OpenLibrary(const std::string& path, std::string* why) {
  why->clear();
  CallOutRecord* call = EnterCallOut();
  dlerror();
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* reason = dlerror();
    if (reason != nullptr) *why = reason;
  }
  // Given up on meanwhile: what was loaded for nobody goes again.
  const UndoStep unload = UndoStep::FreeLibrary(handle);
  LeaveCallOut(call, handle != nullptr, &unload);
  return handle;
}

void* LookUpSymbol(void* module, const std::string& name) {
  CallOutRecord* call = EnterCallOut();
  dlerror();
  void* symbol = dlsym(module, name.c_str());
  LeaveCallOut(call, symbol != nullptr);
  return symbol;
}

void CloseLibrary(void* module) {
  CallOutRecord* call = EnterCallOut();
  dlclose(module);
  LeaveCallOut(call, true);
}

void* ModuleContaining(const void* address) {
  CallOutRecord* call = EnterCallOut();
  Dl_info info{};
  link_map* map = nullptr;
  void* handle = nullptr;
  if (dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) != 0 &&
      map != nullptr) {
    handle = HandleOfLoaded(LoaderName(map));
  }
  LeaveCallOut(call, handle != nullptr);
  return handle;
}

bool LoadedModuleName(void* module, std::string* name) {
  CallOutRecord* call = EnterCallOut();
  bool known = false;
  // Walked from the program's own map, so that a stale handle is never dereferenced.
  if (void* self = dlopen(nullptr, RTLD_LAZY | RTLD_NOLOAD)) {
    link_map* map = nullptr;
    const bool ok = dlinfo(self, RTLD_DI_LINKMAP, &map) == 0;
    dlclose(self);
    while (ok && map != nullptr && map->l_prev != nullptr) map = map->l_prev;
    for (; ok && map != nullptr; map = map->l_next) {
      if (static_cast<void*>(map) != module) continue;
      const char* own = LoaderName(map);
      *name = own != nullptr ? own : "";
      known = true;
      break;
    }
  }
  LeaveCallOut(call, known);
  return known;
}

void* LoadedModuleNamed(const std::string& baseName) {
  const std::string program = BaseName(ProgramPath());
  CallOutRecord* call = EnterCallOut();
  struct Scan {
    const std::string* wanted;
    std::string found;
  } scan{&baseName, std::string()};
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
  void* handle = nullptr;
  if (!scan.found.empty()) {
    handle = HandleOfLoaded(scan.found.c_str());
  } else if (EqualsNoCase(program, baseName)) {
    handle = HandleOfLoaded(nullptr);
  }
  LeaveCallOut(call, handle != nullptr);
  return handle;
}

std::string ProgramPath() {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) return std::string();
  return std::string(buffer.data(), static_cast<size_t>(n));
}

}  // namespace sys
}  // namespace platform
