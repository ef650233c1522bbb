// A small module that carries the file version record 1.2.3.4 when QEL_PROBE_HAS_VERSION is
// defined, and nothing else of note, for reading module file versions.
#include "platform/version_record.h"

#if defined(QEL_PROBE_HAS_VERSION)
QEL_VERSION_RECORD(1, 2, 3, 4);
#endif

extern "C" __attribute__((visibility("default"))) int QelVersionProbe() { return 1; }
