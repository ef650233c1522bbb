// A loadable library with the version record 1.2.3.4 and one export.
#include "platform/version_record.h"

QEL_VERSION_RECORD(1, 2, 3, 4);

extern "C" __attribute__((visibility("default"))) int qel_test_answer() { return 42; }
