// Quality reports and status values of the overlay bridge (reports 10041 to 10046, 10048, 10049
// and the eight values of the periodic status report).
//
// Threads: every Report* and RequestDiagnostic may run on any of the bridge's threads at once;
// the counters and once-flags they touch are atomics. The process check walks the system's
// process list and therefore runs only on the reporter thread: in SendDiagnostic (a task that
// RequestDiagnostic hands to the reporter) and in ReportOverlayDiagnostics (a timed task).
#include <algorithm>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"
#include "platform/clock.h"
#include "qos/qel_qos_reporter.h"

// RunProcessCheck loads this pointer anew for each check, so a replacement takes effect from the
// next one.
std::atomic<QelOverlayBridge::ProcessCheckFn> QelOverlayBridge::processCheck{
    &CheckOverlayProcesses};

namespace {

constexpr int32_t kReportInitResult = 10041;
constexpr int32_t kReportShown = 10042;
constexpr int32_t kReportOverlayDiagnostics = 10044;
constexpr int32_t kReportReadyResult = 10045;
constexpr int32_t kReportRectApplied = 10046;
constexpr int32_t kReportWebViewEnv = 10048;
constexpr int32_t kReportDiagnostic = 10049;

// Reasons double as bit positions in diagnosticReasonsSent, so 1 to 6 occupy the bits 2 to 64.
constexpr int32_t kFirstReason = 1;
constexpr int32_t kLastReason = 6;
constexpr int32_t kMaxReportedPageMessages = 99;

// Each flag is its own bit, so one report value carries them all: running with a game active is 2
// + 16 = 18.
enum DiagnosticFlag : int32_t {
  kHasWebMessageHandler = 1,
  kRunning = 2,
  kHasShowView = 4,
  kHadPageMessages = 8,
  kGameActive = 16,
};

// Slots of DiagnosticSnapshot::values.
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
};

// Reports carry signed values; an elapsed time past 2147483647 ms, about 24.8 days, comes out
// negative.
int32_t Ms(uint32_t elapsed) { return static_cast<int32_t>(elapsed); }

void Send(int32_t reportId, const std::vector<int32_t>& ints,
          const std::vector<std::string>& texts = {}) {
  QelQosReporter::Instance().Report(reportId, ints, texts);
}

int32_t RunProcessCheck(int32_t* hostPid, int32_t* engineCount) {
  return QelOverlayBridge::processCheck.load()(hostPid, engineCount);
}

}  // namespace

// A start tick of 0 means the event has not happened and gives 0. The unsigned subtraction stays
// right when the tick counter wraps: from 0xFFFFFFF0 to 0x10 it gives 32.
uint32_t QelOverlayBridge::ElapsedSince(uint32_t startTick) {
  if (startTick == 0) return 0;
  return platform::GetTickCount() - startTick;
}

// One bit for each of seven exports that did not bind; with only ShowView and DestroyView missing
// the result is 8 + 64 = 72. Zero means all seven are there.
int32_t QelOverlayBridge::MissingFunctionMask() const {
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

// Only the first call sends. The exchange picks one winner among racing threads, and later results
// are dropped even when their code differs.
void QelOverlayBridge::ReportInitResult(int32_t code, int32_t error) {
  if (initReported.exchange(1) == 1) return;
  int32_t width = 1920;
  int32_t height = 1080;
  GetWindowSize(&width, &height);
  Send(kReportInitResult, {code, Ms(ElapsedSince(startTick.load())), error, MissingFunctionMask(),
                           fileMask.load(), width, height, buttonId.load() > 0 ? 1 : 0,
                           recreateOnResize ? 1 : 0});
}

// fetch_add returns the count before the addition, so adding 1 gives this showing its own number
// even when two threads report at once. Triggers other than 1 and 2 raise only the total.
void QelOverlayBridge::ReportShown(int32_t trigger, int32_t previous) {
  const int32_t n = showCount.fetch_add(1) + 1;
  if (trigger == 1) buttonShowCount.fetch_add(1);
  if (trigger == 2) f2ShowCount.fetch_add(1);
  Send(kReportShown, {trigger, Ms(ElapsedSince(gameStartTick.load())), n, previous});
}

void QelOverlayBridge::ReportReadyResult(int32_t kind, int32_t value) {
  if (readyReported.exchange(1) == 1) return;
  Send(kReportReadyResult,
       {kind, value, Ms(ElapsedSince(viewCreatedTick.load())), viewId.load()});
}

// Sent on every call, numbered by the counter, unlike the reports guarded by a once-flag.
void QelOverlayBridge::ReportRectApplied(int32_t kind, int32_t ms) {
  const int32_t n = rectApplyCount.fetch_add(1) + 1;
  Send(kReportRectApplied, {kind, ms, windowWidth, windowHeight, resizeMode.load(), n});
}

void QelOverlayBridge::ReportWebViewEnv(int32_t a, int32_t b, int32_t c,
                                        const std::string& text) {
  if (envReported.exchange(1) == 1) return;
  Send(kReportWebViewEnv, {a, c, b, fileMask.load()}, {text, reportContext});
}

// Sends at most one diagnostic for each reason while its bit stays set. The state is captured on
// the calling thread, and the slow process check is left to the task. The range check also keeps
// the shift below within the width of the mask.
void QelOverlayBridge::RequestDiagnostic(int32_t reason) {
  if (reason < kFirstReason || reason > kLastReason) return;
  const int32_t bit = 1 << reason;
  int32_t sent = diagnosticReasonsSent.load();
  // A failed exchange reloads sent, so the bit is tested again before the next try. Of two threads
  // with the same reason one returns, while different reasons both get through: reason 3 turns a
  // mask of 4 into 12.
  do {
    if ((sent & bit) != 0) return;
  } while (!diagnosticReasonsSent.compare_exchange_weak(sent, sent | bit));

  // Read once, so that the flag and the reported count come from the same value.
  const int32_t messages = pageMessageCount.load();
  int32_t flags = 0;
  if (api.SetWebMessageHandler != nullptr) flags |= kHasWebMessageHandler;
  if (running.load()) flags |= kRunning;
  if (api.ShowView != nullptr) flags |= kHasShowView;
  if (messages > 0) flags |= kHadPageMessages;
  if (gameActive.load() != 0) flags |= kGameActive;

  // The values are loaded one after another, so they may straddle a change made by another thread.
  DiagnosticSnapshot snapshot{};
  snapshot.values[kSlotReason] = reason;
  snapshot.values[kSlotSinceGameStart] = Ms(ElapsedSince(gameStartTick.load()));
  snapshot.values[kSlotSinceViewCreated] = Ms(ElapsedSince(viewCreatedTick.load()));
  snapshot.values[kSlotViewId] = viewId.load();
  snapshot.values[kSlotWebMode] = ReadWebMode();
  snapshot.values[kSlotGameMode] = gameMode.load();
  // The count is capped: 250 messages are reported as 99.
  snapshot.values[kSlotPageMessages] = std::min(messages, kMaxReportedPageMessages);
  snapshot.values[kSlotFlags] = flags;
  snapshot.values[kSlotLastProcessCheck] = lastProcessCheck.load();

  // The task owns its copy: the bridge may be stopped or gone when the reporter runs it.
  QelQosReporter::Instance().RunOnce(0, [snapshot]() {
    try {
      SendDiagnostic(snapshot);
    } catch (...) {
      // Nothing may leave the reporter's task; a lost diagnostic is only a lost report.
    }
  });
}

// Puts a fresh check result beside the one stored when the diagnostic was requested. The fresh
// code goes out between the page messages and the flags, so the report's order is not the slot
// order. It is not stored in lastProcessCheck.
void QelOverlayBridge::SendDiagnostic(const DiagnosticSnapshot& snapshot) {
  const int32_t code = RunProcessCheck(nullptr, nullptr);
  const int32_t* v = snapshot.values;
  Send(kReportDiagnostic,
       {v[kSlotReason], v[kSlotSinceGameStart], v[kSlotSinceViewCreated], v[kSlotViewId],
        v[kSlotWebMode], v[kSlotGameMode], v[kSlotPageMessages], code, v[kSlotFlags],
        v[kSlotLastProcessCheck]});
}

// Keeps the code in lastProcessCheck, where later diagnostics and GetStatus pick it up without
// walking the process list themselves.
void QelOverlayBridge::ReportOverlayDiagnostics(int32_t delayMs) {
  int32_t hostPid = 0;
  int32_t engineCount = 0;
  const int32_t code = RunProcessCheck(&hostPid, &engineCount);
  lastProcessCheck.exchange(code);
  Send(kReportOverlayDiagnostics,
       {code, delayMs, hostPid, engineCount, viewId.load(), buttonId.load(),
        pageReady.load() != 0 ? 1 : 0, running.load() ? 1 : 0, shownState.load()});
}

// Reason 2 goes out only if no view exists and none was attempted; a failed attempt does not count
// here.
void QelOverlayBridge::CheckViewCreated() {
  if (viewId.load() <= 0 && viewCreateAttempted.load() == 0) RequestDiagnostic(2);
}

// Visible time is the stored total plus the span still running: 5000 ms stored and a view shown
// 1200 ms ago give 6200. A visibleSinceTick of 0 means no span is open.
void QelOverlayBridge::GetStatus(int32_t status[8]) {
  uint32_t visible = visibleMs.load();
  const uint32_t since = visibleSinceTick.load();
  if (since != 0 && shownState.load() == ViewShown) visible += platform::GetTickCount() - since;
  status[0] = Ms(ElapsedSince(gameStartTick.load()));
  status[1] = showCount.load();
  status[2] = buttonShowCount.load();
  status[3] = f2ShowCount.load();
  status[4] = static_cast<int32_t>(visible);
  status[5] = rectApplyCount.load();
  status[6] = pageReady.load() != 0 ? 1 : 0;
  status[7] = lastProcessCheck.load();
}
