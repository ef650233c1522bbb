#include "observed_plugin.h"

namespace {
QelObservedHost g_host;
}

#if defined(_WIN32)
#define QEL_OBSERVED_EXPORT extern "C" __declspec(dllexport)
#else
#define QEL_OBSERVED_EXPORT extern "C" __attribute__((visibility("default")))
#endif

QEL_OBSERVED_EXPORT QelObservedHost* QelObservedHostLink() {
  return &g_host;
}

namespace observed {

QelObservedHost& Host() { return g_host; }

void Reset() {
  g_host = QelObservedHost();
  // The assignment above also emptied the sender, so it is set again here.
  g_host.sender = [](const tagZRQelReqQosReport& record) {
    SentReports().Add(record);
    return true;
  };
  SentReports().Clear();
}

ReportLog& SentReports() {
  static ReportLog* reports = new ReportLog();  // the module's threads may report until unload
  return *reports;
}

bool Plugin::Load(const char* path) {
  const std::string narrow(path);
  // Widens char by char, which requires an ASCII path.
  module = platform::LoadLibrary(std::u16string(narrow.begin(), narrow.end()));
  if (module == nullptr) return false;
  ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
  return ia != nullptr;
}

float Plugin::CallIA(uint32_t hostVersion) {
  QelHostFunctions* functions = nullptr;
  QelPluginCallbacks* table = nullptr;
  int32_t functionsSize = 0, callbacksSize = 0;
  const float result = ia(hostVersion, &functions, &functionsSize, &table, &callbacksSize);
  // A refused call leaves the table of an earlier accepted one in place.
  if (result == 1.0f) callbacks = table;
  return result;
}

void Plugin::Unload() {
  // Does nothing without a module, so the destructor may follow an explicit Unload.
  if (module != nullptr) platform::FreeLibrary(module);
  module = nullptr;
  ia = nullptr;
  callbacks = nullptr;
}

}  // namespace observed
