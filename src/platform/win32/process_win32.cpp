/*
 * Copies the system's process list into portable records, using one Toolhelp snapshot walked entry
 * by entry. The list therefore shows a single moment, and a process in it may have ended by the
 * time the caller looks.
 */
#include "platform/process.h"
#include "platform/win32/win32_util.h"
// The Toolhelp header needs the Windows header first.
// clang-format off
#include <tlhelp32.h>
// clang-format on

namespace platform {

bool SnapshotProcesses(std::vector<ProcessEntry>& out) {
  out.clear();
  win32::ScopedHandle snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return false;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless dwSize already holds the structure's size.
  entry.dwSize = sizeof entry;
  for (BOOL more = ::Process32FirstW(snapshot.get(), &entry); more;
       more = ::Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry process;
    process.processId = entry.th32ProcessID;
    process.parentProcessId = entry.th32ParentProcessID;
    process.exeFile = win32::FromWide(entry.szExeFile);
    out.push_back(std::move(process));
    entry.dwSize = sizeof entry;
  }
  return true;
}

}  // namespace platform
