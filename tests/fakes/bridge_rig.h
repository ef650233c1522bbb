// What an overlay bridge needs around it in a test, and a bridge started against it.
//
// OverlayEnvironment: an install folder with a chosen build of the test overlay library, used as
// the overlay code's module folder; a host table whose swap chain (a real object whose interface
// slot 12 is GetDesc) and window size the test sets; the platform clock seam in use, so that
// threads started afterwards follow it. BridgeRig adds a recording report sender, a recording
// page owner and one QelOverlayBridge. Use both from the test's main thread, one at a time.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "fakes/recording_qos_sender.h"
#include "overlay/qel_overlay_bridge.h"
#include "overlay/qel_page_owner.h"
#include "support/wait.h"

class RecordingOwner : public IQelPageOwner {
 public:
  void HandleRequest(const std::string& text) override;
  std::string RunId() const override { return "4242-777"; }
  std::vector<std::string> Requests() const;

 private:
  mutable boost::mutex mutex_;
  std::vector<std::string> requests_;
};

// The calls that put something on screen or move it; once the worker runs only it makes them.
bool IsDrawCall(const FakeOverlayCall& call);

class OverlayEnvironment {
 public:
  explicit OverlayEnvironment(FakeVariant variant, const InstallOptions& options = InstallOptions());
  ~OverlayEnvironment();
  OverlayEnvironment(const OverlayEnvironment&) = delete;
  OverlayEnvironment& operator=(const OverlayEnvironment&) = delete;

  // What the host's GetSwapChain, the swap chain's GetDesc and GetWindowSize answer; at first a
  // swap chain of 1920 x 1080 and a window of 1920 x 1080.
  void SetSwapChain(bool present);
  void SetSwapChainSize(int32_t width, int32_t height);
  void SetWindowSize(int32_t width, int32_t height);

  // The test library as the bridge loads it (same file, so the same instance). Loaded on first
  // use, so that it is not in the process before a bridge loads it, and kept loaded from then on,
  // so that its record survives a bridge's unload.
  FakeOverlayControl& control() const;

  InstallFolder folder;

 private:
  mutable std::unique_ptr<FakeOverlayControl> control_;
};

class BridgeRig : public OverlayEnvironment {
 public:
  explicit BridgeRig(FakeVariant variant, const InstallOptions& options = InstallOptions());
  ~BridgeRig();

  // Which thread creates the page view in StartWithView.
  enum class ViewBy {
    kStartThread,  // the game mode is known before Start: LoadOverlay creates the view
    kWorker,       // the game mode arrives once the bridge runs: the worker creates the view
  };

  // Starts the bridge; true once the library runs.
  bool StartRunning();
  // Starts the bridge with game mode 1090; true once the library runs and the view exists.
  bool StartWithView(ViewBy by = ViewBy::kStartThread);
  // The page sends "ready"; true once the worker shows what a ready page shows (the button, or
  // the view when there is no button).
  bool MakePageReady();
  bool WaitShown(QelShownState state) const;
  // Stops the bridge (harmless when stopped).
  void Stop();
  // The parts' read-only status (the view's is the one most cases look at).
  OverlayBridgeStatus Status() const { return bridge->PartsStatus(); }
  OverlayView::Status View() const { return bridge->PartsStatus().view; }

  // The start thread's id: the one that called MVX_Initialize.
  uint32_t InitThreadId() const;
  // The threads other than the start thread that made show, hide, create or move calls.
  std::set<uint32_t> DrawThreadsAfterStart() const;

  RecordingQosSender reports;  // before the bridge: it must outlive the bridge's reports
  RecordingOwner owner;
  boost::shared_ptr<QelOverlayBridge> bridge;
};
