#include "plugin/ostrav_qel.h"

#include <boost/make_shared.hpp>

#include <cstdio>
#include <vector>

#include "core/qel_helper.h"
#include "host/host_functions.h"
#include "host/host_tables.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "platform/version.h"
#include "plugin/host_records.h"
#include "qos/qel_qos_reporter.h"
#include "qos/qel_report_ids.h"

boost::shared_ptr<OstravQel> g_root;
uint8_t g_rootCreated = 0;

namespace {
// Set once the static objects' teardown has released the root: at process exit the unload hook
// still follows, and must not touch what is destroyed by then. A plain flag outlives them all.
bool g_releasedAtExit = false;

struct RootReleaser {
  ~RootReleaser() {
    ReleaseRoot();
    g_releasedAtExit = true;
  }
};
}  // namespace

std::string ModuleFileVersion(platform::ModuleHandle module) {
  uint16_t parts[4] = {0, 0, 0, 0};
  const std::u16string path = platform::GetModuleFileName(module);
  if (path.empty() || !platform::ReadFileVersion(path, parts)) {
    for (uint16_t& part : parts) part = 0;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", static_cast<unsigned>(parts[0]),
                static_cast<unsigned>(parts[1]), static_cast<unsigned>(parts[2]),
                static_cast<unsigned>(parts[3]));
  return text;
}

bool OstravQel::Init(uint32_t hostVersion) {
  subject = boost::make_shared<QelEventSubject>();
  g_eventSubject = subject;

  bool ok = false;
  try {
    helper = MakeHelperCore();
    ok = helper && helper->Init(subject);
  } catch (...) {
    // A helper core that cannot be built or started (no memory, no thread) is a failed start;
    // the report below says so.
    ok = false;
  }

  const uint32_t elapsed = platform::GetTickCount() - g_attachTick;
  const std::vector<int32_t> ints = {ok ? 0 : 1, static_cast<int32_t>(elapsed),
                                     static_cast<int32_t>(hostVersion),
                                     static_cast<int32_t>(kInterfaceVersion)};
  const std::vector<std::string> texts = {ModuleFileVersion(g_moduleHandle)};
  QelQosReporter::Instance().Report(kReportStartup, ints, texts);
  return ok;
}

void CreateRootOnce(uint32_t hostVersion) {
  if (g_rootCreated != 0) return;
  // Without the thread-local slots its threads need, no thread of the plug-in can run safely: the
  // start fails like a failed Init, before anything is made. Nothing is reported then, since the
  // report would need those threads; the host keeps running and the callbacks find no root.
  if (!platform::ThreadSlotsReady()) {
    g_rootCreated = 1;
    return;
  }
  // The reporter must outlive the root in every teardown. An unload runs the module's unload
  // hook first, which releases the root. A process that exits with the module still loaded
  // destroys the static objects before that hook, the last constructed first: the reporter
  // exists from here on, so the releaser constructed after it releases the root before the
  // reporter is destroyed.
  QelQosReporter::Instance();
  static RootReleaser releaser;
  try {
    g_root = boost::make_shared<OstravQel>();
    if (!g_root->Init(hostVersion)) g_root.reset();
  } catch (...) {
    g_root.reset();
  }
  g_rootCreated = 1;
}

void ReleaseRoot() noexcept {
  if (g_releasedAtExit) return;
  try {
    boost::shared_ptr<OstravQel> root;
    root.swap(g_root);
    root.reset();
  } catch (...) {
    // Teardown must finish whatever a component's stop threw; the host is unloading us.
  }
  g_eventSubject.reset();
}
