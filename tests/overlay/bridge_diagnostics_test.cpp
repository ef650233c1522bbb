// The overlay's quality reports and status values, read as decoded records at a sender installed
// on the process's reporter, with the bridge driven end to end over the test overlay library.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fakes/recording_qos_sender.h"
#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"
#include "fakes/bridge_rig.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/module.h"
#include "qos/qel_qos_reporter.h"

namespace {

using Ints = std::vector<int32_t>;
namespace keys = platform::key_source;

// Values that are milliseconds taken while the test runs: only their range is known.
bool Near(int32_t value, int32_t expected, int32_t slack = 1000) {
  return value >= expected && value <= expected + slack;
}

// Which threads ran the process check: the fixture's bridges are made with this check.
struct ProcessCheckLog {
  static boost::mutex mutex;
  static std::vector<uint32_t> threads;
  static int32_t Check(int32_t* hostPid, int32_t* engineCount) {
    {
      boost::mutex::scoped_lock lock(mutex);
      threads.push_back(platform::GetCurrentThreadId());
    }
    return CheckOverlayProcesses(hostPid, engineCount);
  }
  static std::vector<uint32_t> Threads() {
    boost::mutex::scoped_lock lock(mutex);
    return threads;
  }
};
boost::mutex ProcessCheckLog::mutex;
std::vector<uint32_t> ProcessCheckLog::threads;

class DiagnosticsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::SetForegroundProcess(platform::GetCurrentProcessId());
    keys::SetHookInstallFails(false);
    {
      boost::mutex::scoped_lock lock(ProcessCheckLog::mutex);
      ProcessCheckLog::threads.clear();
    }
  }
  void TearDown() override {
    rig_.reset();
    platform::clock_seam::Reset();
  }

  BridgeRig& Rig(FakeVariant variant = FakeVariant::kFull,
                 const InstallOptions& options = InstallOptions()) {
    if (!rig_) {
      rig_.reset(new BridgeRig(variant, options));
      rig_->bridge = boost::make_shared<QelOverlayBridge>(&ProcessCheckLog::Check);
    }
    return *rig_;
  }
  QelOverlayBridge& bridge() { return *rig_->bridge; }

  // Runs `fn` as a reporter task, as the helper core's timers do, and waits for it to finish.
  void OnReporterThread(std::function<void()> fn) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    QelQosReporter::Instance().RunOnce(0, [fn, done] {
      fn();
      done->store(true);
    });
    ASSERT_TRUE(WaitUntil([done] { return done->load(); }));
  }
  uint32_t ReporterThreadId() {
    uint32_t id = 0;
    OnReporterThread([&id] { id = platform::GetCurrentThreadId(); });
    return id;
  }

  // The worker starts its 15-second wait for the page only after it made the view, at a moment
  // the test cannot see; so the clock moves in steps of 500 ms, 5 ms of real time apart, until
  // the time-out has been reported.
  static constexpr int32_t kStepSlack = 3000;
  bool AdvanceUntilReported(int32_t reportId) {
    return WaitUntil(
        [this, reportId] {
          if (!sender().Reports(reportId).empty()) return true;
          platform::clock_seam::Advance(500);
          return false;
        },
        kTestWait, std::chrono::milliseconds(5));
  }

  // Requests `reason` and waits until its 10049 has gone out; tasks run in order, so any
  // diagnostic requested before it has gone out by then too.
  DecodedReport Diagnostic(int32_t reason) {
    const size_t before = sender().Reports(10049).size();
    bridge().RequestDiagnostic(reason);
    EXPECT_TRUE(sender().WaitFor(10049, before + 1));
    return sender().Reports(10049).back();
  }

  // The rig's sender: the reports of the current rig only.
  RecordingQosSender& sender() { return rig_->reports; }

  std::unique_ptr<BridgeRig> rig_;
};

TEST_F(DiagnosticsTest, NoSwapChainWithinFiveMinutesReportsMinusOneWithTheFullMask) {
  InstallOptions noHost;  // the library and the web engine's loader, no overlay host file
  noHost.hostExe = false;
  BridgeRig& rig = Rig(FakeVariant::kFull, noHost);
  rig.SetSwapChain(false);
  rig.SetWindowSize(1280, 720);
  // Five minutes of polling in about 1.5 s. Each of the 1001 sleeps may overshoot by a real
  // millisecond or more, hundreds of milliseconds on the counter that runs 200 times as fast, and
  // far more on a loaded machine: the time reported is at least the five minutes, and at most
  // what the counter moved between the start and the report.
  platform::clock_seam::SetRate(200);
  const uint32_t startedAt = platform::GetTickCount();
  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  ASSERT_TRUE(sender().WaitFor(10041, 1));
  const uint32_t reportedBy = platform::GetTickCount() - startedAt;
  EXPECT_TRUE(WaitUntil([&rig] { return !rig.bridge->IsStarting(); }));
  const Ints v = sender().Reports(10041)[0].ints;
  ASSERT_EQ(v.size(), 9u);
  EXPECT_EQ(v[0], -1);
  EXPECT_GE(v[1], 300000);
  EXPECT_LE(static_cast<uint32_t>(v[1]), reportedBy);
  EXPECT_EQ(v[2], 0);
  EXPECT_EQ(v[3], 127);
  EXPECT_EQ(v[4], 1 | 4);
  EXPECT_EQ((Ints{v[5], v[6], v[7], v[8]}), (Ints{1280, 720, 0, 0}));
  EXPECT_FALSE(rig.bridge->IsRunning());
}

TEST_F(DiagnosticsTest, StartUpResultCarriesTheMissingExportsAndTheButton) {
  static const struct {
    FakeVariant variant;
    int32_t mask;
    int32_t buttonFlag;
  } cases[] = {{FakeVariant::kFull, 0, 1}, {FakeVariant::kNoButton, 112, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    rig_.reset();
    BridgeRig& rig = Rig(c.variant);
    const size_t before = sender().Reports(10041).size();
    ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
    ASSERT_TRUE(sender().WaitFor(10041, before + 1));
    const Ints v = sender().Reports(10041).back().ints;
    ASSERT_EQ(v.size(), 9u);
    EXPECT_EQ((Ints{v[0], v[2], v[3], v[4], v[5], v[6], v[7], v[8]}),
              (Ints{0, 0, c.mask, 1 | 2 | 4, 1920, 1080, c.buttonFlag, 0}));
    EXPECT_GE(v[1], 0);
    rig_.reset();
  }
}

TEST_F(DiagnosticsTest, ShowingsCountByTriggerAndTheVisibleTimeGrowsOnlyWhileShown) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(rig.MakePageReady());
  ASSERT_TRUE(WaitUntil([] { return keys::InstalledHookCount() == 1; }));
  // The worker sets the shown state first and then does the bookkeeping: a showing is complete
  // once its 10042 is out, a hiding once the finished interval is in the visible time.
  auto shown = [this](QelShownState s) {
    return WaitUntil([this, s] { return rig_->View().shownState == s; });
  };
  auto viewShown = [&](size_t showings) {
    return shown(ViewShown) && sender().WaitFor(10042, showings);
  };
  int32_t status[8];
  auto visibleAtLeast = [&](int32_t ms) {
    return WaitUntil([&] {
      bridge().GetStatus(status);
      return status[4] >= ms;
    });
  };
  auto press = [](uint32_t key) {
    EXPECT_TRUE(keys::SendKey(key, true));
    EXPECT_TRUE(keys::SendKey(key, false));
  };

  press(platform::kVkF2);
  ASSERT_TRUE(viewShown(1));
  platform::clock_seam::Advance(1000);
  bridge().GetStatus(status);
  EXPECT_GE(status[4], 1000);
  press(platform::kVkEscape);
  ASSERT_TRUE(shown(ButtonShown));
  ASSERT_TRUE(visibleAtLeast(1000)) << status[4];
  const int32_t visibleAfterFirst = status[4];
  platform::clock_seam::Advance(5000);
  bridge().GetStatus(status);
  EXPECT_EQ(status[4], visibleAfterFirst);

  EXPECT_TRUE(rig.control().FireButtonEvent(5));
  ASSERT_TRUE(viewShown(2));
  press(platform::kVkEscape);
  ASSERT_TRUE(shown(ButtonShown));
  platform::clock_seam::Advance(300);
  press(platform::kVkF2);
  ASSERT_TRUE(viewShown(3));

  bridge().GetStatus(status);
  EXPECT_EQ((Ints{status[1], status[2], status[3]}), (Ints{3, 1, 2}));
  EXPECT_EQ(status[6], 1);
  EXPECT_TRUE(Near(status[0], 6300, 5000)) << status[0];

  const std::vector<DecodedReport> shows = sender().Reports(10042);
  ASSERT_EQ(shows.size(), 3u);
  static const int32_t triggers[] = {2, 1, 2};
  for (size_t i = 0; i < shows.size(); ++i) {
    ASSERT_EQ(shows[i].ints.size(), 4u);
    EXPECT_EQ(shows[i].ints[0], triggers[i]);
    EXPECT_EQ(shows[i].ints[2], static_cast<int32_t>(i + 1));
    EXPECT_EQ(shows[i].ints[3], ButtonShown);
  }
  EXPECT_TRUE(Near(shows[2].ints[1], 6300, 5000)) << shows[2].ints[1];
}

TEST_F(DiagnosticsTest, APageThatNeverGetsReadyIsReportedOnceAndItsLateReadyOnce) {
  ScopedSettingsFile settings("[Quiren]\nWebMode=2\n");
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  const int32_t view = rig_->View().viewId;
  ASSERT_TRUE(AdvanceUntilReported(10049));
  ASSERT_TRUE(sender().WaitFor(10045, 1));

  const Ints ready = sender().Reports(10045)[0].ints;
  ASSERT_EQ(ready.size(), 4u);
  EXPECT_EQ(ready[0], 1);
  EXPECT_TRUE(Near(ready[1], 15000, kStepSlack)) << ready[1];
  EXPECT_TRUE(Near(ready[2], 15000, kStepSlack)) << ready[2];
  EXPECT_EQ(ready[3], view);

  const Ints d = sender().Reports(10049)[0].ints;
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[0], 4);
  EXPECT_TRUE(Near(d[1], 15000, kStepSlack)) << d[1];
  EXPECT_TRUE(Near(d[2], 15000, kStepSlack)) << d[2];
  EXPECT_EQ((Ints{d[3], d[4], d[5], d[6]}), (Ints{view, 2, 1090, 0}));
  EXPECT_EQ(d[7], -2);  // the library is loaded, but no overlay host process runs under us
  EXPECT_EQ(d[8], 1 | 2 | 4 | 16);
  EXPECT_EQ(d[9], 1);

  ASSERT_TRUE(rig.MakePageReady());
  EXPECT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(sender().WaitFor(10049, 2));
  const std::vector<DecodedReport> all = sender().Reports(10049);
  const Ints late = all.back().ints;
  EXPECT_EQ(late[0], 6);
  EXPECT_EQ(late[6], 1);
  EXPECT_EQ(late[8], 1 | 2 | 4 | 8 | 16);
  // Reason 3 would only come without a message handler; it doubles as the end marker here.
  Diagnostic(3);
  EXPECT_EQ(sender().Reports(10049).size(), 3u);
  EXPECT_EQ(sender().Reports(10045).size(), 1u);
}

// The game mode comes once the bridge runs, and the worker cannot make the view.
TEST_F(DiagnosticsTest, ReadyResultForAViewThatCouldNotBeCreated) {
  ScopedSettingsFile settings("", /*exists=*/false);
  BridgeRig& failing = Rig();
  ASSERT_TRUE(failing.StartRunning());
  failing.control().FailCreateView(8);
  failing.bridge->SetGameMode(1090);
  ASSERT_TRUE(sender().WaitFor(10049, 1));
  ASSERT_EQ(sender().Reports(10045).size(), 1u);
  EXPECT_EQ(sender().Reports(10045)[0].ints, (Ints{1, 0, 0, 0}));
  const Ints d = sender().Reports(10049)[0].ints;
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[0], 1);
  EXPECT_TRUE(Near(d[1], 0)) << d[1];
  EXPECT_EQ((Ints{d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9]}),
            (Ints{0, 0, 0, 1090, 0, -2, 1 | 2 | 4 | 16, 1}));
  // The bridge keeps running without a view.
  EXPECT_TRUE(failing.bridge->IsRunning());
  EXPECT_EQ(failing.View().viewId, 0);
  EXPECT_EQ(failing.control().Calls("MVX_CreateView").size(), 1u);
}

// Each time counts from its own tick. The page's readiness (10045 kind 0) and 10049's second
// value count from the first game mode, which an unload keeps; the ready time-out and the third
// values from the creation of this load's view. Loads 40 s apart set the two ticks apart.
TEST_F(DiagnosticsTest, ReadyTimesCountFromTheGameStartOrFromTheView) {
  constexpr int32_t kApart = 40000;
  constexpr int32_t kSlack = 10000;  // real time that passes meanwhile; well below kApart
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));  // the game starts here
  rig.Stop();
  platform::clock_seam::Advance(kApart);

  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  platform::clock_seam::Advance(700);
  ASSERT_TRUE(rig.MakePageReady());
  ASSERT_TRUE(sender().WaitFor(10045, 1));
  const Ints ready = sender().Reports(10045)[0].ints;
  ASSERT_EQ(ready.size(), 4u);
  EXPECT_EQ(ready[0], 0);
  EXPECT_TRUE(Near(ready[1], kApart + 700, kSlack)) << ready[1];  // since the game mode
  EXPECT_TRUE(Near(ready[2], 700, kSlack)) << ready[2];           // since this view
  EXPECT_EQ(ready[3], rig_->View().viewId);
  rig.Stop();
  platform::clock_seam::Advance(kApart);

  // This load's page never gets ready.
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(AdvanceUntilReported(10049));
  ASSERT_TRUE(sender().WaitFor(10045, 2));
  const Ints timedOut = sender().Reports(10045)[1].ints;
  ASSERT_EQ(timedOut.size(), 4u);
  EXPECT_EQ(timedOut[0], 1);
  EXPECT_TRUE(Near(timedOut[1], 15000, kStepSlack)) << timedOut[1];
  EXPECT_TRUE(Near(timedOut[2], 15000, kStepSlack)) << timedOut[2];
  const Ints d = sender().Reports(10049)[0].ints;
  ASSERT_EQ(d.size(), 10u);
  EXPECT_EQ(d[0], 4);
  EXPECT_TRUE(Near(d[1], 2 * kApart + 700 + 15000, kSlack)) << d[1];
  EXPECT_TRUE(Near(d[2], 15000, kStepSlack)) << d[2];
}

TEST_F(DiagnosticsTest, PageMessagesAreCountedUpToNinetyNine) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  for (int i = 0; i < 150; ++i) {
    EXPECT_TRUE(rig.control().PostPageMessage("{\"type\":\"heartbeat\"}"));
  }
  EXPECT_EQ(rig_->View().pageMessageCount, 150);
  ASSERT_TRUE(AdvanceUntilReported(10049));
  const Ints d = sender().Reports(10049)[0].ints;
  EXPECT_EQ(d[0], 5);
  EXPECT_EQ(d[6], 99);
  EXPECT_EQ(d[8] & 8, 8);
}

TEST_F(DiagnosticsTest, EachReasonGoesOutOncePerLoadAndOthersNever) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  bridge().RequestDiagnostic(0);
  bridge().RequestDiagnostic(7);
  bridge().RequestDiagnostic(-1);
  EXPECT_EQ(Diagnostic(1).ints[0], 1);
  bridge().RequestDiagnostic(1);
  EXPECT_EQ(Diagnostic(2).ints[0], 2);
  std::vector<int32_t> reasons;
  for (const DecodedReport& r : sender().Reports(10049)) reasons.push_back(r.ints[0]);
  EXPECT_EQ(reasons, (Ints{1, 2}));

  // A new load may send them again.
  rig.Stop();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  EXPECT_EQ(Diagnostic(1).ints[0], 1);
}

TEST_F(DiagnosticsTest, ProcessChecksRunOnTheReporterThreadOnly) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  const uint32_t reporter = ReporterThreadId();
  ASSERT_NE(reporter, 0u);
  ASSERT_NE(reporter, platform::GetCurrentThreadId());

  Diagnostic(1);                        // asked on this thread
  ASSERT_TRUE(AdvanceUntilReported(10045));  // asked on the worker by the ready time-out
  ASSERT_TRUE(sender().WaitFor(10049, 2));
  OnReporterThread([this] { bridge().ReportOverlayDiagnostics(10000); });
  ASSERT_TRUE(sender().WaitFor(10044, 1));

  const std::vector<uint32_t> threads = ProcessCheckLog::Threads();
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(std::set<uint32_t>(threads.begin(), threads.end()), std::set<uint32_t>{reporter});
}

TEST_F(DiagnosticsTest, OverlayDiagnosticsCarryTheCheckAndTheBridgeState) {
  BridgeRig& rig = Rig();
  int32_t status[8];
  rig.bridge->GetStatus(status);
  EXPECT_EQ(status[7], 1);

  // Not started: the library is not loaded by its name, unless an earlier test of this program
  // left it resident.
  const int32_t unloaded =
      platform::GetModuleHandle(u"MorvikOverlay.dll") == nullptr ? -1 : -2;
  OnReporterThread([&rig] { rig.bridge->ReportOverlayDiagnostics(10000); });
  ASSERT_TRUE(sender().WaitFor(10044, 1));
  EXPECT_EQ(sender().Reports(10044)[0].ints, (Ints{unloaded, 10000, 0, 0, 0, 0, 0, 0, Hidden}));
  rig.bridge->GetStatus(status);
  EXPECT_EQ(status[7], unloaded);

  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(rig.MakePageReady());
  OnReporterThread([this] { bridge().ReportOverlayDiagnostics(10000); });
  ASSERT_TRUE(sender().WaitFor(10044, 2));
  // Loaded, but no overlay host process was started by this process.
  EXPECT_EQ(sender().Reports(10044)[1].ints,
            (Ints{-2, 10000, 0, 0, rig_->View().viewId, rig_->View().buttonId, 1, 1,
                  ButtonShown}));
  bridge().GetStatus(status);
  EXPECT_EQ(status[7], -2);
  // A diagnostic carries its own check and, last, the one recorded by the 10044.
  const Ints d = Diagnostic(1).ints;
  EXPECT_EQ(d[7], -2);
  EXPECT_EQ(d[9], -2);
}

TEST_F(DiagnosticsTest, ViewCheckAsksForReasonTwoOnlyWithoutAnyViewAttempt) {
  BridgeRig& rig = Rig();
  rig.SetSwapChain(true);
  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  ASSERT_TRUE(WaitUntil([&rig] { return rig.bridge->IsRunning(); }));
  // Running, but no game mode yet: no view was tried.
  OnReporterThread([&rig] { rig.bridge->CheckViewCreated(); });
  ASSERT_TRUE(sender().WaitFor(10049, 1));
  EXPECT_EQ(sender().Reports(10049)[0].ints[0], 2);
  EXPECT_EQ(sender().Reports(10049)[0].ints[8] & 16, 0);
  rig.Stop();

  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  OnReporterThread([&rig] { rig.bridge->CheckViewCreated(); });
  Diagnostic(3);
  std::vector<int32_t> reasons;
  for (const DecodedReport& r : sender().Reports(10049)) reasons.push_back(r.ints[0]);
  EXPECT_EQ(reasons, (Ints{2, 3}));
}

TEST_F(DiagnosticsTest, RectangleChangesAreNumbered) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(rig.MakePageReady());
  rig.bridge->ApplyWindowSize(2560, 1440, 1);
  ASSERT_TRUE(sender().WaitFor(10046, 1));
  rig.bridge->ApplyWindowSize(1280, 720, 0);
  ASSERT_TRUE(sender().WaitFor(10046, 2));
  const std::vector<DecodedReport> rects = sender().Reports(10046);
  ASSERT_EQ(rects[0].ints.size(), 6u);
  EXPECT_EQ(rects[0].ints[0], 0);
  EXPECT_GE(rects[0].ints[1], 0);
  EXPECT_EQ((Ints{rects[0].ints[2], rects[0].ints[3], rects[0].ints[4], rects[0].ints[5]}),
            (Ints{2560, 1440, 1, 1}));
  EXPECT_EQ((Ints{rects[1].ints[0], rects[1].ints[2], rects[1].ints[3], rects[1].ints[4],
                  rects[1].ints[5]}),
            (Ints{0, 1280, 720, 0, 2}));
  int32_t status[8];
  bridge().GetStatus(status);
  EXPECT_EQ(status[5], 2);
}

TEST_F(DiagnosticsTest, FirstWebViewEnvironmentEventIsReportedOncePerBridge) {
  BridgeRig& rig = Rig();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  EXPECT_TRUE(rig.control().FireEnvEvent(11, 22, 33, "engine 1.0"));
  ASSERT_TRUE(sender().WaitFor(10048, 1));
  const DecodedReport env = sender().Reports(10048)[0];
  EXPECT_EQ(env.ints, (Ints{11, 33, 22, 1 | 2 | 4}));
  EXPECT_EQ(env.texts, (std::vector<std::string>{"engine 1.0", rig.owner.RunId()}));

  EXPECT_TRUE(rig.control().FireEnvEvent(1, 2, 3, nullptr));
  rig.Stop();
  ASSERT_TRUE(rig.StartWithView(BridgeRig::ViewBy::kWorker));
  EXPECT_TRUE(rig.control().FireEnvEvent(4, 5, 6, "again"));
  EXPECT_EQ(sender().Reports(10048).size(), 1u);
}

}  // namespace
