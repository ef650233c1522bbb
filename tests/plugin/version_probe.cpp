// A small module that carries a file version record (when QEL_PROBE_VERSION is defined) and
// nothing else of note, for reading module file versions.
#include "platform/version_record.h"

#if defined(QEL_PROBE_VERSION)
QEL_VERSION_RECORD(QEL_PROBE_VERSION);
#endif

extern "C" __attribute__((visibility("default"))) int QelVersionProbe() { return 1; }
