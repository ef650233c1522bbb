// This process's threads and open descriptors (Windows: handles), for tests that check that a
// module leaves none of its own behind. POSIX: as /proc lists them. Windows: the threads of a
// Toolhelp snapshot and the process's handle count (probed handle by handle under Wine, whose
// count is always 0).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/syscall.h>
#include <unistd.h>
#endif

#include "support/wait.h"

namespace process_counts {

#if defined(_WIN32)

// In process_counts_win32.cpp, away from the macros of <windows.h>.
size_t ThreadCount();
size_t DescriptorCount();

#else

inline size_t CountEntries(const char* folder) {
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator(folder);
       it != std::filesystem::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}
inline size_t ThreadCount() { return CountEntries("/proc/self/task"); }
inline size_t DescriptorCount() { return CountEntries("/proc/self/fd"); }

// This process's writable anonymous memory (the heap included), as /proc/self/smaps lists it:
// `mapped` whether touched or not, `resident` what is in memory. A sanitizer's shadow and its
// allocator's reserve are left out: mappings of a terabyte and more, and those without access.
struct AnonymousMemory {
  size_t mapped = 0;
  size_t resident = 0;
};
inline AnonymousMemory AnonymousBytes() {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  AnonymousMemory total;
  bool counted = false;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first;
    fields >> first;
    if (first == "Rss:") {
      size_t kib = 0;
      fields >> kib;
      if (counted) total.resident += kib * 1024;
      continue;
    }
    const size_t dash = first.find('-');
    if (dash == std::string::npos || first.back() == ':') continue;
    std::string perms, offset, device, inode, path;
    fields >> perms >> offset >> device >> inode >> path;
    const size_t size = std::stoull(first.substr(dash + 1), nullptr, 16) -
                        std::stoull(first.substr(0, dash), nullptr, 16);
    counted = perms.compare(0, 2, "rw") == 0 && (path.empty() || path == "[heap]") &&
              size < (size_t{1} << 40);
    if (counted) total.mapped += size;
  }
  return total;
}

#endif

// The thread count to come back to. ThreadSanitizer starts a thread of its own at the first
// thread creation and keeps it; one thread started and joined here has it counted already. On
// Windows googletest starts a watcher thread (and keeps a handle of the watched thread) the first
// time a thread uses its per-thread state, as the first SCOPED_TRACE does: the calling thread
// pays for that here too, before anything is counted.
inline size_t BaselineThreadCount() {
  { SCOPED_TRACE("baseline"); }
#if defined(_WIN32)
  std::thread([] {}).join();
#else
  // The thread just joined is still listed for a moment after its join; counted, it would make
  // the baseline one too high. It is waited for until it has left.
  long tid = 0;
  std::thread([&tid] { tid = ::syscall(SYS_gettid); }).join();
  const std::filesystem::path listed = "/proc/self/task/" + std::to_string(tid);
  WaitUntil([&listed] {
    std::error_code error;
    return !std::filesystem::exists(listed, error);
  });
#endif
  return ThreadCount();
}

// Waits until `count()` is back at `expected` (support/wait.h) and returns the last count; a
// thread that was joined may take a moment to leave /proc. A count reads a folder of /proc or
// walks a snapshot of the system's threads: one every 10 ms.
template <typename Count>
size_t SettleTo(size_t expected, const Count& count) {
  size_t now = 0;
  WaitUntil(
      [&] {
        now = count();
        return now == expected;
      },
      kTestWait, std::chrono::milliseconds(10));
  return now;
}

}  // namespace process_counts
