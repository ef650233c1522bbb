// The process environment as the system reads it, and as child processes started afterwards get
// it. Use from the test's main thread.
#pragma once

#include <cstdlib>
#include <string>
#include <utility>

// Sets `name` to `value`. On Windows an empty value removes the variable.
inline void SetEnvironment(const std::string& name, const std::string& value) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

inline void UnsetEnvironment(const std::string& name) {
#if defined(_WIN32)
  _putenv_s(name.c_str(), "");
#else
  ::unsetenv(name.c_str());
#endif
}

// Sets a variable while the object lives, and then puts back what was there before.
class ScopedEnvironment {
 public:
  ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
    const char* old = std::getenv(name_.c_str());
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    SetEnvironment(name_, value);
  }
  ~ScopedEnvironment() {
    if (hadOld_) {
      SetEnvironment(name_, old_);
    } else {
      UnsetEnvironment(name_);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::string name_;
  std::string old_;
  bool hadOld_ = false;
};
