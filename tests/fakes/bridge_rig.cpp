/*
 * Plays the game's side for an overlay bridge under test and drives that bridge. The environment
 * points the host table at fakes that answer from process-wide atomics, so a setter changes what a
 * running bridge sees at its next call. The rig starts a bridge on top, waits on conditions read
 * from the bridge's own status, and learns which thread did what from the test library's call
 * record. Table and atomics belong to the process, so a second live environment would overwrite
 * the first one's answers.
 */
#include "bridge_rig.h"

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

#include "host/host_functions.h"
#include "platform/clock.h"

namespace {

// The game's side. Process-wide, as the host table is.
std::atomic<bool> g_swapChainPresent{true};
std::atomic<int32_t> g_swapWidth{1920};
std::atomic<int32_t> g_swapHeight{1080};
std::atomic<int32_t> g_windowWidth{1920};
std::atomic<int32_t> g_windowHeight{1080};

// IDXGISwapChain::GetDesc: the description starts with the buffer width and height.
int32_t SwapChainGetDesc(void* self, void* desc) {
  const uint32_t w = static_cast<uint32_t>(g_swapWidth.load());
  const uint32_t h = static_cast<uint32_t>(g_swapHeight.load());
  // Only the first 8 bytes of the description are written; the caller's other fields keep what
  // they held.
  std::memcpy(desc, &w, 4);
  std::memcpy(static_cast<char*>(desc) + 4, &h, 4);
  return 0;
}

// An object whose first word points at its interface table.
struct FakeSwapChain {
  void* const* table;
};

void* const* SwapChainTable() {
  static void* table[16] = {};
  // The other 15 slots stay null, so GetDesc is the one method that can be called, not even AddRef
  // or Release.
  table[12] = reinterpret_cast<void*>(&SwapChainGetDesc);
  return table;
}

FakeSwapChain g_swapChain{SwapChainTable()};

void* HostGetSwapChain() { return g_swapChainPresent.load() ? &g_swapChain : nullptr; }

void HostGetWindowSize(int32_t* width, int32_t* height, int32_t*) {
  *width = g_windowWidth.load();
  *height = g_windowHeight.load();
}

}  // namespace

void RecordingOwner::HandleRequest(const std::string& text) {
  boost::mutex::scoped_lock lock(mutex_);
  requests_.push_back(text);
}

// Returns a copy made under the lock, so a test can walk it while requests still arrive.
std::vector<std::string> RecordingOwner::Requests() const {
  boost::mutex::scoped_lock lock(mutex_);
  return requests_;
}

bool IsDrawCall(const FakeOverlayCall& call) {
  static const char* const names[] = {"MVX_ShowView", "MVX_CreateView", "MVX_SetViewRect",
                                      "MVX_DestroyView", "MVX_CreateButton"};
  for (const char* name : names) {
    if (std::strcmp(call.name, name) == 0) return true;
  }
  return false;
}

OverlayEnvironment::OverlayEnvironment(FakeVariant variant, const InstallOptions& options)
    : folder(variant, options) {
  folder.UseAsModuleDirectory();
  // Steered waits must begin after the seam is in use; a wait begun before it sleeps in real time.
  platform::clock_seam::Advance(0);
  // The atomics outlive each environment; without these stores, sizes set by one test would carry
  // over into the next.
  g_swapChainPresent.store(true);
  g_swapWidth.store(1920);
  g_swapHeight.store(1080);
  g_windowWidth.store(1920);
  g_windowHeight.store(1080);
  QelHostFunctions& host = HostFunctionTable();
  host.GetSwapChain = &HostGetSwapChain;
  host.GetWindowSize = &HostGetWindowSize;
}

OverlayEnvironment::~OverlayEnvironment() {
  control_.reset();
  QelHostFunctions& host = HostFunctionTable();
  host.GetSwapChain = nullptr;
  host.GetWindowSize = nullptr;
  platform::clock_seam::Reset();
}

void OverlayEnvironment::SetSwapChain(bool present) { g_swapChainPresent.store(present); }

void OverlayEnvironment::SetSwapChainSize(int32_t width, int32_t height) {
  g_swapWidth.store(width);
  g_swapHeight.store(height);
}

void OverlayEnvironment::SetWindowSize(int32_t width, int32_t height) {
  g_windowWidth.store(width);
  g_windowHeight.store(height);
}

FakeOverlayControl& OverlayEnvironment::control() const {
  if (!control_) control_.reset(new FakeOverlayControl(folder.overlayLibraryPath()));
  return *control_;
}

BridgeRig::BridgeRig(FakeVariant variant, const InstallOptions& options)
    : OverlayEnvironment(variant, options), bridge(boost::make_shared<QelOverlayBridge>()) {}

BridgeRig::~BridgeRig() {
  // The bridge was given a plain pointer to owner, so it is stopped and released while owner and
  // the host table still exist.
  Stop();
  bridge.reset();
}

bool BridgeRig::StartRunning() {
  return bridge->Start(&owner) && WaitUntil([this] { return bridge->IsRunning(); });
}

bool BridgeRig::StartWithView(ViewBy by) {
  if (by == ViewBy::kStartThread) bridge->SetGameMode(1090);
  if (!StartRunning()) return false;
  if (by == ViewBy::kWorker) bridge->SetGameMode(1090);
  // The test library numbers from 1 and returns 0 for a failed creation, so a positive id means a
  // view was made.
  return WaitUntil([this] { return View().viewId > 0; });
}

bool BridgeRig::MakePageReady() {
  if (!control().PostPageMessage("{\"type\":\"ready\"}")) return false;
  // Views and buttons share one id counter: after view 1 a button gets 2 and ButtonShown is
  // expected; with buttonId 0 it is ViewShown.
  const QelShownState ready = View().buttonId > 0 ? ButtonShown : ViewShown;
  const bool shown = WaitUntil([this, ready] {
    // One snapshot per try, so both fields come from the same status.
    const OverlayView::Status view = View();
    return view.pageReady && view.shownState == ready;
  });
  if (!shown) {
    const OverlayView::Status view = View();
    std::ostringstream state;
    state << "page not shown as ready: pageReady " << view.pageReady << " shownState "
          << view.shownState << " buttonId " << view.buttonId << " wantOpen " << view.wantOpen
          << " recreating " << view.recreating;
    std::fprintf(stderr, "%s\n", state.str().c_str());
  }
  return shown;
}

bool BridgeRig::WaitShown(QelShownState state) const {
  return WaitUntil([this, state] { return View().shownState == state; });
}

void BridgeRig::Stop() {
  if (bridge) bridge->Stop();
}

uint32_t BridgeRig::InitThreadId() const {
  const auto calls = control().Calls("MVX_Initialize");
  // Calls are recorded in order, and MVX_Initialize only as it finishes, so one still blocked
  // gives 0 here.
  return calls.empty() ? 0 : calls.front().threadId;
}

std::set<uint32_t> BridgeRig::DrawThreadsAfterStart() const {
  std::set<uint32_t> threads;
  const uint32_t init = InitThreadId();
  for (const FakeOverlayCall& call : control().Calls()) {
    // If thread 7 initialized and created the view and thread 9 showed it, the result is {9}.
    // Thread 7 is left out whenever it drew.
    if (IsDrawCall(call) && call.threadId != init) threads.insert(call.threadId);
  }
  return threads;
}
