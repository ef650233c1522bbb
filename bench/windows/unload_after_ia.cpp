// qel_unload_after_ia: how long FreeLibrary of the built plug-in takes a moment after IA, while
// the threads IA made are starting and the overlay's start thread may be loading the overlay
// library. The Windows build's measuring program (scripts/windows.sh bench runs it under Wine);
// the figures are in bench/README.md.
//
//   qel_unload_after_ia [CYCLES [PLUGIN]]
//     CYCLES unloads per case (default 40); PLUGIN another build of the plug-in to measure, for a
//     comparison in the same run (default: the one of this build)
//
// Each case loads the plug-in from an install folder beside the test overlay library, calls IA,
// gives the host a swap chain at once (or none), waits 0 or 5 ms and frees the module. It prints
// the median, p99 and worst time per case and p99 against the 500 ms target; it exits non-zero
// only when a load fails or the module stays mapped.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/install_folder.h"
#include "unload/loaded_plugin.h"
#include "platform/module.h"

namespace {

constexpr double kTargetMs = 500;

double Percentile(std::vector<double> sorted, double share) {
  std::sort(sorted.begin(), sorted.end());
  const size_t index = static_cast<size_t>(share * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[index];
}

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  InstallOptions options;
  options.pluginPath = argc > 2 ? argv[2] : QEL_PLUGIN_FILE;
  InstallFolder folder(FakeVariant::kFull, options);
  const std::u16string file = std::filesystem::path(options.pluginPath).filename().u16string();
  std::printf("%-44s %8s %8s %8s %10s\n", "FreeLibrary after IA", "p50 ms", "p99 ms", "max ms",
              "p99/500ms");
  for (const bool swapChain : {false, true}) {
    for (const int delayMs : {0, 5}) {
      std::vector<double> took;
      for (int i = 0; i < cycles; ++i) {
        loaded_plugin::LoadedPlugin plugin(folder.directory16() + file);
        if (!plugin.valid()) {
          std::fprintf(stderr, "cannot load the plug-in or IA refused it\n");
          return 1;
        }
        if (swapChain) plugin.GiveSwapChain();
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        took.push_back(plugin.Free());
        if (platform::GetModuleHandle(file) != nullptr) {
          std::fprintf(stderr, "the plug-in stayed mapped\n");
          return 1;
        }
      }
      const std::string name = std::to_string(delayMs) + " ms, " +
                               (swapChain ? "swap chain at once" : "no swap chain yet");
      const double p99 = Percentile(took, 0.99);
      std::printf("%-44s %8.1f %8.1f %8.1f %10.2f\n", name.c_str(), Percentile(took, 0.5), p99,
                  *std::max_element(took.begin(), took.end()), p99 / kTargetMs);
    }
  }
  return 0;
}
