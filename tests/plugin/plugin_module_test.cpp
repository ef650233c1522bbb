// The built plug-in loaded as the host loads it: through the platform layer, by path, with IA
// looked up by name. The plug-in's code is in this program only for the test overlay library's
// install folder (fakes/); every case drives the module file.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/bridge_rig.h"
#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "host/host_tables.h"
#include "host_bytes.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "platform/version.h"
#include "support/process_counts.h"
#include "support/runtime_folder.h"
#include "support/temp_folder.h"
#include "unload/test_host.h"

namespace {

namespace fs = std::filesystem;
using namespace hostbytes;
using process_counts::DescriptorCount;
using process_counts::SettleTo;
using process_counts::ThreadCount;

std::u16string Wide(const std::string& text) { return std::u16string(text.begin(), text.end()); }

struct Plugin {
  platform::ModuleHandle module = nullptr;
  QelEntryPoint ia = nullptr;

  bool Load() {
    module = platform::LoadLibrary(Wide(QEL_PLUGIN_FILE));
    if (module == nullptr) return false;
    ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
    return ia != nullptr;
  }
  void Unload() {
    if (module != nullptr) platform::FreeLibrary(module);
    module = nullptr;
    ia = nullptr;
  }
};

struct IAResult {
  float result;
  QelHostFunctions* functions;
  int32_t functionsSize;
  QelPluginCallbacks* callbacks;
  int32_t callbacksSize;
};

QelHostFunctions* const kUntouchedFunctions = reinterpret_cast<QelHostFunctions*>(0x1111);
QelPluginCallbacks* const kUntouchedCallbacks = reinterpret_cast<QelPluginCallbacks*>(0x2222);

IAResult CallIA(const Plugin& plugin, uint32_t version) {
  IAResult r{-1.0f, kUntouchedFunctions, -7, kUntouchedCallbacks, -9};
  r.result = plugin.ia(version, &r.functions, &r.functionsSize, &r.callbacks, &r.callbacksSize);
  return r;
}

class PluginModuleTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(plugin.Load()); }
  void TearDown() override { plugin.Unload(); }
  RuntimeFolder runtime;
  Plugin plugin;
};

TEST_F(PluginModuleTest, VersionGate) {
  IAResult refused = CallIA(plugin, kInterfaceVersion - 1);
  EXPECT_EQ(refused.result, 0.0f);
  EXPECT_EQ(refused.functions, kUntouchedFunctions);
  EXPECT_EQ(refused.functionsSize, -7);
  EXPECT_EQ(refused.callbacks, kUntouchedCallbacks);
  EXPECT_EQ(refused.callbacksSize, -9);
  EXPECT_EQ(CallIA(plugin, 0).result, 0.0f);

  for (uint32_t version : {kInterfaceVersion, 0xFFFFFFFFu}) {
    IAResult accepted = CallIA(plugin, version);
    EXPECT_EQ(accepted.result, 1.0f) << std::hex << version;
    EXPECT_EQ(accepted.functionsSize, 32);
    EXPECT_EQ(accepted.callbacksSize, 88);
  }
}

TEST_F(PluginModuleTest, RepeatedCallsHandOutTheSameTables) {
  IAResult first = CallIA(plugin, kInterfaceVersion);
  ASSERT_EQ(first.result, 1.0f);
  const size_t threadsAfterFirst = ThreadCount();
  IAResult second = CallIA(plugin, 0x30000000u);
  ASSERT_EQ(second.result, 1.0f);
  EXPECT_EQ(second.functions, first.functions);
  EXPECT_EQ(second.callbacks, first.callbacks);
  EXPECT_EQ(second.functionsSize, 32);
  EXPECT_EQ(second.callbacksSize, 88);
  // Both tables are the module's own storage.
  EXPECT_EQ(platform::ModuleFromAddress(first.functions), plugin.module);
  EXPECT_EQ(platform::ModuleFromAddress(first.callbacks), plugin.module);
  // No second root: a second helper core would start a second set of threads.
  EXPECT_EQ(ThreadCount(), threadsAfterFirst);
}

// The callback table read as eleven raw pointers: slots 0 to 4 and 10 point into the module,
// 5 to 9 are null.
TEST_F(PluginModuleTest, CallbackSlots) {
  IAResult r = CallIA(plugin, kInterfaceVersion);
  ASSERT_EQ(r.result, 1.0f);
  void* slots[11];
  std::memcpy(slots, r.callbacks, sizeof slots);
  for (int i = 0; i < 11; ++i) {
    if (i >= 5 && i <= 9) {
      EXPECT_EQ(slots[i], nullptr) << "slot " << i;
    } else {
      ASSERT_NE(slots[i], nullptr) << "slot " << i;
      EXPECT_EQ(platform::ModuleFromAddress(slots[i]), plugin.module) << "slot " << i;
    }
  }
  // The host function table is zero until the host fills it.
  unsigned char zero[32] = {};
  EXPECT_EQ(std::memcmp(r.functions, zero, sizeof zero), 0);
}

// The game's swap chain, handed out by the host after IA, as a host may.
void* GetSwapChain() { return test_host::TheSwapChain(); }

// Null arrays, null texts and null records pass through the whole real plug-in (subject and
// helper core included) and arrive as the empty data they stand for: the page's snapshot
// afterwards shows exactly that. The module runs from an install folder beside the test overlay
// library.
TEST(PluginNullDataTest, NullHostDataArrivesAsEmptyData) {
  RuntimeFolder runtime;
  InstallOptions options;
  options.pluginPath = QEL_PLUGIN_FILE;
  InstallFolder folder(FakeVariant::kFull, options);
  FakeOverlayControl control(folder.overlayLibraryPath());
  ASSERT_TRUE(control.loaded());
  Plugin plugin;
  const std::string pluginFile = fs::path(QEL_PLUGIN_FILE).filename().string();
  plugin.module = platform::LoadLibrary(folder.directory16() + Wide(pluginFile));
  ASSERT_NE(plugin.module, nullptr);
  plugin.ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(plugin.module, "IA"));
  ASSERT_NE(plugin.ia, nullptr);
  IAResult r = CallIA(plugin, kInterfaceVersion);
  ASSERT_EQ(r.result, 1.0f);
  test_host::StoreSlot(r.functions->GetSwapChain, &GetSwapChain);
  QelPluginCallbacks* cb = r.callbacks;

  Block units(unit::kStride, 1, 0xCD);
  units.Put(0, unit::kNameId, static_cast<const char16_t*>(nullptr));
  units.PutByte(0, unit::kLocation, 0xFF);
  units.Put(0, unit::kLevel, static_cast<uint32_t>(0xFFFFFFFFu));
  units.Put(0, unit::kEquips, static_cast<const QelHostText*>(nullptr));
  units.Put(0, unit::kEquipCount, static_cast<uint64_t>(4));
  Block items(8, 2);
  items.Put(0, 0, static_cast<const char16_t*>(nullptr));
  items.Put(1, 0, static_cast<const char16_t*>(u"x"));
  Block info(gameinfo::kSize, 1);
  info.Put(0, gameinfo::kGameMode, static_cast<int32_t>(1));
  info.Put(0, gameinfo::kEntries, static_cast<const QelHostGameInfoEntry*>(nullptr));

  cb->OnUpdateStage(1, 0, 1, 0, 0);
  cb->OnActiveTraits(nullptr, 5);
  cb->OnBenchItems(nullptr, 3);
  cb->OnBenchItems(items.As<QelHostText>(), 2);
  cb->OnArmyUnits(nullptr, 2);
  cb->OnArmyUnits(units.As<QelHostUnit>(), 1);
  cb->OnGameInfo(nullptr, 2);  // game mode 0: the page for the default mode
  cb->OnGameInfo(info.As<QelHostGameInfo>(), 2);
  cb->OnWindowResize(0, 0, 0);
  cb->OnActiveTraits(nullptr, static_cast<size_t>(-1));

  // The page gets ready; once the overlay runs its worker shows the button. A "ready" from then
  // on is answered with the snapshot.
  ASSERT_TRUE(WaitUntil([&] { return control.PostPageMessage("{\"type\":\"ready\"}"); }));
  ASSERT_TRUE(WaitUntil([&] {
    for (const FakeOverlayCall& call : control.Calls("MVX_ShowView")) {
      if (call.args[1] == 1) return true;
    }
    return false;
  }));
  ASSERT_TRUE(control.PostPageMessage("{\"type\":\"ready\"}"));
  std::vector<FakeOverlayCall> posted = control.Calls("MVX_PostMessageToView");
  ASSERT_FALSE(posted.empty());
  // The unit: slot from the 0xCD filler, location the single byte 0xFF, level 0xFFFFFFFF written
  // as its signed reading, no name and no equips.
  EXPECT_STREQ(posted.back().text,
               "{\"armyUnits\":[{\"equips\":[],\"level\":-1,\"location\":255,\"nameId\":\"\","
               "\"slot\":-842150451}],\"benchItems\":[\"\",\"x\"],\"stage\":{\"phase\":0,"
               "\"roundIndex\":0,\"roundNumber\":1,\"stageNumber\":1,\"state\":0},\"traits\":[],"
               "\"type\":\"init\"}\n");
  const std::vector<FakeOverlayCall> created = control.Calls("MVX_CreateView");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_NE(std::u16string(created[0].wideText).find(u"game_mode=1090"), std::u16string::npos);
  plugin.Unload();
}

// The build puts the project's version into the module file.
TEST(PluginFileTest, CarriesTheProjectVersion) {
  uint16_t parts[4] = {0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF};
  ASSERT_TRUE(platform::ReadFileVersion(Wide(QEL_PLUGIN_FILE), parts));
  const std::string text = std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." +
                           std::to_string(parts[2]) + "." + std::to_string(parts[3]);
  EXPECT_EQ(text, QEL_PROJECT_VERSION);
}

// The Windows build checks the DLL's export table with objdump instead (tests/windows).
#if !defined(_WIN32)
TEST(PluginExportsTest, OnlyIAIsExported) {
  TempFolder folder;
  const fs::path listing = folder.path() / "symbols.txt";
  const std::string command = std::string("nm -D --defined-only '") + QEL_PLUGIN_FILE + "' > '" +
                              listing.string() + "' 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  std::ifstream in(listing);
  // Every defined dynamic symbol counts, the linker's own included: the version script hides
  // them all but IA.
  std::vector<std::string> defined;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string a, b, c;
    fields >> a >> b >> c;
    const std::string name = c.empty() ? b : c;  // "value type name" or "type name"
    if (!name.empty()) defined.push_back(name);
  }
  EXPECT_EQ(defined, std::vector<std::string>{"IA"});
}
#endif

// Load, start and unload the plug-in many times: every thread it started is gone and every
// descriptor it opened is closed each time, and each load starts from scratch. Descriptors count
// from the end of the first cycle: the system keeps what only the first start of a module in a
// process makes, whoever makes it (under Wine a directory object, the one of named objects that
// Boost.Thread's once flags use, and a mutant).
TEST(PluginLifecycleTest, LoadUnloadCyclesLeaveNothingBehind) {
  RuntimeFolder runtime;
  const size_t threadsBefore = process_counts::BaselineThreadCount();
  size_t descriptorsBefore = 0;
  for (size_t cycle = 0; cycle < 20; ++cycle) {
    SCOPED_TRACE(cycle);
    Plugin plugin;
    ASSERT_TRUE(plugin.Load());
    IAResult refused = CallIA(plugin, kInterfaceVersion - 1);
    EXPECT_EQ(refused.result, 0.0f);
    IAResult r = CallIA(plugin, kInterfaceVersion);
    ASSERT_EQ(r.result, 1.0f);
    EXPECT_EQ(r.callbacksSize, 88);
    r.callbacks->OnBenchItems(nullptr, 0);
    const size_t threadsRunning = ThreadCount();
    // The root's client channel runs threads: none means this load created no root.
    EXPECT_GT(threadsRunning, threadsBefore);
    plugin.Unload();
    EXPECT_EQ(platform::GetModuleHandle(fs::path(QEL_PLUGIN_FILE).filename().u16string()), nullptr)
        << "the module stayed mapped";
    EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore)
        << "threads while running: " << threadsRunning;
    // Nothing, the runtime's share of each load included.
    if (cycle == 0) descriptorsBefore = DescriptorCount();
    EXPECT_EQ(SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
    if (HasFailure()) break;
  }
}

// A host process that exits with the plug-in still loaded: the exit handlers tear the root down
// (bridge, client channel and reporter threads included) before the static objects go.
TEST(PluginLifecycleTest, ProcessExitWithThePluginLoaded) {
  RuntimeFolder runtime;
  EXPECT_EXIT(
      {
        Plugin plugin;
        if (!plugin.Load() || CallIA(plugin, kInterfaceVersion).result != 1.0f) std::_Exit(3);
        plugin.module = nullptr;  // never unloaded
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
