// Two small DLLs for the DLL table check: the dependency exports one function; the probe exports
// IA and one name too many, imports the dependency, looks up a test seam's export of the program
// and a test seam's environment variable, links winpthreads, holds a thread_local object with a
// destructor and keeps its symbols.
#if defined(QEL_DLL_CHECK_DEPENDENCY)
extern "C" __declspec(dllexport) int QelDllCheckDependency() { return 3; }
#else
#include <windows.h>
#if defined(__MINGW32__)
#include <pthread.h>
#endif

extern "C" __declspec(dllimport) int QelDllCheckDependency();
#if defined(__MINGW32__)
struct Ended {
  int uses = 0;
  ~Ended() { uses = 0; }
};
thread_local Ended t_ended;
#endif
extern "C" __declspec(dllexport) float IA() {
#if defined(__MINGW32__)
  if (pthread_self() == 0) return -1.0f;
  ++t_ended.uses;
#endif
  const bool seam = ::GetProcAddress(::GetModuleHandleW(nullptr), "qel_process_tick_seam") != nullptr;
  const DWORD variable = ::GetEnvironmentVariableW(L"QEL_SETTINGS_FILE", nullptr, 0);
  return static_cast<float>(QelDllCheckDependency() + (seam ? 1 : 0) + (variable != 0 ? 1 : 0));
}
extern "C" __declspec(dllexport) int QelDllCheckExtra() { return 4; }
#endif
