// qel_test_child, a child process for the platform tests:
//   qel_test_child FILE             runs while FILE exists, at most 60 seconds
//   qel_test_child --exit-running LIB
//                                   loads the unload test library LIB, starts its threads (one
//                                   never ends) and lets the process end with them running
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/module.h"
#include "unload_lib.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  if (std::string(argv[1]) == "--exit-running") {
    if (argc < 3) return 2;
    static UnloadRecord record;
    platform::ModuleHandle lib = platform::LoadLibrary(std::filesystem::path(argv[2]).u16string());
    auto start = reinterpret_cast<UnloadStart>(platform::GetProcAddress(lib, "qel_unload_start"));
    if (start == nullptr || start(&record, 1, 1) == 0) return 3;
    return 0;  // the library's threads still run
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(argv[1]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
