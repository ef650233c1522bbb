// A loadable library with the file version 1.2.3.4 and one export. On Windows the version is the
// resource of versioned_lib.rc.
#include "platform/version_record.h"
#include "test_export.h"

QEL_VERSION_RECORD(1, 2, 3, 4);

QEL_TEST_EXPORT int qel_test_answer() { return 42; }
