// The host unloads the plug-in while everything runs: the overlay library loaded and initialised,
// the worker and keyboard threads up, the client channel retrying for its companion. On Windows
// the unload runs in DllMain under the loader lock, where no thread can finish exiting; it must
// still stop every thread, shut the library down and return within its bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "host/host_tables.h"
#include "platform/module.h"
#include "unload/test_host.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kInterfaceVersion = 0x20260819;
using IAFunction = float (*)(uint32_t, QelHostFunctions**, int32_t*, QelPluginCallbacks**,
                             int32_t*);

void* GetSwapChain() { return test_host::TheSwapChain(); }

TEST(RunningPluginUnloadTest, FreeLibraryStopsEverythingWithinTheBounds) {
  InstallOptions options;
  options.pluginPath = QEL_PLUGIN_FILE;
  InstallFolder folder(FakeVariant::kFull, options);
  FakeOverlayControl overlay(folder.overlayLibraryPath());
  ASSERT_TRUE(overlay.loaded());

  const std::u16string file = fs::path(QEL_PLUGIN_FILE).filename().u16string();
  platform::ModuleHandle plugin = platform::LoadLibrary(folder.directory16() + file);
  ASSERT_NE(plugin, nullptr);
  auto ia = reinterpret_cast<IAFunction>(platform::GetProcAddress(plugin, "IA"));
  ASSERT_NE(ia, nullptr);
  QelHostFunctions* host = nullptr;
  QelPluginCallbacks* callbacks = nullptr;
  int32_t hostSize = 0, callbacksSize = 0;
  ASSERT_EQ(ia(kInterfaceVersion, &host, &hostSize, &callbacks, &callbacksSize), 1.0f);
  test_host::StoreSlot(host->GetWindowSize, &test_host::GetWindowSize);
  test_host::StoreSlot(host->GetSwapChain, &GetSwapChain);

  // The start thread finds the swap chain within a poll, loads the library, creates the button
  // and starts the worker and keyboard threads.
  ASSERT_TRUE(overlay.WaitForCalls([](const std::vector<FakeOverlayCall>& calls) {
    for (const FakeOverlayCall& call : calls) {
      if (std::strcmp(call.name, "MVX_CreateButton") == 0) return true;
    }
    return false;
  }));
  const QelHostGameInfo game{1, 1090, nullptr, nullptr, nullptr};
  callbacks->OnGameInfo(&game, 0);
  ASSERT_TRUE(overlay.WaitForCalls([](const std::vector<FakeOverlayCall>& calls) {
    for (const FakeOverlayCall& call : calls) {
      if (std::strcmp(call.name, "MVX_CreateView") == 0) return true;
    }
    return false;
  }));

  const auto start = Clock::now();
  platform::FreeLibrary(plugin);
  const auto took = Clock::now() - start;
  // Waited out, the bounds of the keyboard and worker threads alone would take 4 s; threads that
  // end when told leave at once.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_EQ(platform::GetModuleHandle(file), nullptr) << "the plug-in stayed mapped";
  EXPECT_EQ(overlay.Calls("MVX_Shutdown").size(), 1u) << "the unload shut the library down";
}

}  // namespace
