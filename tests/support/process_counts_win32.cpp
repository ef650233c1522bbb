// The Windows side of process_counts.h.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "support/process_census_win32.h"
#include "support/process_counts.h"

namespace process_counts {

namespace {

// The system DLLs that modules of ours import keep handles of their own once loaded (user32's
// window station and desktop among them), whoever loads them first. Loading them with the test
// program makes those part of every count, so that a module is measured by what it leaves.
const bool g_systemLibrariesLoaded = [] {
  for (const wchar_t* name : {L"user32.dll", L"advapi32.dll", L"version.dll"}) {
    ::LoadLibraryW(name);
  }
  return true;
}();

}  // namespace

size_t ThreadCount() { return census::ThreadCount(); }

// The system's count where it keeps one; under Wine, whose count is always 0, the handles found
// by probing (process_census_win32.h). (The system-wide handle table would list them too, but
// reading it while other programs start and end can crash Wine's server, and every program of
// the prefix with it.)
size_t DescriptorCount() { return census::HandleCount(); }

}  // namespace process_counts
