// The file version of the versioned test library on POSIX: 1.2.3.4, as versioned_lib.rc gives it on
// Windows.
#include "platform/posix/version_record_posix.h"

QEL_VERSION_RECORD(1, 2, 3, 4);
