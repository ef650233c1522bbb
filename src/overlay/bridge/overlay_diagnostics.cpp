// The overlay's quality reports and status values (overlay_diagnostics.h).
#include "overlay/bridge/overlay_diagnostics.h"

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "overlay/overlay_settings.h"
#include "platform/clock.h"
#include "qos/qel_qos_reporter.h"
#include "qos/qel_report_ids.h"

namespace {

constexpr int32_t kViewShown = 2;
constexpr int32_t kTriggerButton = 1;
constexpr int32_t kTriggerF2 = 2;
constexpr int32_t kRectFunctionMissing = 2;

constexpr int32_t kFirstReason = 1;
constexpr int32_t kLastReason = 6;
constexpr int32_t kMaxReportedPageMessages = 99;

enum DiagnosticFlag : int32_t {
  kHasWebMessageHandler = 1,
  kRunning = 2,
  kHasShowView = 4,
  kHadPageMessages = 8,
  kGameActive = 16,
};

// A 10049 as taken on the asking thread, in the order of its values; the process check is added
// on the reporter thread.
enum SnapshotSlot {
  kSlotReason = 0,
  kSlotSinceGameStart,
  kSlotSinceViewCreated,
  kSlotViewId,
  kSlotWebMode,
  kSlotGameMode,
  kSlotPageMessages,
  kSlotFlags,
  kSlotLastProcessCheck,
  kSlotCount,
};
struct DiagnosticSnapshot {
  int32_t values[kSlotCount];
};

int32_t Ms(uint32_t elapsed) { return static_cast<int32_t>(elapsed); }

void SendDiagnostic(QelQosReporter& reporter, OverlayProcessCheck check,
                    const DiagnosticSnapshot& snapshot) {
  const int32_t code = check(nullptr, nullptr);
  const int32_t* v = snapshot.values;
  reporter.Report(kReportOverlayDiagnostic,
                  {v[kSlotReason], v[kSlotSinceGameStart], v[kSlotSinceViewCreated], v[kSlotViewId],
                   v[kSlotWebMode], v[kSlotGameMode], v[kSlotPageMessages], code, v[kSlotFlags],
                   v[kSlotLastProcessCheck]},
                  {});
}

}  // namespace

int32_t MissingFunctionMask(const OverlayApi& api) {
  int32_t mask = 0;
  if (api.SetViewRect == nullptr) mask |= 1;
  if (api.SetViewInputExclusive == nullptr) mask |= 2;
  if (api.SetBrowserFrameRate == nullptr) mask |= 4;
  if (api.ShowView == nullptr) mask |= 8;
  if (api.CreateButton == nullptr) mask |= 16;
  if (api.SetViewZOrder == nullptr) mask |= 32;
  if (api.DestroyView == nullptr) mask |= 64;
  return mask;
}

uint32_t ElapsedSince(uint32_t startTick) {
  if (startTick == 0) return 0;
  return platform::GetTickCount() - startTick;
}

OverlayDiagnostics::OverlayDiagnostics(OverlayProcessCheck processCheck, QelQosReporter& reporter)
    : processCheck_(processCheck), reporter_(reporter) {}

void OverlayDiagnostics::BeginStart() {
  startTick_.store(platform::GetTickCount());
  initReported_.store(0);
  fileMask_.store(FilePresenceMask());
}

void OverlayDiagnostics::BeginLoad(const std::string& reportContext) {
  reportContext_ = reportContext;
  fileMask_.store(FilePresenceMask());
}

void OverlayDiagnostics::NoteGameStart() {
  uint32_t unset = 0;
  gameStartTick_.compare_exchange_strong(unset, platform::GetTickCount());
}

uint32_t OverlayDiagnostics::MsSinceGameStart() const {
  return ElapsedSince(gameStartTick_.load());
}

void OverlayDiagnostics::ResetForUnload() {
  initReported_.store(0);
  readyReported_.store(0);
  diagnosticReasonsSent_.store(0);
}

void OverlayDiagnostics::ReportInitResult(int32_t code, int32_t error, int32_t missingMask,
                                          bool hasButton, bool recreateOnResize) {
  if (initReported_.exchange(1) == 1) return;
  int32_t width = 1920;
  int32_t height = 1080;
  GetWindowSize(&width, &height);
  reporter_.Report(kReportOverlayStart,
                   {code, Ms(ElapsedSince(startTick_.load())), error, missingMask, fileMask_.load(),
                    width, height, hasButton ? 1 : 0, recreateOnResize ? 1 : 0},
                   {});
}

void OverlayDiagnostics::ShownStateChanged(int32_t previous, int32_t state, int32_t trigger,
                                           uint32_t now) {
  if (previous == kViewShown) {
    const uint32_t since = visibleSinceTick_.exchange(0);
    if (since != 0) visibleMs_.fetch_add(now - since);
  }
  if (state != kViewShown) return;
  visibleSinceTick_.store(now);
  const int32_t n = showCount_.fetch_add(1) + 1;
  if (trigger == kTriggerButton) buttonShowCount_.fetch_add(1);
  if (trigger == kTriggerF2) f2ShowCount_.fetch_add(1);
  reporter_.Report(kReportViewShown,
                   {trigger, Ms(ElapsedSince(gameStartTick_.load())), n, previous}, {});
}

bool OverlayDiagnostics::ReadyReported() const { return readyReported_.load() != 0; }

void OverlayDiagnostics::ReportReadyResult(int32_t kind, int32_t value, uint32_t viewCreatedTick,
                                           int32_t viewId) {
  if (readyReported_.exchange(1) == 1) return;
  reporter_.Report(kReportPageReady, {kind, value, Ms(ElapsedSince(viewCreatedTick)), viewId}, {});
}

void OverlayDiagnostics::ReportRectApplied(int32_t kind, int32_t ms, int32_t windowWidth,
                                           int32_t windowHeight, int32_t resizeMode) {
  const int32_t n = rectApplyCount_.fetch_add(1) + 1;
  reporter_.Report(kReportViewRect, {kind, ms, windowWidth, windowHeight, resizeMode, n}, {});
}

void OverlayDiagnostics::ReportNoRectFunctionOnce(int32_t windowWidth, int32_t windowHeight,
                                                  int32_t resizeMode) {
  if (noRectFunctionReported_.exchange(1) == 0) {
    ReportRectApplied(kRectFunctionMissing, 0, windowWidth, windowHeight, resizeMode);
  }
}

void OverlayDiagnostics::ReportWebViewEnv(int32_t a, int32_t b, int32_t c,
                                          const std::string& text) {
  if (envReported_.exchange(1) == 1) return;
  reporter_.Report(kReportWebViewEnv, {a, c, b, fileMask_.load()}, {text, reportContext_});
}

void OverlayDiagnostics::RequestDiagnostic(int32_t reason, const OverlayDiagnosticFacts& facts) {
  if (reason < kFirstReason || reason > kLastReason) return;
  const int32_t bit = 1 << reason;
  int32_t sent = diagnosticReasonsSent_.load();
  do {
    if ((sent & bit) != 0) return;
  } while (!diagnosticReasonsSent_.compare_exchange_weak(sent, sent | bit));

  int32_t flags = 0;
  if (facts.hasWebMessageHandler) flags |= kHasWebMessageHandler;
  if (facts.running) flags |= kRunning;
  if (facts.hasShowView) flags |= kHasShowView;
  if (facts.pageMessages > 0) flags |= kHadPageMessages;
  if (facts.gameActive) flags |= kGameActive;

  DiagnosticSnapshot snapshot{};
  snapshot.values[kSlotReason] = reason;
  snapshot.values[kSlotSinceGameStart] = Ms(ElapsedSince(gameStartTick_.load()));
  snapshot.values[kSlotSinceViewCreated] = Ms(ElapsedSince(facts.viewCreatedTick));
  snapshot.values[kSlotViewId] = facts.viewId;
  snapshot.values[kSlotWebMode] = ReadWebMode();
  snapshot.values[kSlotGameMode] = facts.gameMode;
  snapshot.values[kSlotPageMessages] = std::min(facts.pageMessages, kMaxReportedPageMessages);
  snapshot.values[kSlotFlags] = flags;
  snapshot.values[kSlotLastProcessCheck] = lastProcessCheck_.load();

  // The task owns its copies: the bridge may be stopped or gone when the reporter runs it, the
  // reporter itself is the process's.
  QelQosReporter* reporter = &reporter_;
  const OverlayProcessCheck check = processCheck_;
  reporter_.RunOnce(0, [reporter, check, snapshot]() {
    try {
      SendDiagnostic(*reporter, check, snapshot);
    } catch (...) {
      // Nothing may leave the reporter's task; a lost diagnostic is only a lost report.
    }
  });
}

int32_t OverlayDiagnostics::CheckProcesses(int32_t* hostPid, int32_t* engineCount) {
  const int32_t code = processCheck_(hostPid, engineCount);
  lastProcessCheck_.exchange(code);
  return code;
}

void OverlayDiagnostics::ReportOverlayState(int32_t code, int32_t delayMs, int32_t hostPid,
                                            int32_t engineCount, int32_t viewId, int32_t buttonId,
                                            bool pageReady, bool running, int32_t shownState) {
  reporter_.Report(kReportOverlayProcesses,
                   {code, delayMs, hostPid, engineCount, viewId, buttonId, pageReady ? 1 : 0,
                    running ? 1 : 0, shownState},
                   {});
}

void OverlayDiagnostics::GetStatus(int32_t status[8], bool viewShown, bool pageReady) const {
  uint32_t visible = visibleMs_.load();
  const uint32_t since = visibleSinceTick_.load();
  if (since != 0 && viewShown) visible += platform::GetTickCount() - since;
  status[0] = Ms(ElapsedSince(gameStartTick_.load()));
  status[1] = showCount_.load();
  status[2] = buttonShowCount_.load();
  status[3] = f2ShowCount_.load();
  status[4] = static_cast<int32_t>(visible);
  status[5] = rectApplyCount_.load();
  status[6] = pageReady ? 1 : 0;
  status[7] = lastProcessCheck_.load();
}
