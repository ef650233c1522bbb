// A loadable library with the file version 1.2.3.4 and one export. The version is the resource of
// versioned_lib.rc on Windows and the record of versioned_lib_record.cpp on POSIX.
#include "test_export.h"

QEL_TEST_EXPORT int qel_test_answer() { return 42; }
