// The quality reports this program sends: each report's number (the record's reportId) and the
// short name the companion client prints beside it. What each report carries is said where it
// is sent.
//
// Constants only; usable from any thread.
#pragma once

#include <cstdint>

constexpr int32_t kReportStartup = 10040;            // the root, once, when it is created
constexpr int32_t kReportOverlayStart = 10041;       // the overlay's start-up, once a bridge start
constexpr int32_t kReportViewShown = 10042;          // each showing of the page view
constexpr int32_t kReportTeamOperation = 10043;      // each "addTeam" and "deleteTeam"
constexpr int32_t kReportOverlayProcesses = 10044;   // overlay processes, 10 s after the game info
constexpr int32_t kReportPageReady = 10045;          // the page's first "ready", or that none came
constexpr int32_t kReportViewRect = 10046;           // each view rectangle applied
constexpr int32_t kReportStatus = 10047;             // status, every 300 s and at the teardown
constexpr int32_t kReportWebViewEnv = 10048;         // the first web view environment notice
constexpr int32_t kReportOverlayDiagnostic = 10049;  // an overlay fault, once a reason and start

struct QelReportKind {
  int32_t id;
  const char* name;
};

inline constexpr QelReportKind kQelReportKinds[] = {
    {kReportStartup, "startup"},
    {kReportOverlayStart, "overlay_start"},
    {kReportViewShown, "view_shown"},
    {kReportTeamOperation, "team_operation"},
    {kReportOverlayProcesses, "overlay_processes"},
    {kReportPageReady, "page_ready"},
    {kReportViewRect, "view_rect"},
    {kReportStatus, "status"},
    {kReportWebViewEnv, "webview_env"},
    {kReportOverlayDiagnostic, "overlay_diagnostic"},
};

// The short name of a report id as it stands in a record; "unknown" for a number of no report.
constexpr const char* ReportName(uint32_t reportId) {
  for (const QelReportKind& report : kQelReportKinds) {
    if (static_cast<uint32_t>(report.id) == reportId) return report.name;
  }
  return "unknown";
}
