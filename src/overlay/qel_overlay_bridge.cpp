// The overlay bridge: its parts wired together (qel_overlay_bridge.h).
#include "overlay/qel_overlay_bridge.h"

#include <boost/shared_ptr.hpp>

#include "platform/thread.h"
#include "qos/qel_qos_reporter.h"

QelOverlayBridge::QelOverlayBridge(OverlayProcessCheck processCheck)
    : diagnostics_(processCheck, QelQosReporter::Instance()),
      lifecycle_(view_, hotkeys_, diagnostics_, [this] { KeepForGood(); }),
      view_(diagnostics_, lifecycle_),
      hotkeys_(view_, [this] { lifecycle_.KeepAliveForAbandonedThread(); }) {}

QelOverlayBridge::~QelOverlayBridge() {
  try {
    Stop();
  } catch (...) {
    // A destructor reached from the host's unload must not throw.
  }
}

bool QelOverlayBridge::Start(IQelPageOwner* owner) { return lifecycle_.Start(owner); }

void QelOverlayBridge::Stop() { lifecycle_.Stop(); }

bool QelOverlayBridge::IsRunning() const { return lifecycle_.IsRunning(); }

bool QelOverlayBridge::IsStarting() const { return lifecycle_.IsStarting(); }

void QelOverlayBridge::SetGameMode(int32_t mode) {
  view_.SetGameMode(mode);
  lifecycle_.OnGameMode();
}

int32_t QelOverlayBridge::NextResizeGeneration() { return lifecycle_.NextResizeGeneration(); }

void QelOverlayBridge::ApplyWindowSize(int32_t width, int32_t height, int32_t mode) {
  view_.ApplyWindowSize(width, height, mode);
}

void QelOverlayBridge::RecheckSwapChainSize(int32_t generation, int32_t mode) {
  lifecycle_.RecheckSwapChainSize(generation, mode);
}

int QelOverlayBridge::PostToView(const std::string& text) { return view_.PostToView(text); }

void QelOverlayBridge::DrainRequests() { view_.DrainRequests(); }

void QelOverlayBridge::ReportOverlayDiagnostics(int32_t delayMs) {
  int32_t hostPid = 0;
  int32_t engineCount = 0;
  const int32_t code = diagnostics_.CheckProcesses(&hostPid, &engineCount);
  diagnostics_.ReportOverlayState(code, delayMs, hostPid, engineCount, view_.ViewId(),
                                  view_.ButtonId(), view_.PageReady(), lifecycle_.IsRunning(),
                                  view_.ShownState());
}

void QelOverlayBridge::CheckViewCreated() { view_.CheckViewCreated(); }

void QelOverlayBridge::GetStatus(int32_t status[8]) {
  diagnostics_.GetStatus(status, view_.ShownState() == ViewShown, view_.PageReady());
}

void QelOverlayBridge::RequestVisible(bool open, const char* trigger) {
  view_.RequestVisible(open, trigger);
}

void QelOverlayBridge::RequestDiagnostic(int32_t reason) { view_.RequestDiagnostic(reason); }

OverlayBridgeStatus QelOverlayBridge::PartsStatus() const {
  OverlayBridgeStatus status;
  status.lifecycle = lifecycle_.GetStatus();
  status.view = view_.GetStatus();
  status.hotkeys = hotkeys_.GetStatus();
  return status;
}

void QelOverlayBridge::KeepForGood() {
  // Empty when the last owner is already destroying the bridge (a Stop from the destructor):
  // owners stop the bridge before they release it, so that does not happen with a live thread.
  boost::shared_ptr<QelOverlayBridge> self = weak_from_this().lock();
  if (!self) return;
  // A thread that was running the bridge's own code may go on in it, and one out in a call may
  // hold the lifecycle's lock until it ends: the bridge is never freed, a small leak in a rare
  // failure instead of a thread running in freed memory.
  try {
    platform::KeepForGood(new boost::shared_ptr<QelOverlayBridge>(std::move(self)));
  } catch (...) {
    // Out of memory: the bridge goes with its owner after all.
  }
}
