// The Windows side of qel_test::HandleCount (test_util.h), away from the macros of <windows.h>.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstddef>

#include "support/process_census_win32.h"

namespace qel_test {

size_t HandleCount() { return census::HandleCount(); }

}  // namespace qel_test
