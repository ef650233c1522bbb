// Two small DLLs for the DLL table check: the dependency exports one function; the probe exports
// IA and one name too many, and imports the dependency.
#if defined(QEL_DLL_CHECK_DEPENDENCY)
extern "C" __declspec(dllexport) int QelDllCheckDependency() { return 3; }
#else
extern "C" __declspec(dllimport) int QelDllCheckDependency();
extern "C" __declspec(dllexport) float IA() { return static_cast<float>(QelDllCheckDependency()); }
extern "C" __declspec(dllexport) int QelDllCheckExtra() { return 4; }
#endif
