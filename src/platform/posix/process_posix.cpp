/*
 * Lists the running processes by walking /proc. For each numeric folder, SnapshotProcesses takes
 * the parent id and short name from stat, then looks for a better name through the exe link and
 * the command line. Processes may end during the walk, so the result is not one consistent moment:
 * a parent id can name a process that is not in the list.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"

namespace platform {

namespace {

// Small /proc files only: a few kilobytes is plenty for stat and argv[0].
bool ReadSmallFile(const std::string& path, std::string& out, size_t limit) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.clear();
  char buffer[4096];
  // The limit is tested between reads, so `out` can end up to almost one buffer longer than it.
  while (out.size() < limit) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

std::string BaseName(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Accepts digits alone, and leaves `value` untouched on failure.
bool ParseUnsigned(const char* text, uint32_t& value) {
  if (*text == '\0') return false;
  uint64_t v = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*text - '0');
    // Testing after each digit keeps v within 32 bits, so the next multiplication cannot overflow
    // 64: 4294967295 passes, 4294967296 does not.
    if (v > 0xFFFFFFFFu) return false;
  }
  value = static_cast<uint32_t>(v);
  return true;
}

// "pid (comm) state ppid ...": comm may hold blanks and parentheses, so read after the last ')'.
bool ReadStat(const std::string& dir, uint32_t& parent, std::string& comm) {
  std::string stat;
  if (!ReadSmallFile(dir + "/stat", stat, 8192)) return false;
  const size_t open = stat.find('(');
  // For "42 (a (b)) S 7" the outermost parentheses give comm "a (b)", and the parent read below is
  // 7.
  const size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  comm = stat.substr(open + 1, close - open - 1);
  size_t pos = close + 1;
  while (pos < stat.size() && stat[pos] == ' ') ++pos;
  if (pos >= stat.size()) return false;
  ++pos;  // state letter
  while (pos < stat.size() && stat[pos] == ' ') ++pos;
  uint64_t v = 0;
  bool any = false;
  while (pos < stat.size() && stat[pos] >= '0' && stat[pos] <= '9') {
    v = v * 10 + static_cast<uint64_t>(stat[pos] - '0');
    if (v > 0xFFFFFFFFu) return false;
    any = true;
    ++pos;
  }
  if (!any) return false;
  parent = static_cast<uint32_t>(v);
  return true;
}

std::string ExeBaseName(const std::string& dir, const std::string& comm) {
  std::vector<char> link(PATH_MAX + 1);
  // readlink adds no terminator, so the name is built from the returned length.
  const ssize_t n = readlink((dir + "/exe").c_str(), link.data(), link.size() - 1);
  if (n > 0) {
    std::string path(link.data(), static_cast<size_t>(n));
    static const char kDeleted[] = " (deleted)";
    const size_t suffix = sizeof kDeleted - 1;
    // Linux appends this mark when the program file was removed while running; without the cut it
    // would become part of the name.
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeleted) == 0) {
      path.resize(path.size() - suffix);
    }
    return BaseName(path);
  }
  // Another user's process: its argv[0] is still readable.
  std::string cmdline;
  if (ReadSmallFile(dir + "/cmdline", cmdline, 8192) && !cmdline.empty()) {
    // Arguments are separated by NUL bytes, so the first one ends argv[0]. If there is none, the
    // whole text is taken.
    const size_t end = cmdline.find('\0');
    const std::string argv0 = cmdline.substr(0, end);
    if (!argv0.empty()) return BaseName(argv0);
  }
  // comm comes last because the kernel keeps just its first 15 bytes for ordinary processes.
  return comm;  // kernel threads have neither
}

}  // namespace

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return false;
  while (dirent* entry = readdir(proc)) {
    uint32_t pid = 0;
    // /proc also holds entries such as self and meminfo; only all-digit names are processes.
    if (!ParseUnsigned(entry->d_name, pid)) continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    uint32_t parent = 0;
    std::string comm;
    if (!ReadStat(dir, parent, comm)) continue;  // ended while we walked
    ProcessEntry process;
    process.processId = pid;
    process.parentProcessId = parent;
    process.exeFile = FromUtf8(ExeBaseName(dir, comm));
    out.push_back(std::move(process));
  }
  closedir(proc);
  return true;
}

}  // namespace platform
