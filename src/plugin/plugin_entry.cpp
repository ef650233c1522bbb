#include "plugin/plugin_entry.h"

#include "host/host_functions.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "plugin/host_records.h"
#include "plugin/ostrav_qel.h"

namespace {
QelPluginCallbacks g_pluginCallbacks{};
}

extern "C" float IA(uint32_t hostVersion, QelHostFunctions** hostFunctions,
                    int32_t* hostFunctionsSize, QelPluginCallbacks** callbacks,
                    int32_t* callbacksSize) {
  // An older host gets 0 with its out-pointers untouched; a newer one is accepted.
  if (hostVersion < kInterfaceVersion) return 0.0f;

  g_pluginCallbacks.OnUpdateStage = QelOnUpdateStage;
  g_pluginCallbacks.OnActiveTraits = QelOnActiveTraits;
  g_pluginCallbacks.OnBenchItems = QelOnBenchItems;
  g_pluginCallbacks.OnArmyUnits = QelOnArmyUnits;
  g_pluginCallbacks.OnGameInfo = QelOnGameInfo;
  g_pluginCallbacks.OnWindowResize = QelOnWindowResize;

  *hostFunctions = &HostFunctionTable();
  *hostFunctionsSize = static_cast<int32_t>(sizeof(QelHostFunctions));
  *callbacks = &g_pluginCallbacks;
  *callbacksSize = static_cast<int32_t>(sizeof(QelPluginCallbacks));

  // Later calls create no second root, and a failed start still returns 1.
  CreateRootOnce(hostVersion);
  return 1.0f;
}

void OnProcessAttach() {
  // IA's own address identifies this module rather than the host's executable.
  g_moduleHandle = platform::ModuleFromAddress(reinterpret_cast<const void*>(&IA));
  g_attachTick = platform::GetTickCount();
}

void OnProcessDetach() { ReleaseRoot(); }

void OnProcessExit() {
  // Never freed: the system takes the memory back with the process.
  static auto* const kept = new boost::shared_ptr<OstravQel>();
  // Leaves g_root empty, so a later ReleaseRoot has no root to destroy.
  kept->swap(g_root);
}
