// OverlayDiagnostics: the overlay's quality reports (10041, 10042, 10044 to 10046, 10048,
// 10049) and the eight values of the periodic status report, with the counters and once-flags
// behind them.
//
// State, all its own: the showing counters and the visible time, the rectangle report count, the
// last process check, the once-flags of 10041 (per start), 10045 and the 10049 reasons (per load,
// ResetForUnload), 10048 (per bridge), the start and first-game ticks, the install folder's file
// mask and the report context (the helper core's run id). Every counter and flag is an atomic
// changed by interlocked operations, so reports may be built on several threads at once; the
// report context is plain: set by the start thread before the library can call back.
//
// Threads: any thread of the bridge (host, start, worker, library callbacks, reporter). The
// process check walks the system's process list: it runs only on the reporter thread, in
// CheckProcesses (called from the reporter's timed tasks) and in the task that RequestDiagnostic
// hands to the reporter.
//
// Handed at construction: the process check and the report sink (the process-wide reporter,
// which outlives every bridge). What a report says about the view, the window or the library is
// handed in by the caller with each call; this part reads no other part. It calls the host's
// GetWindowSize (10041), the settings file (WebMode, 10049) and the clock seam.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "overlay/overlay_api.h"

class QelQosReporter;

// The overlay process check (CheckOverlayProcesses, overlay_settings.h) or a stand-in.
using OverlayProcessCheck = int32_t (*)(int32_t* hostPid, int32_t* engineCount);

// MissingFunctionMask: bits for the optional exports a table lacks (1 SetViewRect, 2
// SetViewInputExclusive, 4 SetBrowserFrameRate, 8 ShowView, 16 CreateButton, 32 SetViewZOrder,
// 64 DestroyView); 127 for a table not bound yet.
int32_t MissingFunctionMask(const OverlayApi& api);

// Milliseconds since `startTick` on the clock seam, 0 when it is 0.
uint32_t ElapsedSince(uint32_t startTick);

// What a 10049 snapshot says of the view and the library, taken by the caller.
struct OverlayDiagnosticFacts {
  uint32_t viewCreatedTick = 0;
  int32_t viewId = 0;
  int32_t gameMode = 0;
  int32_t pageMessages = 0;
  bool hasWebMessageHandler = false;
  bool running = false;
  bool hasShowView = false;
  bool gameActive = false;
};

class OverlayDiagnostics {
 public:
  OverlayDiagnostics(OverlayProcessCheck processCheck, QelQosReporter& reporter);
  OverlayDiagnostics(const OverlayDiagnostics&) = delete;
  OverlayDiagnostics& operator=(const OverlayDiagnostics&) = delete;

  // A start begins (host thread): its tick, a fresh 10041, the file mask.
  void BeginStart();
  // The library is being loaded (start thread): the file mask again, the report context.
  void BeginLoad(const std::string& reportContext);
  // The first game mode of the bridge's life; later ones keep the tick.
  void NoteGameStart();
  uint32_t MsSinceGameStart() const;
  // The per-load flags go with the unload (10041, 10045, the 10049 reasons).
  void ResetForUnload();

  // 10041, once per start. Asks the host for the window size, only when it goes out.
  void ReportInitResult(int32_t code, int32_t error, int32_t missingMask, bool hasButton,
                        bool recreateOnResize);
  // The shown state went from `previous` to `state` at `now`: the visible time, and 10042 on
  // entering ViewShown (2).
  void ShownStateChanged(int32_t previous, int32_t state, int32_t trigger, uint32_t now);
  // 10045, once per load; false when it had gone out already.
  bool ReadyReported() const;
  void ReportReadyResult(int32_t kind, int32_t value, uint32_t viewCreatedTick, int32_t viewId);
  // 10046; the window size and mode are those of the resize being applied.
  void ReportRectApplied(int32_t kind, int32_t ms, int32_t windowWidth, int32_t windowHeight,
                         int32_t resizeMode);
  // 10046 kind 2 for a library without MVX_SetViewRect, once per bridge.
  void ReportNoRectFunctionOnce(int32_t windowWidth, int32_t windowHeight, int32_t resizeMode);
  // 10048, once per bridge.
  void ReportWebViewEnv(int32_t a, int32_t b, int32_t c, const std::string& text);
  // 10049 for reason 1 to 6, once per reason and load; the process check and the sending run
  // later on the reporter thread.
  void RequestDiagnostic(int32_t reason, const OverlayDiagnosticFacts& facts);
  // Reporter thread: the process check, remembered as the last one; then 10044 with the caller's
  // view of the bridge.
  int32_t CheckProcesses(int32_t* hostPid, int32_t* engineCount);
  void ReportOverlayState(int32_t code, int32_t delayMs, int32_t hostPid, int32_t engineCount,
                          int32_t viewId, int32_t buttonId, bool pageReady, bool running,
                          int32_t shownState);
  // The eight status values; viewShown and pageReady as the view says now.
  void GetStatus(int32_t status[8], bool viewShown, bool pageReady) const;

 private:
  const OverlayProcessCheck processCheck_;
  QelQosReporter& reporter_;

  std::atomic<int32_t> showCount_{0};
  std::atomic<int32_t> buttonShowCount_{0};
  std::atomic<int32_t> f2ShowCount_{0};
  std::atomic<uint32_t> visibleMs_{0};
  std::atomic<uint32_t> visibleSinceTick_{0};
  std::atomic<int32_t> rectApplyCount_{0};
  std::atomic<int32_t> noRectFunctionReported_{0};
  std::atomic<int32_t> lastProcessCheck_{1};
  std::atomic<int32_t> initReported_{0};
  std::atomic<int32_t> readyReported_{0};
  std::atomic<int32_t> envReported_{0};
  std::atomic<int32_t> diagnosticReasonsSent_{0};
  std::atomic<uint32_t> startTick_{0};
  std::atomic<uint32_t> gameStartTick_{0};
  std::atomic<int32_t> fileMask_{0};
  std::string reportContext_;
};
