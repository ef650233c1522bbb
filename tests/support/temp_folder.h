// Fresh folders for tests: each one new, below the system's temporary folder, named after a tag,
// this process and a count, so that tests running side by side never share one and a folder left
// behind by an earlier run is passed over.
#pragma once

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

#include <atomic>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

// Makes a new empty folder and returns its path; the caller removes it. Throws when none can be
// made: a test has nothing to work in then, and an empty path must never reach a removal.
inline std::filesystem::path MakeFreshFolder(const std::string& tag) {
  static std::atomic<unsigned> serial{0};
#if defined(_WIN32)
  const long process = _getpid();
#else
  const long process = ::getpid();
#endif
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::filesystem::path folder =
        base / ("qel-" + tag + "-" + std::to_string(process) + "-" + std::to_string(serial++));
    // False without an error: the folder is there already (left by an earlier run).
    if (std::filesystem::create_directory(folder)) return folder;
  }
  throw std::runtime_error("no fresh folder below " + base.string());
}

// A fresh folder for the lifetime of the object, removed with everything in it afterwards.
class TempFolder {
 public:
  explicit TempFolder(const std::string& tag = "test") : path_(MakeFreshFolder(tag)) {}
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // Writes `bytes` to the file `name` in the folder and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& bytes) const {
    const std::filesystem::path file = path_ / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }

 private:
  std::filesystem::path path_;
};
