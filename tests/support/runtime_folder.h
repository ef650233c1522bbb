// A runtime folder of the test's own: a fresh private folder that XDG_RUNTIME_DIR names while the
// object lives, removed with everything in it afterwards. A pipe endpoint of a bare name has its
// socket there (loam_base_pipe<name>), so a test's pipes, and those of the plug-in it loads, never
// meet another test's or a companion client of the machine; a child process started meanwhile
// finds the folder in its environment. Windows pipe names have no folder and are machine-wide
// (make them unique with the process id): there the folder is only scratch room for the test, and
// SocketPath gives the pipe's full name. Use from the test's main thread, one at a time.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

#include "support/environment.h"
#include "support/temp_folder.h"

class RuntimeFolder {
 public:
  RuntimeFolder()
      : path_(MakeFreshFolder("run").string()), variable_("XDG_RUNTIME_DIR", path_) {
    std::error_code ignored;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
  }
  ~RuntimeFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  RuntimeFolder(const RuntimeFolder&) = delete;
  RuntimeFolder& operator=(const RuntimeFolder&) = delete;

  // The folder, without a final separator, as XDG_RUNTIME_DIR names it.
  const std::string& path() const { return path_; }

  // Where a peer meets the pipe endpoint of this bare name: its socket file; on Windows the
  // pipe's full name.
  std::string SocketPath(const std::string& bareName) const {
    return SocketPathIn(path_, bareName);
  }
  // The same for the runtime folder `folder` (a child process: the one in its environment).
  static std::string SocketPathIn(const std::string& folder, const std::string& bareName) {
#if defined(_WIN32)
    (void)folder;
    return "\\\\.\\pipe\\loam_base_pipe" + bareName;
#else
    return folder + "/loam_base_pipe" + bareName;
#endif
  }

 private:
  std::string path_;
  ScopedEnvironment variable_;
};
