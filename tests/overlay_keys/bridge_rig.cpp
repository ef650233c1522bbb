/*
 * Runs a real bridge against a fake host. The constructor points the host function table at two
 * local functions that answer from file-level atomics, which the setters change while the bridge
 * runs. StartWithView comes first, then MakePageReady; both poll the bridge's atomics until its
 * threads have caught up. Page messages, button clicks and environment events go in through
 * control().
 */
#include "overlay_keys/bridge_rig.h"

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include <atomic>

#include "platform/clock.h"
#include "plugin/host_functions.h"

namespace {

// Stands in for the game's swap chain; the test library only passes the pointer around.
struct FakeSwapChain {
  void* table = nullptr;
} g_swapChain;

// The host functions take no context argument, so their answers live in globals, shared by all
// rigs alive at once.
std::atomic<bool> g_hasSwapChain{true};
std::atomic<int32_t> g_width{0};
std::atomic<int32_t> g_height{0};

void* HostGetSwapChain() { return g_hasSwapChain.load() ? &g_swapChain : nullptr; }

void HostGetWindowSize(int32_t* width, int32_t* height, int32_t* third) {
  *width = g_width.load();
  *height = g_height.load();
}

}  // namespace

BridgeRig::BridgeRig(FakeVariant variant)
    : folder(variant), bridge(boost::make_shared<QelOverlayBridge>()) {
  folder.UseAsModuleDirectory();
  // Steered waits must begin after the seam is in use; a wait begun before it sleeps in real time.
  platform::clock_seam::Advance(0);
  // The globals outlast a rig, so values set by an earlier test are put back here.
  g_hasSwapChain.store(true);
  g_width.store(0);
  g_height.store(0);
  QelHostFunctions& host = HostFunctionTable();
  host.GetSwapChain = &HostGetSwapChain;
  host.GetWindowSize = &HostGetWindowSize;
}

BridgeRig::~BridgeRig() {
  // The host pointers are cleared last, so they stay valid while the bridge stops. The folder and
  // owner members are destroyed only after this body.
  Stop();
  bridge.reset();
  control_.reset();
  QelHostFunctions& host = HostFunctionTable();
  host.GetSwapChain = nullptr;
  host.GetWindowSize = nullptr;
}

void BridgeRig::SetSwapChain(bool present) { g_hasSwapChain.store(present); }

void BridgeRig::SetWindowSize(int32_t width, int32_t height) {
  g_width.store(width);
  g_height.store(height);
}

bool BridgeRig::StartWithView() {
  // A refused start returns at once; each wait below can take up to 20 seconds.
  if (!bridge->Start(&owner)) return false;
  if (!WaitUntil([this] { return bridge->IsRunning(); })) return false;
  bridge->SetGameMode(1090);
  return WaitUntil([this] { return bridge->viewId.load() > 0; });
}

bool BridgeRig::MakePageReady() {
  if (!control().PostPageMessage("{\"type\":\"ready\"}")) return false;
  // With buttonId 3 the button must be showing; with 0 the view itself must be.
  const QelShownState ready = bridge->buttonId.load() > 0 ? ButtonShown : ViewShown;
  const bool shown = WaitUntil([this, ready] {
    return bridge->pageReady.load() != 0 && bridge->shownState.load() == ready;
  });
  if (!shown) {
    ADD_FAILURE() << "page not shown as ready: pageReady " << bridge->pageReady.load()
                  << " shownState " << bridge->shownState.load() << " buttonId "
                  << bridge->buttonId.load() << " wantOpen " << bridge->wantOpen.load()
                  << " recreating " << bridge->recreating.load();
  }
  return shown;
}

void BridgeRig::Stop() {
  if (bridge) bridge->Stop();
}

void BridgeRig::SendPageMessage(const std::string& text) { control().PostPageMessage(text); }

void BridgeRig::ButtonEvent(int32_t event) { control().FireButtonEvent(event); }

void BridgeRig::EnvEvent(int32_t a, int32_t b, int32_t c, const char* text) {
  control().FireEnvEvent(a, b, c, text);
}

FakeOverlayControl& BridgeRig::control() {
  if (!control_) control_.reset(new FakeOverlayControl(folder.overlayLibraryPath()));
  return *control_;
}
