// qel_overlay_process, a stand-in for the overlay host and its web engines in the process check
// test of the Windows build, copied there under their file names:
//   qel_overlay_process MARKER [ENGINE COUNT]
// starts COUNT processes "ENGINE MARKER" and runs while the file MARKER exists, 60 s at most; the
// engines end the same way, and the host waits for them before it ends.
#include <process.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "support/wait.h"

namespace {

// _spawnv joins its arguments with spaces: each is quoted so that a path with spaces stays one.
std::string Quoted(const std::string& text) { return "\"" + text + "\""; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string marker = argv[1];
  std::vector<intptr_t> engines;
  if (argc >= 4) {
    const std::string engine = Quoted(argv[2]);
    const std::string engineMarker = Quoted(marker);
    const char* args[] = {engine.c_str(), engineMarker.c_str(), nullptr};
    for (int i = 0; i < std::atoi(argv[3]); ++i) {
      const intptr_t child = _spawnv(_P_NOWAIT, argv[2], args);
      if (child == -1) return 3;
      engines.push_back(child);
    }
  }
  WaitUntil([&marker] { return !std::filesystem::exists(marker); }, std::chrono::seconds(60),
            std::chrono::milliseconds(10));
  for (const intptr_t child : engines) {
    int status = 0;
    _cwait(&status, child, 0);
  }
  return 0;
}
