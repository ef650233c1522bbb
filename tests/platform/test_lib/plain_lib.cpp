// A loadable library without a version record.
#include "test_export.h"

QEL_TEST_EXPORT int qel_test_plain() { return 7; }
