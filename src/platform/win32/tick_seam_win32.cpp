// Which tick counter and seam a module follows (common/tick_seam.h): each module of ours keeps its
// own over the system's and follows no other module's. Test modules link
// tests/seams/follow_program_tick_seam_win32.cpp in place of this file, so that they follow the
// counter and seam of the test program that loads them; an object of a module wins over this
// member of the platform library, which is then never linked in.
#include "platform/common/tick_seam.h"

namespace platform {
namespace clock_source {

const sys::SeamTable* ProcessSeam() { return nullptr; }

}  // namespace clock_source
}  // namespace platform
