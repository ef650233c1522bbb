// A started overlay bridge against the test overlay library, with a fake host (swap chain and
// window size), a recording page owner and a recording report sender. One rig per test; use
// from the test's main thread.
#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "fake_overlay_control.h"
#include "fakes/recording_qos_sender.h"
#include "install_folder.h"
#include "overlay/qel_overlay_bridge.h"
#include "overlay/qel_page_owner.h"
#include "platform/clock.h"
#include "plugin/host_functions.h"

inline bool WaitUntil(const std::function<bool()>& pred, int seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

class RecordingOwner : public IQelPageOwner {
 public:
  void HandleRequest(const std::string& text) override {
    boost::mutex::scoped_lock lock(mutex_);
    requests_.push_back(text);
  }
  std::string RunId() const override { return "4242-777"; }
  std::vector<std::string> Requests() const {
    boost::mutex::scoped_lock lock(mutex_);
    return requests_;
  }

 private:
  mutable boost::mutex mutex_;
  std::vector<std::string> requests_;
};

// The game's side: a swap chain object whose interface slot 12 is GetDesc, and the window size.
struct FakeHost {
  static std::atomic<bool> swapChainPresent;
  static std::atomic<int32_t> swapWidth, swapHeight;
  static std::atomic<int32_t> windowWidth, windowHeight;

  static int32_t GetDesc(void* self, void* desc) {
    const uint32_t w = static_cast<uint32_t>(swapWidth.load());
    const uint32_t h = static_cast<uint32_t>(swapHeight.load());
    std::memcpy(desc, &w, 4);
    std::memcpy(static_cast<char*>(desc) + 4, &h, 4);
    return 0;
  }
  static void* const* Table() {
    static void* table[16] = {};
    table[12] = reinterpret_cast<void*>(&GetDesc);
    return table;
  }
  static void* Object() {
    static void* const* object = Table();
    return &object;
  }
  static void Install(bool present) {
    swapChainPresent = present;
    swapWidth = 1920;
    swapHeight = 1080;
    windowWidth = 1920;
    windowHeight = 1080;
    QelHostFunctions& host = HostFunctionTable();
    host.GetSwapChain = []() -> void* { return swapChainPresent.load() ? Object() : nullptr; };
    host.GetWindowSize = [](int32_t* w, int32_t* h, int32_t*) {
      *w = windowWidth.load();
      *h = windowHeight.load();
    };
  }
};

// The calls that put something on screen or move it; once the worker runs only it makes them.
inline bool IsDrawCall(const FakeOverlayCall& call) {
  static const char* const names[] = {"MVX_ShowView", "MVX_CreateView", "MVX_SetViewRect",
                                      "MVX_DestroyView", "MVX_CreateButton"};
  for (const char* name : names) {
    if (std::strcmp(call.name, name) == 0) return true;
  }
  return false;
}

class BridgeRig {
 public:
  explicit BridgeRig(FakeVariant variant, const InstallOptions& options = InstallOptions())
      : folder(variant, options), control(folder.overlayLibraryPath()) {
    folder.UseAsModuleDirectory();
    FakeHost::Install(true);
    // Steered waits must begin after the seam is in use; a wait begun before it sleeps in real time.
    platform::clock_seam::Advance(0);
    bridge = boost::make_shared<QelOverlayBridge>();
  }
  ~BridgeRig() {
    bridge->Stop();
    bridge.reset();
    platform::clock_seam::Reset();
  }

  bool StartRunning() {
    return bridge->Start(&owner) && WaitUntil([this] { return bridge->IsRunning(); });
  }
  // Started with a game already active, so the view is created during start-up.
  bool StartWithView() {
    bridge->SetGameMode(1090);
    return StartRunning() && bridge->viewId.load() > 0;
  }
  bool MakePageReady() {
    return control.PostPageMessage("{\"type\":\"ready\"}") &&
           WaitUntil([this] { return bridge->DesiredState() == bridge->shownState.load(); });
  }
  bool WaitShown(QelShownState state) {
    return WaitUntil([this, state] { return bridge->shownState.load() == state; });
  }
  // The start thread's id: the one that called MVX_Initialize.
  uint32_t InitThreadId() const {
    auto calls = control.Calls("MVX_Initialize");
    return calls.empty() ? 0 : calls.front().threadId;
  }
  // The threads other than the start thread that made show, hide, create or move calls.
  std::set<uint32_t> DrawThreadsAfterStart() const {
    std::set<uint32_t> threads;
    const uint32_t init = InitThreadId();
    for (const FakeOverlayCall& call : control.Calls()) {
      if (IsDrawCall(call) && call.threadId != init) threads.insert(call.threadId);
    }
    return threads;
  }

  RecordingQosSender reports;  // first: it must outlive the bridge's reports
  InstallFolder folder;
  FakeOverlayControl control;
  RecordingOwner owner;
  boost::shared_ptr<QelOverlayBridge> bridge;
};
