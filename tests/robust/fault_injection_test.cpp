// Faults from every side of the plug-in, with the whole plug-in built into this program: host
// functions that are missing, fail or stall; the overlay library failing each export and each
// call in turn, or holding a thread at unload; a companion client that is absent, closes,
// answers garbage, stalls or dies in the middle of a request; and allocations failing inside the
// host's callbacks or while the module loads. In each the process survives, no exception leaves
// the plug-in, the feature degrades as it should and the page gets the answers it is owed.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <dlfcn.h>
#endif
#include <json/reader.h>
#include <json/value.h>

#include <boost/thread/mutex.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recording_qos_sender.h"
#include "fakes/test_allocator.h"
#include "host/host_functions.h"
#include "peers/pipe_test_support.h"
#include "platform/clock.h"
#include "robust/plugin_rig.h"
#include "support/child_program.h"
#include "support/wait.h"

namespace {

using namespace robust;
using pipe_test::Le32;
using pipe_test::RawServer;
using pipe_test::RawSocket;
using Answer = FakeGame::Answer;
using Ints = std::vector<int32_t>;

const char kFailedTicket[] = "{\"success\":false,\"ticket\":\"\",\"type\":\"loginTicketResult\"}\n";
constexpr uint32_t kInjectedError = 1450;  // ERROR_NO_SYSTEM_RESOURCES

std::vector<Ints> IntsOf(const RecordingQosSender& reports, int32_t id) {
  std::vector<Ints> out;
  for (const DecodedReport& r : reports.Reports(id)) out.push_back(r.ints);
  return out;
}

bool IsCall(const FakeOverlayCall& call, const char* name) { return std::strcmp(call.name, name) == 0; }

// The library's side of an unload: Shutdown once and last, each registered handler removed
// before it.
void ExpectCleanLibraryShutdown(const std::vector<FakeOverlayCall>& calls) {
  if (calls.empty()) return;  // never loaded
  size_t shutdowns = 0;
  for (const FakeOverlayCall& call : calls) shutdowns += IsCall(call, "MVX_Shutdown") ? 1 : 0;
  EXPECT_EQ(shutdowns, 1u);
  EXPECT_TRUE(IsCall(calls.back(), "MVX_Shutdown")) << "last call: " << calls.back().name;
  for (const char* setter :
       {"MVX_SetWebMessageHandler", "MVX_SetWebView2EnvHandler", "MVX_SetButtonEventHandler"}) {
    bool registered = false;
    for (const FakeOverlayCall& call : calls) {
      if (IsCall(call, setter)) registered = call.args[0] != 0;
    }
    EXPECT_FALSE(registered) << setter << " still set at shutdown";
  }
}

std::string Answer2056(int32_t result, const std::string& ticket, size_t size = 2056) {
  std::string answer = Le32(2) + Le32(static_cast<uint32_t>(result)) + ticket;
  answer.resize(size, '\0');
  return answer;
}

// ---------------------------------------------------------------------------------------------
// Host functions

TEST(HostFaultTest, MissingOrFailingHostFunctionsFailOnlyTheirOwnRequests) {
  static const struct {
    const char* what;
    bool nullSlots;
    Answer answer;
  } cases[] = {
      {"team and size functions missing", true, Answer::kOk},
      {"null team id, false delete, no size", false, Answer::kNull},
      {"empty team id, false delete, no size", false, Answer::kEmpty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingQosSender reports;
    PluginRig rig;
    FakeGame::width = 2560;  // what a working GetWindowSize would give
    FakeGame::height = 1440;
    FakeGame::addTeam = FakeGame::deleteTeam = FakeGame::windowSize = c.answer;
    if (c.nullSlots) {
      HostFunctionTable().AddTeam = nullptr;
      HostFunctionTable().DeleteTeam = nullptr;
      HostFunctionTable().GetWindowSize = nullptr;
    }
    ASSERT_TRUE(rig.LoadWithReadyPage());
    // No window size: the view sits where it would on a 1920 x 1080 window.
    const std::vector<FakeOverlayCall> views = rig.control.Calls("MVX_CreateView");
    ASSERT_EQ(views.size(), 1u);
    EXPECT_EQ((Ints{views[0].args[0], views[0].args[1], views[0].args[2], views[0].args[3]}),
              (Ints{1215, 0, 350, 700}));

    ASSERT_TRUE(rig.FromPage("{\"type\":\"addTeam\",\"teamName\":\"A\",\"teamCode\":\"C\"}"));
    ASSERT_TRUE(rig.FromPage("{\"type\":\"deleteTeam\",\"teamId\":\"7\"}"));
    ASSERT_TRUE(rig.WaitPosted("deleteTeamResult", 1));
    EXPECT_EQ(PostedOfType(rig.control, "addTeamResult"),
              std::vector<std::string>{
                  "{\"success\":false,\"teamId\":\"\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n"});
    EXPECT_EQ(PostedOfType(rig.control, "deleteTeamResult"),
              std::vector<std::string>{
                  "{\"success\":false,\"teamId\":\"7\",\"type\":\"deleteTeamResult\"}\n"});
    ASSERT_TRUE(reports.WaitFor(10043, 2));
    const std::vector<Ints> teamOps = IntsOf(reports, 10043);
    EXPECT_EQ(teamOps[0][0], 1);  // add failed
    EXPECT_EQ(teamOps[0][2], 1);
    EXPECT_EQ(teamOps[1][0], 3);  // delete failed
    EXPECT_EQ(teamOps[1][2], 2);
    EXPECT_EQ(FakeGame::addTeamCalls.load(), c.nullSlots ? 0 : 1);
    rig.Unload();
    ExpectCleanLibraryShutdown(rig.control.Calls());
  }
}

TEST(HostFaultTest, WithoutAnyHostFunctionTheOverlayGivesUpAndTheRestRuns) {
  RecordingQosSender reports;
  PluginRig rig;
  FakeGame::Install(false);
  const size_t threadsBefore = BaselineThreadCount();
  ASSERT_NE(rig.Load(), nullptr);
  QelHostTrait trait{u"Trait", 1, 2};
  QelHostText bench[1] = {u"item"};
  rig.callbacks->OnUpdateStage(1, 2, 3, 4, 5);
  rig.callbacks->OnActiveTraits(&trait, 1);
  rig.callbacks->OnBenchItems(bench, 1);
  rig.callbacks->OnArmyUnits(nullptr, 3);
  rig.GameInfo();
  rig.callbacks->OnWindowResize(2560, 1440, 1);
  // Five minutes of ticks without a swap chain: the start gives up once, having loaded nothing.
  platform::clock_seam::SetRate(1000);
  ASSERT_TRUE(WaitUntil([&] { return !reports.Reports(10041).empty(); }));
  platform::clock_seam::SetRate(1);
  EXPECT_EQ(IntsOf(reports, 10041)[0][0], -1);
  EXPECT_EQ(rig.control.CallCount(), 0u);
  rig.Unload();
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
}

TEST(HostFaultTest, SlowHostCallsHoldUpOnlyTheirOwnRequest) {
  RecordingQosSender reports;
  PluginRig rig;
  ASSERT_TRUE(rig.LoadWithReadyPage());
  FakeGame::held.Close();
  FakeGame::addTeam = Answer::kHeld;
  std::thread page([&] { rig.FromPage("{\"type\":\"addTeam\",\"teamName\":\"A\"}"); });
  ASSERT_TRUE(WaitUntil([] { return FakeGame::held.Waiting() == 1; }));

  // The host keeps delivering, and another page request is answered meanwhile.
  rig.callbacks->OnUpdateStage(9, 8, 7, 6, 5);
  EXPECT_TRUE(rig.WaitPosted("updateStage", 1));
  std::thread page2([&] { rig.FromPage("{\"type\":\"ready\"}"); });
  EXPECT_TRUE(rig.WaitPosted("init", 2));
  EXPECT_TRUE(PostedOfType(rig.control, "addTeamResult").empty());

  FakeGame::held.Open();
  page.join();
  page2.join();
  ASSERT_TRUE(rig.WaitPosted("addTeamResult", 1));
  EXPECT_EQ(PostedOfType(rig.control, "addTeamResult"),
            std::vector<std::string>{
                "{\"success\":true,\"teamId\":\"TA\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n"});
}

TEST(HostFaultTest, UnloadWaitsOutASlowSwapChainQueryAndLoadsNothing) {
  RecordingQosSender reports;
  PluginRig rig;
  const size_t threadsBefore = BaselineThreadCount();
  FakeGame::held.Close();
  FakeGame::swapChain = Answer::kHeld;
  ASSERT_NE(rig.Load(), nullptr);
  ASSERT_TRUE(WaitUntil([] { return FakeGame::held.Waiting() == 1; }));
  const boost::shared_ptr<QelOverlayBridge> bridge = rig.Bridge();
  ASSERT_TRUE(bridge);
  rig.StartUnloadAside();
  ASSERT_TRUE(WaitUntil([&] { return bridge->PartsStatus().lifecycle.closing; }));
  FakeGame::held.Open();  // the swap chain arrives while the bridge is closing
  EXPECT_TRUE(rig.UnloadedWithin(20));
  rig.JoinUnload();
  EXPECT_EQ(rig.control.CallCount(), 0u) << "the library was loaded during the unload";
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
}

// POSIX only (so is UnloadWhileTheLibraryHoldsTheWorker): on Windows the unload ends a thread
// it gives up on with TerminateThread, and here that thread waits inside this program's own rig
// (a condition variable of the fake host or of the test library), which a waiter ended so can
// leave broken for the rest of the run; under Wine this case hung once in two runs.
// GivenUpThreadTest (tests/unload) gives threads up at the real boundary under Wine instead: a
// process that loads the built DLL, unloads it and lives on.
#if !defined(_WIN32)
// The host holds the start thread inside the library's start-up (in GetWindowSize) while the
// module unloads: the unload gives up on it after its bound instead of waiting, and when the host
// lets it go the start thread undoes the load instead of starting an overlay nobody owns.
TEST(HostFaultTest, UnloadDuringAStalledStartUpIsBoundedAndTheLoadIsUndone) {
  RecordingQosSender reports;
  PluginRig rig;
  const size_t threadsBefore = BaselineThreadCount();
  FakeGame::held.Close();
  FakeGame::windowSize = Answer::kHeld;
  ASSERT_NE(rig.Load(), nullptr);
  rig.GameInfo();
  ASSERT_TRUE(WaitUntil([] { return FakeGame::held.Waiting() == 1; }));
  ASSERT_TRUE(rig.control.Initialized());

  platform::clock_seam::SetRate(50);  // the 2 s bound passes in real milliseconds
  rig.StartUnloadAside();
  const bool inTime = rig.UnloadedWithin(20);
  platform::clock_seam::SetRate(1);
  EXPECT_TRUE(inTime) << "the unload waited for the stalled start-up";
  FakeGame::held.Open();
  rig.JoinUnload();

  ASSERT_TRUE(WaitUntil([&] { return !rig.control.Initialized(); }));
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
  ExpectCleanLibraryShutdown(rig.control.Calls());
  EXPECT_TRUE(rig.control.Calls("MVX_ShowView").empty()) << "an overlay was shown after the unload";
  EXPECT_TRUE(reports.Reports(10041).empty());
}
#endif

// ---------------------------------------------------------------------------------------------
// The overlay library failing

// One run of the overlay as the tests below drive it: the game mode arrives before the swap
// chain (so the view is made during start-up, the same way every run), the page gets ready,
// adds a team, is resized and closed, and the plug-in is unloaded. Returns the result code of
// the start-up report.
struct OverlayRun {
  int32_t startCode = 99;
  bool readyDelivered = false;
  bool addDelivered = false;
};

bool ViewCreated(const FakeOverlayControl& control) {
  for (const FakeOverlayCall& call : control.Calls("MVX_CreateView")) {
    if (call.result > 0) return true;
  }
  return false;
}

OverlayRun RunOverlay(PluginRig& rig, RecordingQosSender& reports) {
  OverlayRun run;
  FakeGame::swapChain = Answer::kNull;
  EXPECT_NE(rig.Load(), nullptr);
  rig.GameInfo();
  FakeGame::swapChain = Answer::kOk;
  platform::clock_seam::Advance(300);
  EXPECT_TRUE(reports.WaitFor(10041, 1));
  const std::vector<Ints> starts = IntsOf(reports, 10041);
  if (!starts.empty()) run.startCode = starts[0][0];
  if (run.startCode == 0) {
    // The start-up report goes out just before the bridge is marked running, and a page message
    // before that is answered into a bridge that posts nothing yet: the page would lose its
    // "init" to the start thread's timing.
    const boost::shared_ptr<QelOverlayBridge> bridge = rig.Bridge();
    EXPECT_TRUE(bridge && WaitUntil([&] { return bridge->IsRunning(); }));
    run.readyDelivered = rig.FromPage("{\"type\":\"ready\"}");
    // The worker puts up what a ready page shows (the button, or the view when there is none) on
    // its own thread; the run goes on once it has, or the unload could come first. The call may
    // be one made to fail, but it is made.
    if (run.readyDelivered && ViewCreated(rig.control)) {
      EXPECT_TRUE(WaitUntil([&] {
        for (const FakeOverlayCall& call : rig.control.Calls("MVX_ShowView")) {
          if (call.args[1] == 1) return true;
        }
        return false;
      }));
    }
    run.addDelivered = rig.FromPage("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
    rig.callbacks->OnWindowResize(2560, 1440, 0);
    rig.FromPage("{\"type\":\"close\"}");
  }
  rig.Unload();
  return run;
}

// What every run owes, whichever call failed: a clean library shutdown, nothing left running, and
// an answer (at least attempted) to each request that reached the plug-in while a view existed.
void ExpectOwedAnswers(const PluginRig& rig, const OverlayRun& run) {
  const std::vector<FakeOverlayCall> calls = rig.control.Calls();
  ExpectCleanLibraryShutdown(calls);
  const bool view = ViewCreated(rig.control);
  size_t initPosts = 0;
  size_t addPosts = 0;
  for (const FakeOverlayCall& call : calls) {
    if (!IsCall(call, "MVX_PostMessageToView")) continue;
    const std::string text = call.text;
    if (text.find("\"type\":\"init\"") != std::string::npos) ++initPosts;
    if (text.find("\"type\":\"addTeamResult\"") != std::string::npos) ++addPosts;
  }
  if (view && run.readyDelivered) {
    EXPECT_EQ(initPosts, 1u);
  }
  if (view && run.addDelivered) {
    EXPECT_EQ(addPosts, 1u);
  }
}

TEST(OverlayFaultTest, EachExportFailingDegradesOnlyItsFeature) {
  static const char* const exports[] = {
      "MVX_Initialize",           "MVX_Shutdown",           "MVX_CreateView",
      "MVX_DestroyView",          "MVX_SetViewRect",        "MVX_SetBrowserFrameRate",
      "MVX_ShowView",             "MVX_SetViewBackgroundColor", "MVX_SetViewInputExclusive",
      "MVX_SetFocusView",         "MVX_ClearFocus",         "MVX_SetWebMessageHandler",
      "MVX_PostMessageToView",    "MVX_CreateButton",       "MVX_SetButtonEventHandler",
      "MVX_SetViewZOrder",        "MVX_SetReportContext",   "MVX_SetWebView2EnvHandler",
  };
  for (const char* name : exports) {
    SCOPED_TRACE(name);
    RecordingQosSender reports;
    PluginRig rig;
    const size_t threadsBefore = BaselineThreadCount();
    rig.control.FailExport(name, kInjectedError);
    const std::string failing = name;
    const OverlayRun run = RunOverlay(rig, reports);
    ExpectOwedAnswers(rig, run);
    EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);

    const std::vector<Ints> starts = IntsOf(reports, 10041);
    ASSERT_EQ(starts.size(), 1u);
    if (failing == "MVX_Initialize" || failing == "MVX_CreateView") {
      EXPECT_EQ(starts[0][0], failing == "MVX_Initialize" ? -4 : -5);
      EXPECT_EQ(starts[0][2], static_cast<int32_t>(kInjectedError));
      EXPECT_FALSE(run.readyDelivered);
      continue;
    }
    EXPECT_EQ(starts[0][0], 0);
    EXPECT_EQ(run.readyDelivered, failing != "MVX_SetWebMessageHandler");
    const std::vector<std::string> inits = PostedOfType(rig.control, "init");
    EXPECT_EQ(inits.size(), run.readyDelivered && failing != "MVX_PostMessageToView" ? 1u : 0u);
    if (failing == "MVX_CreateButton") {
      // No button: the ready page is shown by itself.
      bool viewShown = false;
      for (const FakeOverlayCall& call : rig.control.Calls("MVX_ShowView")) {
        if (call.args[1] == 1 && call.failed == 0) viewShown = true;
      }
      EXPECT_TRUE(viewShown);
    }
  }
}

TEST(OverlayFaultTest, NoPageMessageHandlerEndsInTheReadyTimeOut) {
  RecordingQosSender reports;
  PluginRig rig;
  rig.control.FailExport("MVX_SetWebMessageHandler", kInjectedError);
  FakeGame::swapChain = Answer::kNull;
  ASSERT_NE(rig.Load(), nullptr);
  rig.GameInfo();
  FakeGame::swapChain = Answer::kOk;
  platform::clock_seam::Advance(300);
  ASSERT_TRUE(reports.WaitFor(10041, 1));
  EXPECT_FALSE(rig.FromPage("{\"type\":\"ready\"}"));
  // The page's time-out runs from a moment the test cannot see: the clock moves in steps until
  // it has been reported.
  ASSERT_TRUE(WaitUntil([&] {
    if (!reports.Reports(10049).empty()) return true;
    platform::clock_seam::Advance(200);
    return false;
  }));
  ASSERT_TRUE(reports.WaitFor(10045, 1));
  EXPECT_EQ(IntsOf(reports, 10045)[0][0], 1);  // the page did not get ready
  EXPECT_EQ(IntsOf(reports, 10049)[0][0], 4);  // and sent nothing at all
}

TEST(OverlayFaultTest, EachCallFailingInTurn) {
  int failedRuns = 0;
  for (int32_t n = 1; n <= 200; ++n) {
    SCOPED_TRACE("call " + std::to_string(n));
    RecordingQosSender reports;
    PluginRig rig;
    const size_t threadsBefore = BaselineThreadCount();
    rig.control.FailCall(n, kInjectedError);
    const OverlayRun run = RunOverlay(rig, reports);
    ExpectOwedAnswers(rig, run);
    EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
    bool anyFailed = false;
    for (const FakeOverlayCall& call : rig.control.Calls()) anyFailed |= call.failed != 0;
    if (HasFailure()) break;
    if (!anyFailed) break;  // the run made fewer than n calls: every call has failed once
    ++failedRuns;
  }
  EXPECT_GT(failedRuns, 15);
}

// A library that holds the worker in a call past the stop's bound: the worker is given up on,
// the unload goes on, and when the call returns the worker finds its bridge still there. POSIX
// only, for the reason given at UnloadDuringAStalledStartUpIsBoundedAndTheLoadIsUndone.
#if !defined(_WIN32)
TEST(OverlayFaultTest, UnloadWhileTheLibraryHoldsTheWorker) {
  RecordingQosSender reports;
  PluginRig rig;
  const size_t threadsBefore = BaselineThreadCount();
  ASSERT_TRUE(rig.LoadWithReadyPage());
  ASSERT_TRUE(WaitUntil([&] {
    for (const FakeOverlayCall& call : rig.control.Calls("MVX_ShowView")) {
      if (call.args[1] == 1) return true;  // the button is up
    }
    return false;
  }));
  rig.control.BlockShowView(true);
  ASSERT_TRUE(rig.control.FireButtonEvent(5));  // the worker goes to open the view
  ASSERT_TRUE(WaitUntil([&] { return rig.control.BlockedShowViews() == 1; }));
  platform::clock_seam::SetRate(50);  // the 2 s bound passes in real milliseconds
  rig.Unload();
  platform::clock_seam::SetRate(1);
  rig.control.BlockShowView(false);
  ASSERT_TRUE(WaitUntil([&] { return rig.control.BlockedShowViews() == 0; }));
  // The worker's call comes back into the platform's call out, which ends it there.
  EXPECT_EQ(SettleTo(threadsBefore, ThreadCount), threadsBefore);
}
#endif

// ---------------------------------------------------------------------------------------------
// The companion client

class CompanionFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginRig::Options options;
    options.withChannel = true;
    rig_.reset();  // the old rig puts its runtime folder back first
    rig_.reset(new PluginRig(options));
    threadsBefore_ = BaselineThreadCount();
  }
  void TearDown() override {
    if (rig_) {
      rig_->Unload();
      EXPECT_EQ(SettleTo(threadsBefore_, ThreadCount), threadsBefore_);
      ExpectCleanLibraryShutdown(rig_->control.Calls());
    }
  }

  std::string SocketPath() const { return rig_->runtime.SocketPath(channel_pipe::TestName()); }
  // The page asks for a ticket; waits for its `count`th answer.
  bool AskTicket(size_t count) {
    return rig_->FromPage("{\"type\":\"getLoginTicket\"}") && rig_->WaitPosted("loginTicketResult", count);
  }
  std::vector<std::string> Tickets() const { return PostedOfType(rig_->control, "loginTicketResult"); }
  // Whether more than `count` answers come within `ms`: a check that no answer follows the ones
  // waited for.
  bool MoreTicketsThan(size_t count, int ms = 100) const {
    return WaitUntil([&] { return Tickets().size() > count; }, std::chrono::milliseconds(ms));
  }

  // Reads frames as the companion does until one of `type` arrives; false when the link ends,
  // a frame is not whole or time runs out.
  static bool ReadUntil(RawSocket& link, uint32_t type, uint32_t reportId = 0, int timeoutMs = 10000) {
    for (;;) {
      const std::string frame = link.ReadFrame(timeoutMs);
      if (frame.size() < 8 || pipe_test::ReadLe32(frame) != frame.size() - 4) return false;
      if (static_cast<uint8_t>(frame[4]) != type) continue;
      if (reportId == 0 || pipe_test::ReadLe32(frame.substr(8)) == reportId) return true;
    }
  }
  // The channel connected (its start-up report came through) and a page is ready.
  RawSocket ConnectedWithPage(RawServer& server) {
    EXPECT_TRUE(rig_->LoadWithReadyPage());
    RawSocket link = server.Accept();
    EXPECT_TRUE(link.valid());
    EXPECT_TRUE(ReadUntil(link, 3, 10040));
    return link;
  }

  std::unique_ptr<PluginRig> rig_;
  size_t threadsBefore_ = 0;
};

TEST_F(CompanionFaultTest, AbsentOrClosingCompanionFailsEachRequestAtOnce) {
  // Nobody on the pipe.
  ASSERT_TRUE(rig_->LoadWithReadyPage());
  ASSERT_TRUE(AskTicket(1));
  // A companion that takes the link and closes it again.
  {
    RawServer server(SocketPath());
    ASSERT_TRUE(server.valid());
    RawSocket link = server.Accept();
    ASSERT_TRUE(link.valid());
    link.Close();
  }
  for (size_t i = 2; i <= 4; ++i) ASSERT_TRUE(AskTicket(i));
  EXPECT_FALSE(MoreTicketsThan(4));
  EXPECT_EQ(Tickets(), std::vector<std::string>(4, kFailedTicket));
}

// Each case's bytes go out as the companion writes them: a prefix, then its payload, each a
// write of its own.
TEST_F(CompanionFaultTest, GarbageFromTheCompanion) {
  const std::vector<std::string> strayTypes = {Le32(0),
                                               Le32(4),
                                               Le32(1),
                                               Le32(596),
                                               Le32(3) + std::string(592, 'r'),
                                               Le32(2),
                                               std::string("\x02\0", 2),
                                               Le32(2056),
                                               Answer2056(0, "tk")};
  static const struct {
    const char* what;
    std::vector<std::string> writes;
    bool success;
    std::string ticket;
    bool linkStays;
  } cases[] = {
      {"answer one byte short", {Le32(2055), Answer2056(0, "tk", 2055)}, false, "", true},
      {"non-zero result", {Le32(2056), Answer2056(7, "tk")}, false, "", true},
      {"empty ticket", {Le32(2056), Answer2056(0, "")}, false, "", true},
      {"empty frame and stray types before the answer", strayTypes, true, "tk", true},
      {"length far beyond the limit", {Le32(0x7FFFFFFF), "junk"}, false, "", false},
      {"length one beyond the limit", {Le32(131073), std::string(64, 'x')}, false, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    RawServer server(SocketPath());
    ASSERT_TRUE(server.valid());
    RawSocket link = ConnectedWithPage(server);
    ASSERT_TRUE(rig_->FromPage("{\"type\":\"getLoginTicket\"}"));
    ASSERT_TRUE(ReadUntil(link, 1));
    for (size_t i = 0; i < c.writes.size(); ++i) {
      // A prefix beyond the limit ends the link at once: the payload's write after it may find
      // the link gone already.
      if (!link.WriteAll(c.writes[i])) {
        ASSERT_TRUE(!c.linkStays && i > 0) << "write " << i;
      }
    }
    ASSERT_TRUE(rig_->WaitPosted("loginTicketResult", 1));
    const std::string first = c.success ? "{\"success\":true,\"ticket\":\"" + c.ticket +
                                              "\",\"type\":\"loginTicketResult\"}\n"
                                        : kFailedTicket;
    // The next request goes out again on a link that stayed, and fails at once on one that went.
    ASSERT_TRUE(rig_->FromPage("{\"type\":\"getLoginTicket\"}"));
    if (c.linkStays) {
      ASSERT_TRUE(ReadUntil(link, 1));
      ASSERT_TRUE(link.WriteFrame(Answer2056(0, "again")));
    }
    ASSERT_TRUE(rig_->WaitPosted("loginTicketResult", 2));
    EXPECT_FALSE(MoreTicketsThan(2));
    const std::string second = c.linkStays
                                   ? "{\"success\":true,\"ticket\":\"again\",\"type\":\"loginTicketResult\"}\n"
                                   : kFailedTicket;
    EXPECT_EQ(Tickets(), (std::vector<std::string>{first, second}));
  }
}

TEST_F(CompanionFaultTest, StalledCompanionHoldsTheRequestButNotTheUnload) {
  RawServer server(SocketPath());
  ASSERT_TRUE(server.valid());
  RawSocket link = ConnectedWithPage(server);
  ASSERT_TRUE(rig_->FromPage("{\"type\":\"getLoginTicket\"}"));
  ASSERT_TRUE(ReadUntil(link, 1));
  // No answer comes, and a second request waits for the same one instead of asking again.
  ASSERT_TRUE(rig_->FromPage("{\"type\":\"getLoginTicket\"}"));
  EXPECT_FALSE(ReadUntil(link, 1, 0, 300));
  // Half an answer, then nothing.
  ASSERT_TRUE(link.WriteAll(Le32(2056)));
  ASSERT_TRUE(link.WriteAll(Le32(2) + Le32(0) + "tk"));
  EXPECT_FALSE(MoreTicketsThan(0, 200));

  rig_->StartUnloadAside();
  EXPECT_TRUE(rig_->UnloadedWithin(20)) << "the unload waited for the companion";
  rig_->JoinUnload();
  EXPECT_TRUE(Tickets().empty());  // a stopped channel answers nothing
}

// A companion process that dies once it has the request, or halfway through its answer.
TEST_F(CompanionFaultTest, CompanionDyingMidRequestFailsItOnce) {
  for (const char* mode : {"after-request", "mid-answer"}) {
    SCOPED_TRACE(mode);
    TearDown();
    SetUp();
    boost::mutex linesLock;
    std::vector<std::string> lines;
    ChildProgram peer(QEL_ROBUST_PEER, {SocketPath(), mode}, [&](const std::string& line) {
      boost::mutex::scoped_lock guard(linesLock);
      lines.push_back(!line.empty() && line.back() == '\r' ? line.substr(0, line.size() - 1) : line);
    });
    ASSERT_TRUE(peer.started());

    ASSERT_TRUE(rig_->LoadWithReadyPage());
    ASSERT_TRUE(WaitUntil([&] {
      boost::mutex::scoped_lock guard(linesLock);
      return !lines.empty();
    }));
    {
      boost::mutex::scoped_lock guard(linesLock);
      EXPECT_EQ(lines, std::vector<std::string>{"connected"});
    }
    ASSERT_TRUE(AskTicket(1));
    // Ended as by SIGKILL (Windows: the peer's exit code 128 + 9), not by a failed read of its own.
    EXPECT_EQ(peer.WaitExit(kTestWaitSeconds * 1000), 128 + 9);
    ASSERT_TRUE(AskTicket(2));  // the link is gone: failed at once
    EXPECT_FALSE(MoreTicketsThan(2));
    EXPECT_EQ(Tickets(), std::vector<std::string>(2, kFailedTicket));
  }
}

// ---------------------------------------------------------------------------------------------
// Allocation failure inside the host's callbacks

// Messages the page received, collected without allocating on the failing thread.
struct PageLog {
  boost::mutex lock;
  std::vector<std::string> texts;
  static void Observe(int32_t, const char* text, void* context) {
    test_allocator::Pause pause;
    PageLog* log = static_cast<PageLog*>(context);
    boost::mutex::scoped_lock guard(log->lock);
    log->texts.push_back(text != nullptr ? text : "");
  }
  size_t Count() {
    boost::mutex::scoped_lock guard(lock);
    return texts.size();
  }
  // The member `member` of the last message of `type` (null when there is none).
  Json::Value Last(const std::string& type, const char* member) {
    boost::mutex::scoped_lock guard(lock);
    for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
      Json::Value root;
      if (Json::Reader().parse(*it, root) && root["type"].asString() == type) return root[member];
    }
    return Json::Value();
  }
};

// Deliveries of each kind with `count` entries, with texts too long for a string's own buffer.
struct HostData : HostDeliveries {
  HostData(const std::u16string& tag, int count)
      : HostDeliveries(count, [&tag](const std::u16string& kind, int i) {
          return tag + u"-" + kind + u"-" + static_cast<char16_t>(u'0' + i) +
                 u"-long-enough-to-allocate";
        }) {}
};

// POSIX only: on Windows the DLL allocates through the runtime linked into it, which this
// program's operator new does not replace.
#if !defined(_WIN32)
// The module builds its statics while the host loads it, on the host's thread: an allocation
// failing there must neither end the process nor fail the load. The built module is loaded by
// the system's loader, with each of its load-time allocations failing in turn.
TEST(AllocationFaultTest, LoadingTheModuleSurvivesEachFailingAllocation) {
  int failures = 0;
  for (long n = 1; n < 1000; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n));
    test_allocator::FailNth(n);
    void* module = ::dlopen(QEL_PLUGIN_FILE, RTLD_NOW | RTLD_LOCAL);
    test_allocator::FailNth(0);
    const bool failed = test_allocator::Failed();
    ASSERT_NE(module, nullptr) << ::dlerror();
    ASSERT_NE(::dlsym(module, "IA"), nullptr);
    ::dlclose(module);
    ASSERT_EQ(::dlopen(QEL_PLUGIN_FILE, RTLD_NOW | RTLD_NOLOAD), nullptr)
        << "unloaded, so that the next load builds the statics again";
    if (!failed) break;
    ++failures;
  }
  EXPECT_GT(failures, 0) << "nothing allocated while the module loads";
}
#endif

TEST(AllocationFaultTest, FailingAllocationInsideAHostCallbackLosesAtMostThatDelivery) {
  RecordingQosSender reports;
  PluginRig rig;
  PageLog page;
  ASSERT_TRUE(rig.LoadWithReadyPage());
  rig.control.SetPostObserver(&PageLog::Observe, &page);
  // The cache holds a when b is delivered: b is shorter as a list, so it is copied over a's
  // entries one by one, and its longer texts make each of them grow.
  const HostData a(u"a", 4);
  const HostData b(u"b-with-longer-texts", 3);
  QelPluginCallbacks* cb = rig.callbacks;

  static const struct Kind {
    const char* what;
    const char* message;  // what the delivery sends; null: nothing
    const char* list;     // its list in the message
    const char* snapshot;  // the same state in "init"
    void (*deliver)(QelPluginCallbacks*, const HostData&);
  } kinds[] = {
      {"traits", "activeTraits", "traits", "traits",
       [](QelPluginCallbacks* c, const HostData& d) { c->OnActiveTraits(d.traits.data(), d.traits.size()); }},
      {"bench", "benchItems", "items", "benchItems",
       [](QelPluginCallbacks* c, const HostData& d) { c->OnBenchItems(d.bench.data(), d.bench.size()); }},
      {"army", "armyUnits", "units", "armyUnits",
       [](QelPluginCallbacks* c, const HostData& d) { c->OnArmyUnits(d.units.data(), d.units.size()); }},
      {"stage", "updateStage", nullptr, "stage",
       [](QelPluginCallbacks* c, const HostData& d) {
         c->OnUpdateStage(static_cast<uint32_t>(d.texts.size()), d.texts[0][0], 3, 4, 5);
       }},
      {"game info", nullptr, nullptr, nullptr,
       [](QelPluginCallbacks* c, const HostData& d) {
         QelHostGameInfoEntry entries[2] = {{d.texts[0].c_str(), 1, 2}, {d.texts[1].c_str(), 3, 4}};
         QelHostGameInfo info{static_cast<int64_t>(d.texts[0][0]), 1090, d.texts[2].c_str(),
                              d.texts[3].c_str(), entries};
         c->OnGameInfo(&info, 2);
       }},
      {"resize", nullptr, nullptr, nullptr,
       [](QelPluginCallbacks* c, const HostData& d) {
         c->OnWindowResize(2560 + static_cast<int32_t>(d.texts[0][0]), 1440, 1);
       }},
  };

  size_t readies = 1;
  auto snapshot = [&](const char* member) {
    EXPECT_TRUE(rig.FromPage("{\"type\":\"ready\"}"));
    ++readies;
    EXPECT_TRUE(WaitUntil([&] {
      boost::mutex::scoped_lock guard(page.lock);
      size_t n = 0;
      for (const std::string& t : page.texts) n += t.find("\"type\":\"init\"") != std::string::npos;
      return n + 1 >= readies;  // the first "init" went out before the observer was set
    }));
    return page.Last("init", member);
  };

  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.what);
    // What each delivery looks like when nothing fails.
    kind.deliver(cb, b);
    const Json::Value bState = kind.snapshot ? snapshot(kind.snapshot) : Json::Value();
    kind.deliver(cb, a);
    const Json::Value aState = kind.snapshot ? snapshot(kind.snapshot) : Json::Value();
    const Json::Value aMessage = kind.message ? page.Last(kind.message, kind.list ? kind.list : "type") : Json::Value();
    if (kind.snapshot) {
      ASSERT_NE(aState, bState);
    }

    int failures = 0;
    for (long n = 1; n < 100000; ++n) {
      SCOPED_TRACE("allocation " + std::to_string(n));
      // The cache holds a; the n-th allocation of delivering b fails.
      test_allocator::FailNth(n);
      kind.deliver(cb, b);
      test_allocator::FailNth(0);
      if (!test_allocator::Failed()) break;
      ++failures;
      if (kind.snapshot) {
        // Either the whole delivery or none of it.
        const Json::Value state = snapshot(kind.snapshot);
        EXPECT_TRUE(state == aState || state == bState) << state.toStyledString();
      }
      // The next delivery goes through whole.
      const size_t before = page.Count();
      kind.deliver(cb, a);
      if (kind.message) {
        EXPECT_GT(page.Count(), before);
        EXPECT_EQ(page.Last(kind.message, kind.list ? kind.list : "type"), aMessage);
      }
      if (HasFailure()) break;
    }
    EXPECT_GT(failures, 0) << "no allocation inside the callback";
  }
}

}  // namespace
