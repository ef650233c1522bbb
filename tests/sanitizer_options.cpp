// Sanitizer settings built into every test program of a sanitizer build, so that a report fails
// the test however the program is started: by ctest with or without a preset, or by hand. The
// runtimes read these first; ASAN_OPTIONS, UBSAN_OPTIONS and TSAN_OPTIONS still override them.
#define QEL_SANITIZER_DEFAULTS extern "C" __attribute__((visibility("default"), used)) const char*

QEL_SANITIZER_DEFAULTS __asan_default_options() {
  return "detect_leaks=1:abort_on_error=1:halt_on_error=1";
}

QEL_SANITIZER_DEFAULTS __ubsan_default_options() { return "print_stacktrace=1:halt_on_error=1"; }

QEL_SANITIZER_DEFAULTS __tsan_default_options() {
  return "halt_on_error=1:second_deadlock_stack=1";
}

// The dynamic loader serialises dlopen and dlclose by a lock of its own that ThreadSanitizer does
// not see, so two threads that unload libraries one after the other look like a race inside it.
QEL_SANITIZER_DEFAULTS __tsan_default_suppressions() { return "race:_dl_close_worker\n"; }
