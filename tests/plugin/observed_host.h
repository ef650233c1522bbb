// The link between a test program and the observed plug-in module: the real plug-in (entry,
// callbacks, subject, root, reporter, unload hooks) built around a helper core without overlay
// bridge, whose client channel is the test program's sender (observed_module.cpp).
//
// The test program defines and exports QelObservedHostLink; the module finds it when it is
// loaded (POSIX: as a weak symbol, Windows: in the program's export table). Everything the module takes from it is read once, in
// the root's creation on the thread that calls IA.
#pragma once

#include <boost/weak_ptr.hpp>

#include "core/qel_event.h"
#include "qos/qel_qos_reporter.h"

struct QelObservedHost {
  // Registered with the module's subject ahead of the helper core.
  boost::weak_ptr<IQelEvent> observer;
  // Becomes the module reporter's sender when the helper core starts its channel; the channel
  // counts as connected from then until it is stopped.
  QosSender sender;
  // The helper core's Init fails: the root is discarded after report 10040.
  bool helperFails = false;
};

extern "C" QelObservedHost* QelObservedHostLink();
