// QelOverlayBridge: the overlay as the helper core sees it (IQelOverlayBridge). It loads the
// overlay library once the game's swap chain exists, creates the button and the helper page
// view, keeps what is shown in line with what is wanted, carries page messages both ways,
// watches the hotkeys and reports how the overlay fares.
//
// The bridge owns and wires four parts, each with its own state behind its own interface, each
// header saying which threads call it and which lock guards what (src/overlay/bridge/):
//   OverlayLifecycle    start thread, library load and unload, worker, bounded stop, give-up
//   OverlayView         rectangles, shown state, button, readiness, page traffic both ways
//   OverlayHotkeys      keyboard thread, hook or polling, latches, debounce
//   OverlayDiagnostics  counters, reports 10041 to 10046, 10048, 10049, the status values
// and the pure functions of overlay_geometry.h. The lifecycle drives the view, the hotkeys and
// the diagnostics; the view reports through the diagnostics and asks the lifecycle (as its
// OverlayViewHost) whether the library runs and to wake the worker; the hotkeys ask the view
// (as their OverlayToggleTarget). No part reads another's state. The bridge itself holds nothing
// but the parts: every operation below hands off to one of them.
//
// Threads, as IQelOverlayBridge says; the parts name the bridge's own (start, worker, keyboard)
// and the library's callback threads.
#pragma once

#include <boost/enable_shared_from_this.hpp>

#include <cstdint>
#include <string>

#include "overlay/bridge/overlay_diagnostics.h"
#include "overlay/bridge/overlay_geometry.h"
#include "overlay/bridge/overlay_hotkeys.h"
#include "overlay/bridge/overlay_lifecycle.h"
#include "overlay/bridge/overlay_view.h"
#include "overlay/iqel_overlay_bridge.h"
#include "overlay/overlay_settings.h"

// What the parts say of themselves, read-only; for tests. Values need not be mutually consistent.
struct OverlayBridgeStatus {
  OverlayLifecycle::Status lifecycle;
  OverlayView::Status view;
  OverlayHotkeys::Status hotkeys;
};

class QelOverlayBridge : public IQelOverlayBridge,
                         public boost::enable_shared_from_this<QelOverlayBridge> {
 public:
  // `processCheck` is the overlay process check of the diagnostics (tests put a stand-in there).
  explicit QelOverlayBridge(OverlayProcessCheck processCheck = &CheckOverlayProcesses);
  ~QelOverlayBridge() override;  // Stop first

  // IQelOverlayBridge
  bool Start(IQelPageOwner* owner) override;
  void Stop() override;
  bool IsRunning() const override;
  bool IsStarting() const override;
  void SetGameMode(int32_t mode) override;
  int32_t NextResizeGeneration() override;
  void ApplyWindowSize(int32_t width, int32_t height, int32_t mode) override;
  void RecheckSwapChainSize(int32_t generation, int32_t mode) override;
  int PostToView(const std::string& text) override;
  void DrainRequests() override;
  void ReportOverlayDiagnostics(int32_t delayMs) override;
  void CheckViewCreated() override;
  void GetStatus(int32_t status[8]) override;

  // The one way to open or close the view, as the hotkeys, the button and the page use it
  // (trigger "button_click", "hotkey_f2", "hotkey_esc", "web_close"). Any thread.
  void RequestVisible(bool open, const char* trigger);
  // 10049 for `reason` with the view's facts of the moment, as the view's own rules ask for it.
  void RequestDiagnostic(int32_t reason);
  OverlayBridgeStatus PartsStatus() const;

 private:
  // A thread of the bridge was given up on: the bridge is kept for the life of the process.
  void KeepForGood();

  // In this order: the lifecycle is handed the view and the hotkeys before they are made (it
  // uses neither before Start); the view and the hotkeys are handed parts already made.
  OverlayDiagnostics diagnostics_;
  OverlayLifecycle lifecycle_;
  OverlayView view_;
  OverlayHotkeys hotkeys_;
};
