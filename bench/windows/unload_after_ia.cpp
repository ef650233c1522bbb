// qel_unload_after_ia: how long FreeLibrary of the built plug-in takes a moment after IA, while
// the threads IA made are starting and the overlay's start thread may be loading the overlay
// library; and, once the overlay runs, with a library whose MVX_Shutdown returns at once and with
// one whose MVX_Shutdown waits for a thread of its own (which cannot end under the loader lock).
// The Windows build's measuring program (scripts/windows.sh bench runs it under Wine); the
// figures are in bench/README.md.
//
//   qel_unload_after_ia [CYCLES [PLUGIN]]
//     CYCLES unloads per case (default 40); PLUGIN another build of the plug-in to measure, for a
//     comparison in the same run (default: the one of this build)
//
// Each case loads the plug-in from an install folder beside the test overlay library, calls IA,
// gives the host a swap chain at once (or none), waits 0 or 5 ms, or until the overlay runs, and
// frees the module. It prints the median, p99 and worst time per case and p99 against the 500 ms
// target; it exits non-zero only when a load fails or the module stays mapped. The running cases
// take a quarter of the cycles.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_overlay_control.h"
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

void Print(const std::string& name, const std::vector<double>& took) {
  const double p99 = Percentile(took, 0.99);
  std::printf("%-48s %8.1f %8.1f %8.1f %10.2f\n", name.c_str(), Percentile(took, 0.5), p99,
              *std::max_element(took.begin(), took.end()), p99 / kTargetMs);
}

bool Called(const FakeOverlayCall& call, const char* name) {
  return std::string(call.name) == name;
}

// Waits until the overlay runs: button made, then, after a game information, the view made by
// the worker.
bool Running(FakeOverlayControl& overlay, loaded_plugin::LoadedPlugin& plugin) {
  const auto made = [&overlay](const char* name) {
    return overlay.WaitForCalls([name](const std::vector<FakeOverlayCall>& calls) {
      return std::any_of(calls.begin(), calls.end(),
                         [name](const FakeOverlayCall& call) { return Called(call, name); });
    });
  };
  if (!made("MVX_CreateButton")) return false;
  const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
  plugin.callbacks()->OnGameInfo(&game, 0);
  return made("MVX_CreateView");
}

struct Case {
  std::string name;
  bool swapChain;
  int delayMs;     // after IA; -1: until the overlay runs (its button is made)
  bool ownThread;  // the library's Shutdown waits for a thread of its own
};

}  // namespace

int main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  InstallOptions options;
  options.pluginPath = argc > 2 ? argv[2] : QEL_PLUGIN_FILE;
  InstallFolder folder(FakeVariant::kFull, options);
  const std::u16string file = std::filesystem::path(options.pluginPath).filename().u16string();
  FakeOverlayControl overlay(folder.overlayLibraryPath());
  std::printf("%-48s %8s %8s %8s %10s\n", "FreeLibrary", "p50 ms", "p99 ms", "max ms", "p99/500ms");
  const Case cases[] = {
      {"0 ms after IA, no swap chain yet", false, 0, false},
      {"5 ms after IA, no swap chain yet", false, 5, false},
      {"0 ms after IA, swap chain at once", true, 0, false},
      {"5 ms after IA, swap chain at once", true, 5, false},
      {"overlay running", true, -1, false},
      {"overlay running, its Shutdown waits for a thread", true, -1, true},
  };
  for (const Case& c : cases) {
    std::vector<double> took;
    const int runs = c.delayMs < 0 ? std::max(1, cycles / 4) : cycles;
    for (int i = 0; i < runs; ++i) {
      overlay.Reset();
      overlay.RunOwnThread(c.ownThread);
      loaded_plugin::LoadedPlugin plugin(folder.directory16() + file);
      if (!plugin.valid()) {
        std::fprintf(stderr, "cannot load the plug-in or IA refused it\n");
        return 1;
      }
      if (c.swapChain) plugin.GiveSwapChain();
      if (c.delayMs >= 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
      } else if (!Running(overlay, plugin)) {
        std::fprintf(stderr, "the overlay did not start\n");
        return 1;
      }
      took.push_back(plugin.Free());
      if (platform::GetModuleHandle(file) != nullptr) {
        std::fprintf(stderr, "the plug-in stayed mapped\n");
        return 1;
      }
    }
    Print(c.name, took);
  }
  overlay.RunOwnThread(false);
  return 0;
}
