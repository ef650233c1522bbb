// Windows test programs share their tick counter and its seam with the test modules they load, as
// libqelsys does on POSIX: a test module looks for this export of the program when it first reads
// the counter (follow_program_tick_seam_win32.cpp). The plug-in we ship looks for nothing.
#include "platform/common/tick_seam.h"

extern "C" __declspec(dllexport) const platform::sys::SeamTable* qel_process_tick_seam() {
  return platform::sys::LocalSeam();
}
