#include "robust/plugin_rig.h"

#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <chrono>
#include <thread>

#include "core/qel_helper.h"
#include "host/host_functions.h"
#include "ipc/qel_quiren_ipc.h"
#include "overlay/qel_overlay_bridge.h"
#include "platform/clock.h"
#include "platform/thread.h"
#include "unload/test_host.h"
#include "plugin/ostrav_qel.h"
#include "plugin/plugin_entry.h"

namespace {
// Read when the channel factory runs, not when the core is made, so the rig's constructor sets it
// before Load.
std::atomic<bool> g_withChannel{false};
// The bridge the root's helper core made last, for the rig to see when it runs.
boost::mutex g_bridgeLock;
// Weak, so that watching the bridge does not keep it alive past its owners.
boost::weak_ptr<QelOverlayBridge> g_lastBridge;
}  // namespace

// The root's helper core, as the module makes it, with the channel only when the rig asks.
boost::shared_ptr<QelHelper> MakeHelperCore() {
  QelHelper::BridgeFactory makeBridge = []() -> boost::shared_ptr<IQelOverlayBridge> {
    boost::shared_ptr<QelOverlayBridge> bridge = boost::make_shared<QelOverlayBridge>();
    boost::mutex::scoped_lock lock(g_bridgeLock);
    g_lastBridge = bridge;
    return bridge;
  };
  QelHelper::ChannelFactory makeChannel = []() -> boost::shared_ptr<IQelClientChannel> {
    if (!g_withChannel.load()) return boost::shared_ptr<IQelClientChannel>();
    return robust::MakeChannel();
  };
  return boost::make_shared<QelHelper>(makeBridge, makeChannel);
}

namespace robust {

HostDeliveries::HostDeliveries(int count, const Namer& name) {
  auto text = [&](const std::u16string& kind, int i) {
    texts.push_back(name(kind, i));
    return texts.back().c_str();
  };
  equips.resize(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    traits.push_back({text(u"trait", i), i, i + 1});
    bench.push_back(text(u"bench", i));
    equips[i] = {text(u"equipA", i), text(u"equipB", i)};
    units.push_back({text(u"unit", i), i, static_cast<uint8_t>(i), 3u, equips[i].data(), 2});
  }
}

void Gate::Close() {
  std::lock_guard<std::mutex> guard(mutex_);
  closed_ = true;
}

void Gate::Open() {
  std::lock_guard<std::mutex> guard(mutex_);
  closed_ = false;
  opened_.notify_all();
}

// The count rises under the same lock that the wait gives up, so once Waiting() shows a caller,
// that caller is really held. Passing an open gate raises and lowers it under one lock, unseen
// from outside. A gate closed again before a woken caller retakes the lock keeps holding it, as
// the predicate is checked anew.
void Gate::Pass() {
  std::unique_lock<std::mutex> guard(mutex_);
  ++waiting_;
  opened_.wait(guard, [this] { return !closed_; });
  --waiting_;
}

int Gate::Waiting() const {
  std::lock_guard<std::mutex> guard(mutex_);
  return waiting_;
}

std::atomic<FakeGame::Answer> FakeGame::addTeam{FakeGame::Answer::kOk};
std::atomic<FakeGame::Answer> FakeGame::deleteTeam{FakeGame::Answer::kOk};
std::atomic<FakeGame::Answer> FakeGame::windowSize{FakeGame::Answer::kOk};
std::atomic<FakeGame::Answer> FakeGame::swapChain{FakeGame::Answer::kOk};
std::atomic<int32_t> FakeGame::descResult{0};
std::atomic<int32_t> FakeGame::width{1920};
std::atomic<int32_t> FakeGame::height{1080};
std::atomic<int> FakeGame::addTeamCalls{0};
std::atomic<int> FakeGame::deleteTeamCalls{0};
Gate FakeGame::held;

namespace {

// Writes width at byte 0 and height at byte 4, so `desc` needs room for 8 bytes. The size is
// stored even when the result is a failure.
int32_t GetDesc(void*, void* desc) {
  const uint32_t w = static_cast<uint32_t>(FakeGame::width.load());
  const uint32_t h = static_cast<uint32_t>(FakeGame::height.load());
  std::memcpy(desc, &w, 4);
  std::memcpy(static_cast<char*>(desc) + 4, &h, 4);
  return FakeGame::descResult.load();
}

// Imitates an object whose first word points to its function table: reading the returned pointer
// yields `table`, and entry 12 there is GetDesc. Both are static, so the pointer outlives the
// call.
void* SwapChainObject() {
  static void* table[16] = {};
  table[12] = reinterpret_cast<void*>(&GetDesc);
  static void* const* object = table;
  return &object;
}

QelHostText HostAddTeam(QelHostText name, QelHostText) {
  // Counted before the gate, so a test can see the call while it is still held.
  ++FakeGame::addTeamCalls;
  FakeGame::Answer answer = FakeGame::addTeam.load();
  if (answer == FakeGame::Answer::kHeld) {
    FakeGame::held.Pass();
    answer = FakeGame::Answer::kOk;
  }
  if (answer == FakeGame::Answer::kNull) return nullptr;
  if (answer == FakeGame::Answer::kEmpty) return u"";
  // Host-owned until the next call on this thread; the plug-in copies it at once.
  thread_local std::u16string id;
  // The name "ab" gives "Tab"; a null or empty name gives "T".
  id.assign(1, u'T');
  for (QelHostText c = name; c != nullptr && *c != 0; ++c) id.push_back(*c);
  return id.c_str();
}

uint8_t HostDeleteTeam(QelHostText) {
  ++FakeGame::deleteTeamCalls;
  const FakeGame::Answer answer = FakeGame::deleteTeam.load();
  if (answer == FakeGame::Answer::kHeld) FakeGame::held.Pass();
  return answer == FakeGame::Answer::kOk || answer == FakeGame::Answer::kHeld ? 1 : 0;
}

void* HostGetSwapChain() {
  const FakeGame::Answer answer = FakeGame::swapChain.load();
  if (answer == FakeGame::Answer::kHeld) FakeGame::held.Pass();
  return answer == FakeGame::Answer::kNull || answer == FakeGame::Answer::kEmpty
             ? nullptr
             : SwapChainObject();
}

void HostGetWindowSize(int32_t* w, int32_t* h, int32_t*) {
  const FakeGame::Answer answer = FakeGame::windowSize.load();
  if (answer == FakeGame::Answer::kHeld) FakeGame::held.Pass();
  // Leaves the caller's values untouched rather than writing zeros. The third output is not
  // written in any case.
  if (answer == FakeGame::Answer::kNull || answer == FakeGame::Answer::kEmpty) return;
  *w = FakeGame::width.load();
  *h = FakeGame::height.load();
}

}  // namespace

void FakeGame::Reset() {
  addTeam = deleteTeam = windowSize = swapChain = Answer::kOk;
  descResult = 0;
  width = 1920;
  height = 1080;
  addTeamCalls = 0;
  deleteTeamCalls = 0;
  held.Open();
}

using test_host::StoreSlot;

// Writes four slots and leaves the table's others as they were. A null `table` means the program's
// own.
void FakeGame::Install(bool withFunctions, QelHostFunctions* table) {
  QelHostFunctions& host = table != nullptr ? *table : HostFunctionTable();
  StoreSlot(host.AddTeam, withFunctions ? &HostAddTeam : nullptr);
  StoreSlot(host.DeleteTeam, withFunctions ? &HostDeleteTeam : nullptr);
  StoreSlot(host.GetSwapChain, withFunctions ? &HostGetSwapChain : nullptr);
  StoreSlot(host.GetWindowSize, withFunctions ? &HostGetWindowSize : nullptr);
}

std::vector<std::string> PostedTexts(const FakeOverlayControl& control) {
  std::vector<std::string> texts;
  for (const FakeOverlayCall& call : control.Calls("MVX_PostMessageToView")) {
    // Failed posts never reached the page, so they are left out.
    if (call.failed == 0) texts.push_back(call.text);
  }
  return texts;
}

std::vector<std::string> PostedOfType(const FakeOverlayControl& control, const std::string& type) {
  // A plain text match: "init" looks for "type":"init" without spaces, and the closing quote keeps
  // "initial" from matching.
  const std::string pattern = "\"type\":\"" + type + "\"";
  std::vector<std::string> out;
  for (const std::string& text : PostedTexts(control)) {
    if (text.find(pattern) != std::string::npos) out.push_back(text);
  }
  return out;
}

PluginRig::PluginRig() : PluginRig(Options()) {}

PluginRig::PluginRig(const Options& options)
    : folder(options.variant, options.install), control(folder.overlayLibraryPath()) {
  folder.UseAsModuleDirectory();
  g_withChannel = options.withChannel;
  FakeGame::Reset();
  FakeGame::Install();
  // Steered waits must begin after the seam is in use.
  platform::clock_seam::Advance(0);
}

PluginRig::~PluginRig() {
  // The gate opens first, or a call held there could keep the join waiting forever. The join
  // precedes Unload because both threads use the plain `loaded_`; after an aside unload, this
  // Unload does nothing. The host table is cleared only once the plug-in is detached.
  FakeGame::held.Open();
  JoinUnload();
  Unload();
  HostFunctionTable() = QelHostFunctions{};
  platform::clock_seam::Reset();
}

QelPluginCallbacks* PluginRig::Load() {
  g_rootCreated = 0;
  OnProcessAttach();
  QelHostFunctions* functions = nullptr;
  int32_t functionsSize = 0;
  int32_t callbacksSize = 0;
  callbacks = nullptr;
  if (IA(kInterfaceVersion, &functions, &functionsSize, &callbacks, &callbacksSize) != 1.0f) {
    return nullptr;
  }
  loaded_ = true;
  return callbacks;
}

void PluginRig::Unload() {
  if (!loaded_) return;
  // Cleared before detaching, so a second Unload returns at once.
  loaded_ = false;
  // As the module's unload hook does it.
  platform::SetUnloadState(platform::UnloadState::kLibraryUnload);
  OnProcessDetach();
  // Put back so that a later Load in this process does not start in the unloading state.
  platform::SetUnloadState(platform::UnloadState::kLoaded);
}

// Join an earlier aside unload before starting another: assigning over a joinable std::thread ends
// the program.
void PluginRig::StartUnloadAside() {
  unloadedAside_ = false;
  unloading_ = std::thread([this] {
    Unload();
    unloadedAside_ = true;
  });
}

bool PluginRig::UnloadedWithin(int seconds) {
  return WaitUntil([this] { return unloadedAside_.load(); }, std::chrono::seconds(seconds));
}

void PluginRig::JoinUnload() {
  if (unloading_.joinable()) unloading_.join();
}

// Needs a successful Load first, since `callbacks` is used without a check.
void PluginRig::GameInfo(int32_t mode) {
  QelHostGameInfo info{};
  info.gameId = 77;
  info.gameMode = mode;
  callbacks->OnGameInfo(&info, 0);
}

bool PluginRig::WaitForView() {
  return WaitUntil([this] {
    // The page's "ready" is answered only once the bridge runs, which LoadOverlay marks after
    // it made the view; a real page cannot load that fast, the test library's can.
    const boost::shared_ptr<QelOverlayBridge> bridge = Bridge();
    if (!bridge || !bridge->IsRunning()) return false;
    bool view = false;
    bool handler = false;
    for (const FakeOverlayCall& call : control.Calls()) {
      if (std::strcmp(call.name, "MVX_CreateView") == 0 && call.result > 0) view = true;
      if (std::strcmp(call.name, "MVX_SetWebMessageHandler") == 0 && call.failed == 0) {
        // The last successful call decides: registering a handler and then setting 0 leaves this
        // false.
        handler = call.args[0] != 0;
      }
    }
    return view && handler;
  });
}

boost::shared_ptr<QelOverlayBridge> PluginRig::Bridge() const {
  boost::mutex::scoped_lock lock(g_bridgeLock);
  // The returned pointer shares ownership, so holding it delays the bridge's destruction.
  return g_lastBridge.lock();
}

bool PluginRig::FromPage(const std::string& text) { return control.PostPageMessage(text); }

// Counts messages recorded before this call too: to wait for a second "init", pass 2, not 1.
bool PluginRig::WaitPosted(const std::string& type, size_t count) {
  return WaitUntil([&] { return PostedOfType(control, type).size() >= count; });
}

bool PluginRig::LoadWithReadyPage() {
  if (Load() == nullptr) return false;
  GameInfo();
  // The order matters: "ready" can be delivered only once a handler is registered, and "init" is
  // the answer to it. The first step to fail ends the chain with false.
  return WaitForView() && FromPage("{\"type\":\"ready\"}") && WaitPosted("init", 1);
}

}  // namespace robust
