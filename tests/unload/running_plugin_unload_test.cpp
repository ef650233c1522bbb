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

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr uint32_t kInterfaceVersion = 0x20260819;
using IAFunction = float (*)(uint32_t, QelHostFunctions**, int32_t*, QelPluginCallbacks**,
                             int32_t*);

// The game's swap chain: slot 12 of its table is GetDesc, which starts with width and height.
int32_t SwapChainGetDesc(void* self, void* desc) {
  const uint32_t size[2] = {1920, 1080};
  std::memcpy(desc, size, sizeof size);
  return 0;
}
struct SwapChain {
  void* const* table;
};
void* const* SwapChainTable() {
  static void* table[18] = {};
  table[12] = reinterpret_cast<void*>(&SwapChainGetDesc);
  return table;
}
SwapChain g_swapChain{SwapChainTable()};

// The plug-in reads a slot with one relaxed load while the host may still be filling it.
template <typename Slot>
void StoreSlot(Slot& slot, Slot value) {
#if defined(__GNUC__) || defined(__clang__)
  __atomic_store_n(&slot, value, __ATOMIC_RELAXED);
#else
  *static_cast<volatile Slot*>(&slot) = value;
#endif
}

void* GetSwapChain() { return &g_swapChain; }
void GetWindowSize(int32_t* width, int32_t* height, int32_t*) {
  *width = 1920;
  *height = 1080;
}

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
  StoreSlot(host->GetWindowSize, &GetWindowSize);
  StoreSlot(host->GetSwapChain, &GetSwapChain);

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
