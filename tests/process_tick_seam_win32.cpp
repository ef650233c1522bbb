// Windows test programs share their tick counter and its seam with the modules they load (the
// plug-in, the test libraries), as libqelsys does on POSIX: each module's platform layer looks
// for this export of the program when it first reads the counter.
#include "platform/common/tick_seam.h"

extern "C" __declspec(dllexport) const platform::sys::SeamTable* qel_process_tick_seam() {
  return platform::sys::LocalSeam();
}
