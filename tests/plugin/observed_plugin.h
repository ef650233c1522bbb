// The host side of the observed plug-in module (observed_host.h): loads a module file through
// the platform layer as the game's host does, calls IA, and records every quality report the
// module's reporter sends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_tables.h"
#include "observed_host.h"
#include "platform/module.h"
#include "sent_reports.h"

namespace observed {

// The program's link, handed to the module when its root is created. Reset() before each load.
QelObservedHost& Host();
// Clears the link and the recorded reports; the sender records into SentReports().
void Reset();

ReportLog& SentReports();

struct Plugin {
  platform::ModuleHandle module = nullptr;
  QelEntryPoint ia = nullptr;
  QelPluginCallbacks* callbacks = nullptr;

  bool Load(const char* path);
  // IA with valid out-pointers; keeps the callback table of an accepted call.
  float CallIA(uint32_t hostVersion);
  void Unload();
  ~Plugin() { Unload(); }
};

}  // namespace observed
