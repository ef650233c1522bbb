// The export and the process-attach hooks of the plug-in module.
//
// Threads: IA runs on the host's thread (never two at once); the attach and detach hooks on the
// loader's thread.
#pragma once

#include <cstdint>

#include "host/host_tables.h"

// QEL_EXPORT: see platform/module.h.
extern "C" QEL_EXPORT float IA(uint32_t hostVersion, QelHostFunctions** hostFunctions,
                               int32_t* hostFunctionsSize, QelPluginCallbacks** callbacks,
                               int32_t* callbacksSize);

// Records the module handle and the attach tick (the backend's load hook calls it).
void OnProcessAttach();
// Tears the root down before the module's static objects go (the backend's unload hook).
void OnProcessDetach();
// The process is ending and its other threads are gone (Windows only): the root is left as it
// is, so that neither this hook nor the static destructors after it tear it down.
void OnProcessExit();
