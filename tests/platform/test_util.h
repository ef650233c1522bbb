// Helpers of the platform tests: a fresh folder per test, and polling with a real-time deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/wait.h"
#include "platform/clock.h"

namespace qel_test {

// Polls `done` until it holds or `seconds` of real time pass.
template <typename Predicate>
bool WaitUntil(Predicate done, int seconds = kTestWaitSeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A fresh folder for one test, removed with everything in it afterwards.

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> serial{0};
    path_ = std::filesystem::temp_directory_path() /
            ("qel_platform_" + std::to_string(platform::GetCurrentProcessId()) + "_" +
             std::to_string(serial++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

  std::filesystem::path Write(const std::string& name, const std::string& bytes) const {
    const auto file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};

inline std::u16string Wide(const std::filesystem::path& path) { return path.u16string(); }

#if defined(_WIN32)
// This process's open handles (handle_count_win32.cpp, away from the macros of <windows.h>).
size_t HandleCount();
#endif

// Sets or removes a variable of the process environment, where the system reads it too.
inline void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value);  // an empty value removes the variable
#else
  setenv(name, value, 1);
#endif
}

inline void UnsetEnv(const char* name) {
#if defined(_WIN32)
  _putenv_s(name, "");
#else
  unsetenv(name);
#endif
}

}  // namespace qel_test
