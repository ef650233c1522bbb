// Linked into the Windows test modules (test overlay library, observed plug-ins, test libraries)
// in place of the platform library's own ProcessSeam: such a module follows the tick counter and
// seam of the test program that loads it (program_tick_seam_win32.cpp), as every module of a
// process shares libqelsys on POSIX.
#include <windows.h>

#include "platform/common/tick_seam.h"

namespace platform {
namespace clock_source {

const sys::SeamTable* ProcessSeam() {
  using Export = const sys::SeamTable* (*)();
  const HMODULE program = ::GetModuleHandleW(nullptr);
  if (program == nullptr) return nullptr;
  const auto find = reinterpret_cast<Export>(
      reinterpret_cast<void*>(::GetProcAddress(program, "qel_process_tick_seam")));
  return find != nullptr ? find() : nullptr;
}

}  // namespace clock_source
}  // namespace platform
