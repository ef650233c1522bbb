// The host unloads the plug-in while everything runs: the overlay library loaded and initialised,
// the worker and keyboard threads up, the client channel retrying for its companion; or right
// after IA, while the threads IA made are still starting. On Windows the unload runs in DllMain
// under the loader lock, where no thread can finish exiting, nor a new one get through its
// start-up; it must still stop every thread, shut the library down and return within its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "unload/loaded_plugin.h"

namespace {

namespace fs = std::filesystem;
using loaded_plugin::LoadedPlugin;

// The plug-in installed beside the test overlay library, and its file name there.
struct InstalledPlugin {
  static InstallOptions Options() {
    InstallOptions options;
    options.pluginPath = QEL_PLUGIN_FILE;
    return options;
  }
  std::u16string path() const { return folder.directory16() + file; }

  InstallFolder folder{FakeVariant::kFull, Options()};
  const std::u16string file = fs::path(QEL_PLUGIN_FILE).filename().u16string();
};

bool Called(const std::vector<FakeOverlayCall>& calls, const char* name) {
  for (const FakeOverlayCall& call : calls) {
    if (std::strcmp(call.name, name) == 0) return true;
  }
  return false;
}

// The start thread finds the swap chain within a poll, loads the library, creates the button
// and starts the worker and keyboard threads; told the game, the worker makes the view.
void RunUntilTheViewIsMade(LoadedPlugin& plugin, const FakeOverlayControl& overlay) {
  plugin.GiveSwapChain();
  ASSERT_TRUE(overlay.WaitForCalls(
      [](const std::vector<FakeOverlayCall>& calls) { return Called(calls, "MVX_CreateButton"); }));
  const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
  plugin.callbacks()->OnGameInfo(&game, 0);
  ASSERT_TRUE(overlay.WaitForCalls(
      [](const std::vector<FakeOverlayCall>& calls) { return Called(calls, "MVX_CreateView"); }));
}

TEST(RunningPluginUnloadTest, FreeLibraryStopsEverythingWithinTheBounds) {
  const InstalledPlugin installed;
  FakeOverlayControl overlay(installed.folder.overlayLibraryPath());
  ASSERT_TRUE(overlay.loaded());

  LoadedPlugin plugin(installed.path());
  ASSERT_TRUE(plugin.valid());
  ASSERT_NO_FATAL_FAILURE(RunUntilTheViewIsMade(plugin, overlay));

  // Waited out, the bounds of the keyboard and worker threads alone would take 4 s; threads that
  // end when told leave at once.
  EXPECT_LT(plugin.Free(), 4000);
  EXPECT_EQ(platform::GetModuleHandle(installed.file), nullptr) << "the plug-in stayed mapped";
  EXPECT_EQ(overlay.Calls("MVX_Shutdown").size(), 1u) << "the unload shut the library down";
}

// The library's MVX_Shutdown stops a thread of its own and waits for it to end, as a library may.
// On Windows that thread cannot end while the host's FreeLibrary holds the loader lock, so the
// wait would last for good; the plug-in runs the library's teardown on its worker there and gives
// up on it with the worker after its 2 s bound, leaving the library loaded.
TEST(RunningPluginUnloadTest, LibraryShutdownThatWaitsForItsOwnThreadIsBounded) {
  const InstalledPlugin installed;
  FakeOverlayControl overlay(installed.folder.overlayLibraryPath());
  ASSERT_TRUE(overlay.loaded());
  overlay.RunOwnThread(true);

  LoadedPlugin plugin(installed.path());
  ASSERT_TRUE(plugin.valid());
  // The worker runs when the unload comes.
  ASSERT_NO_FATAL_FAILURE(RunUntilTheViewIsMade(plugin, overlay));

  const double tookMs = plugin.Free();
  overlay.RunOwnThread(false);
  EXPECT_EQ(platform::GetModuleHandle(installed.file), nullptr) << "the plug-in stayed mapped";
  ASSERT_EQ(overlay.Calls("MVX_Shutdown").size(), 1u);
  const uint32_t shutDownBy = overlay.Calls("MVX_Shutdown")[0].threadId;
#if defined(_WIN32)
  EXPECT_EQ(shutDownBy, overlay.Calls("MVX_CreateView")[0].threadId) << "not on the worker";
  // The worker's 2 s bound, then the rest of the unload; generous for a loaded machine.
  EXPECT_LT(tookMs, 4000);
#else
  // dlclose's lock lets the library's thread end: the unloading thread shuts the library down,
  // and Shutdown returns at once.
  EXPECT_EQ(shutDownBy, platform::GetCurrentThreadId());
  EXPECT_LT(tookMs, 1500);
#endif
}

// IA starts the client channel's threads and the overlay's start thread, which loads the overlay
// library as soon as the game has its swap chain. Unloaded a moment later, a thread that has not
// begun its routine, or waits inside the system's loader, is given up at once: on Windows the
// unload holds the lock both wait for, and waited for, each would take its whole 2 s bound.
TEST(RunningPluginUnloadTest, FreeLibrarySoonAfterIAIsPrompt) {
  const InstalledPlugin installed;
  static const struct {
    int delayMs;
    bool swapChain;
  } cases[] = {
      {0, false}, {5, false},
#if defined(_WIN32)
      // On POSIX a start thread inside dlopen waits for dlclose's lock; it is given up on after
      // its 2 s bound and ends when dlopen returns (README, "What the plug-in guarantees").
      {0, true},  {0, true},  {5, true}, {5, true},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("FreeLibrary " + std::to_string(c.delayMs) + " ms after IA" +
                 (c.swapChain ? ", swap chain at once" : ""));
    LoadedPlugin plugin(installed.path());
    ASSERT_TRUE(plugin.valid());
    if (c.swapChain) plugin.GiveSwapChain();
    std::this_thread::sleep_for(std::chrono::milliseconds(c.delayMs));
    // Generous for a loaded machine; the figures are in bench/README.md.
    EXPECT_LT(plugin.Free(), 1500);
    EXPECT_EQ(platform::GetModuleHandle(installed.file), nullptr) << "the plug-in stayed mapped";
  }
}

}  // namespace
