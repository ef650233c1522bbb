// qel_test_child FILE: a child process for the process snapshot tests. It runs while FILE
// exists, at most 60 seconds.
#include <chrono>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::filesystem::exists(argv[1]) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return 0;
}
