#include "core/qel_helper.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "core/helper_bridge_harness.h"
#include "core/helper_test_base.h"
#include "fakes/recording_bridge.h"
#include "platform/clock.h"

namespace helper_test {
namespace {

INSTANTIATE_TEST_SUITE_P(Bridges, HelperPageTest, ::testing::Values(&MakeRecordingBridgeHarness),
                         [](const ::testing::TestParamInfo<BridgeHarnessMaker>& param) {
                           // The parameter is a function that makes a harness, so one is made just
                           // to read its name and then dropped. The name becomes part of the
                           // test's name, which googletest allows to hold only letters, digits and
                           // underscores.
                           return std::string(param.param()->Name());
                         });

// ---------------------------------------------------------------------------------------------
// What only a recording bridge can show: the calls the helper makes on it.

class HelperTest : public HelperTestBase, public ::testing::Test {
 protected:
  // The fixture keeps a reference to the newest bridge, so a test can still read its records after
  // the helper has gone. The counter tells a restarted bridge from a second one.
  QelHelper::BridgeFactory BridgeFactory() {
    return [this]() -> boost::shared_ptr<IQelOverlayBridge> {
      ++bridgesMade_;
      bridge_ = boost::make_shared<RecordingBridge>();
      return bridge_;
    };
  }
  // Stops short of Init, for the tests that look at a helper before it is initialised.
  void MakeHelper() { helper_ = boost::make_shared<QelHelper>(BridgeFactory(), ChannelFactory()); }
  void StartHelper() {
    MakeHelper();
    ASSERT_TRUE(helper_->Init(subject_));
  }

  boost::shared_ptr<RecordingBridge> bridge_;
  int bridgesMade_ = 0;
};

TEST_F(HelperTest, InitWithoutSubjectDoesNothing) {
  MakeHelper();
  EXPECT_FALSE(helper_->Init(boost::shared_ptr<IQelEventSubject>()));
  // Neither factory may have run: the count is 0 and the channel pointer is still empty. A failed
  // Init therefore leaves nothing to stop.
  EXPECT_EQ(bridgesMade_, 0);
  EXPECT_FALSE(channel_);
  EXPECT_EQ(helper_->RunId(), "");
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.calls, 0);
}

TEST_F(HelperTest, InitRegistersStartsChannelAndBridge) {
  StartHelper();
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(*subject_), 1u);
  ASSERT_TRUE(channel_);
  EXPECT_EQ(channel_->StartCount(), 1);
  ASSERT_TRUE(bridge_);
  EXPECT_EQ(bridge_->StartCount(), 1);
  EXPECT_EQ(bridge_->Owner(), static_cast<IQelPageOwner*>(helper_.get()));

  unsigned pid = 0, tick = 0;
  char rest = 0;
  EXPECT_EQ(std::sscanf(helper_->RunId().c_str(), "%u-%u%c", &pid, &tick, &rest), 2)
      << helper_->RunId();
  EXPECT_EQ(pid, platform::GetCurrentProcessId());
}

TEST_F(HelperTest, EventsBeforeInitAreIgnored) {
  MakeHelper();
  // The helper is not registered with the subject yet, so the events are delivered to it directly.
  helper_->OnUpdateStage(3, 2, 5, 1, 0);
  helper_->OnBenchItems({u"b"});
  helper_->OnGameInfo(GameInfo(1, 1));
  helper_->OnWindowResize(800, 600, 1);
  helper_->HandleRequest("{\"type\":\"deleteTeam\",\"teamId\":\"1\"}");
  EXPECT_EQ(bridgesMade_, 0);
  EXPECT_TRUE(reports_.Reports(kStatusReport).empty());
  EXPECT_TRUE(reports_.Reports(kTeamReport).empty());

  ASSERT_TRUE(helper_->Init(subject_));
  bridge_->PushRequest("{\"type\":\"ready\"}");
  bridge_->DrainRequests();
  // An empty init answer shows that the stage and bench items sent before Init were not stored
  // either.
  EXPECT_EQ(bridge_->Posted(), std::vector<std::string>{kInitEmpty});
}

// An event first lets the bridge deliver the requests waiting in its queue, and only then stores
// and posts its own data. Large unsigned values wrap when they go out: 3000000000 - 4294967296 =
// -1294967296.
TEST_F(HelperTest, EventsFirstHandQueuedRequestsToTheHelper) {
  static const struct {
    const char* what;
    void (*deliver)(QelEventSubject&);
    const char* message;
  } cases[] = {
      {"stage", [](QelEventSubject& s) { s.OnUpdateStage(1, 2, 3, 4, 5); },
       "{\"phase\":5,\"roundIndex\":2,\"roundNumber\":1,\"stageNumber\":3,\"state\":4,"
       "\"type\":\"updateStage\"}\n"},
      // The host's unsigned values go out as their signed readings.
      {"stage of large unsigned values",
       [](QelEventSubject& s) { s.OnUpdateStage(2147483648u, 4294967295u, 3000000000u, 255, 0); },
       "{\"phase\":0,\"roundIndex\":-1,\"roundNumber\":-2147483648,\"stageNumber\":-1294967296,"
       "\"state\":255,\"type\":\"updateStage\"}\n"},
      {"traits",
       [](QelEventSubject& s) {
         s.OnActiveTraits({{u"t", 1, 1}});
       },
       "{\"traits\":[{\"count\":1,\"level\":1,\"name\":\"t\"}],\"type\":\"activeTraits\"}\n"},
      {"bench", [](QelEventSubject& s) { s.OnBenchItems({u"b"}); },
       "{\"items\":[\"b\"],\"type\":\"benchItems\"}\n"},
      {"units",
       [](QelEventSubject& s) {
         // Only the name is set, so the zeros and the empty equips list in the message come from
         // the defaults of QelUnit.
         QelUnit unit;
         unit.nameId = u"u";
         s.OnArmyUnits({unit});
       },
       "{\"type\":\"armyUnits\",\"units\":[{\"equips\":[],\"level\":0,\"location\":0,"
       "\"nameId\":\"u\",\"slot\":0}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Subject, helper and bridge are all new for each case, so the init answer is empty and the
    // bridge holds no messages of an earlier case.
    subject_ = boost::make_shared<QelEventSubject>();
    StartHelper();
    // The request is only queued. No drain is called here, so the event itself has to bring it to
    // the helper.
    bridge_->PushRequest("{\"type\":\"ready\"}");
    c.deliver(*subject_);
    // The queued "ready" is answered before the event's data is stored.
    EXPECT_EQ(bridge_->Posted(), (std::vector<std::string>{kInitEmpty, c.message}));
  }
}

TEST_F(HelperTest, MessagesAreDroppedWhileTheBridgeIsNotRunning) {
  StartHelper();
  bridge_->Stop();
  subject_->OnBenchItems({u"b"});
  EXPECT_TRUE(bridge_->Posted().empty());
  // The cache still took the items; a later "ready" carries them.
  bridge_->Start(helper_.get());
  bridge_->PushRequest("{\"type\":\"ready\"}");
  bridge_->DrainRequests();
  // One message, the init answer, means that the dropped bench message was not kept back and sent
  // after the restart.
  ASSERT_EQ(bridge_->Posted().size(), 1u);
  EXPECT_NE(bridge_->Posted()[0].find("\"benchItems\":[\"b\"]"), std::string::npos);
}

TEST_F(HelperTest, NothingThrowsOutOfHandleRequest) {
  StartHelper();
  bridge_->SetThrowOnPost(true);
  // The bridge throws while the answer is being posted, and HandleRequest must contain that, for a
  // plain answer as well as for one that follows a host call.
  EXPECT_NO_THROW(helper_->HandleRequest("{\"type\":\"ready\"}"));
  EXPECT_NO_THROW(helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}"));
  bridge_->SetThrowOnPost(false);
  helper_->HandleRequest("{\"type\":\"ready\"}");
  // The answers lost to the throwing bridge are not sent again; only the new one is recorded.
  EXPECT_EQ(bridge_->Posted().size(), 1u);
}

TEST_F(HelperTest, ResizeModeZeroSchedulesNothing) {
  StartHelper();
  subject_->OnWindowResize(800, 600, 0);
  ASSERT_EQ(bridge_->Resizes().size(), 1u);
  EXPECT_EQ(bridge_->Resizes()[0].mode, 0);
  // 2500 ms lies past both recheck times of mode 1, 1000 and 2000 ms, so a recheck scheduled by
  // mistake would have run by now.
  ASSERT_TRUE(AdvanceAndSettle(2500));
  EXPECT_TRUE(bridge_->Rechecks().empty());
}

TEST_F(HelperTest, ResizeModeOneRechecksTwiceWithItsGeneration) {
  StartHelper();
  // With the clock frozen, time moves only by the steps below. Otherwise real time would add to
  // them and a recheck could come before its check.
  const FrozenClock frozen;
  subject_->OnWindowResize(800, 600, 1);
  ASSERT_EQ(bridge_->Resizes().size(), 1u);
  EXPECT_EQ(bridge_->Resizes()[0].width, 800);
  EXPECT_EQ(bridge_->Resizes()[0].height, 600);
  EXPECT_EQ(bridge_->Resizes()[0].mode, 1);

  // Rechecks 1000 ms and 2000 ms after the resize, each seen from a reporter turn just before
  // its time and from the next turn, one reporter period later.
  ASSERT_TRUE(AdvanceAndSettle(999));
  EXPECT_TRUE(bridge_->Rechecks().empty());
  ASSERT_TRUE(AdvanceAndSettle(kReporterTurnMs));
  ASSERT_EQ(bridge_->Rechecks().size(), 1u);
  // The counter stands at 999 + 200 = 1199 ms. This step of 800 ms takes it to 1999, just before
  // the second recheck, and the next one to 2199.
  ASSERT_TRUE(AdvanceAndSettle(1999 - 999 - kReporterTurnMs));
  EXPECT_EQ(bridge_->Rechecks().size(), 1u);
  ASSERT_TRUE(AdvanceAndSettle(kReporterTurnMs));
  const std::vector<RecordingBridge::Recheck> rechecks = bridge_->Rechecks();
  ASSERT_EQ(rechecks.size(), 2u);
  for (const RecordingBridge::Recheck& r : rechecks) {
    // Both rechecks carry the number that the bridge gave to this resize, so the bridge can tell
    // which resize they belong to.
    EXPECT_EQ(r.generation, 1);  // the first generation the bridge handed out
    EXPECT_EQ(r.mode, 1);
  }
}

TEST_F(HelperTest, ResizeRechecksFindNoHelperAfterTeardown) {
  StartHelper();
  subject_->OnWindowResize(800, 600, 1);
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  // The rechecks are already scheduled and stay with the reporter. If they kept the helper alive,
  // this reset would not end it and they would still reach the bridge.
  helper_.reset();
  ASSERT_TRUE(AdvanceAndSettle(2500));
  EXPECT_TRUE(bridge->Rechecks().empty());
}

TEST_F(HelperTest, ResizeWithoutBridgeIsIgnored) {
  helper_ = boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), ChannelFactory());
  // An empty bridge factory does not make Init fail; the helper just runs without a bridge.
  ASSERT_TRUE(helper_->Init(subject_));
  EXPECT_NO_THROW(subject_->OnWindowResize(800, 600, 1));
}

TEST_F(HelperTest, GameInfoStartsTheTimersOnce) {
  StartHelper();
  // The values all differ, so a swapped or missing field shows. In the report the first five
  // follow the leading 0, the two add counters come next, and the last three close the list.
  const int32_t status[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  std::copy(status, status + 8, bridge_->status);

  const FrozenClock frozen;
  subject_->OnGameInfo(GameInfo(42, 1));
  subject_->OnGameInfo(GameInfo(-7, 2));
  // Each game information passes its mode to the bridge, but only the first starts the timers and
  // sends a status at once. That is why there is one report, and it carries "42".
  EXPECT_EQ(bridge_->GameModes(), (std::vector<int32_t>{1, 2}));
  std::vector<DecodedReport> reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].replace);
  EXPECT_EQ(reports[0].ints, (std::vector<int32_t>{0, 11, 12, 13, 14, 15, 0, 0, 16, 17, 18}));
  EXPECT_EQ(reports[0].texts, (std::vector<std::string>{helper_->RunId(), "42"}));

  // From the first game information: diagnostics at 10 s, the view check at 15 s, status every
  // 300 s. Each is seen from a reporter turn 1 ms before its time and from the next turn.
  uint32_t elapsed = 0;
  // Takes times counted from the first game information and turns them into steps: going from
  // 10199 to 14999 advances 4800 ms. The times must rise, by at least one reporter turn each.
  auto advanceTo = [&elapsed](uint32_t ms) {
    const uint32_t step = ms - elapsed;
    elapsed = ms;
    return AdvanceAndSettle(step);
  };
  ASSERT_TRUE(advanceTo(9999));
  EXPECT_TRUE(bridge_->DiagnosticsDelays().empty());
  ASSERT_TRUE(advanceTo(9999 + kReporterTurnMs));
  // The bridge is told the planned delay of 10000 ms, not the 10199 ms at which the task ran.
  EXPECT_EQ(bridge_->DiagnosticsDelays(), std::vector<int32_t>{10000});
  ASSERT_TRUE(advanceTo(14999));
  EXPECT_EQ(bridge_->ViewChecks(), 0);
  ASSERT_TRUE(advanceTo(14999 + kReporterTurnMs));
  EXPECT_EQ(bridge_->ViewChecks(), 1);

  ASSERT_TRUE(advanceTo(299999));
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), 1u);
  ASSERT_TRUE(advanceTo(299999 + kReporterTurnMs));
  reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 2u);
  // The periodic report carries the latest game id.
  EXPECT_EQ(reports[1].texts, (std::vector<std::string>{helper_->RunId(), "-7"}));
  // The next period counts from the turn that sent it.
  const uint32_t sentAt = elapsed;
  // The report went out at 300199 ms, so the next is due at 600199. At 600198 there must be none,
  // and the turn at 600398 sends it.
  ASSERT_TRUE(advanceTo(sentAt + 299999));
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), 2u);
  ASSERT_TRUE(advanceTo(sentAt + 299999 + kReporterTurnMs));
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), 3u);
  // Twice the status period has passed by now, and the diagnostics and the view check have still
  // run only once.
  EXPECT_EQ(bridge_->DiagnosticsDelays().size(), 1u);
  EXPECT_EQ(bridge_->ViewChecks(), 1);
}

TEST_F(HelperTest, TimedTasksFindNoHelperAfterTeardown) {
  StartHelper();
  subject_->OnGameInfo(GameInfo(42, 1));
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  helper_.reset();
  // Counted after the reset, because the teardown itself sends a status report.
  const size_t statusReports = reports_.Reports(kStatusReport).size();
  // 301 s is past the first time of every timer, the 300 s status included.
  ASSERT_TRUE(AdvanceAndSettle(301000));
  EXPECT_TRUE(bridge->DiagnosticsDelays().empty());
  EXPECT_EQ(bridge->ViewChecks(), 0);
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), statusReports);
}

TEST_F(HelperTest, GameInfoRestartsAStoppedBridge) {
  StartHelper();
  bridge_->Stop();
  subject_->OnGameInfo(GameInfo(1, 3));
  // The second start is made on the same bridge object, as the count of bridges below confirms.
  EXPECT_EQ(bridge_->StartCount(), 2);
  EXPECT_TRUE(bridge_->IsRunning());
  EXPECT_EQ(bridgesMade_, 1);
}

TEST_F(HelperTest, StatusWithoutBridgeUsesDefaults) {
  helper_ = boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), ChannelFactory());
  ASSERT_TRUE(helper_->Init(subject_));
  // There is no bridge to queue requests on, so they are handed to the helper directly. The first
  // add succeeds and the two after the slot is cleared fail, which gives the 1 and 2 in the
  // report.
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
  HostFunctionTable().AddTeam = nullptr;
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"B\"}");
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"C\"}");
  subject_->OnGameInfo(GameInfo(5, 1));
  const std::vector<DecodedReport> reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 1u);
  // Without a bridge its fields are 0, except for the last one, which is 1.
  EXPECT_EQ(reports[0].ints, (std::vector<int32_t>{0, 0, 0, 0, 0, 0, 1, 2, 0, 0, 1}));
  EXPECT_EQ(reports[0].texts, (std::vector<std::string>{helper_->RunId(), "5"}));
}

TEST_F(HelperTest, TeardownReportsThenStopsChannelThenBridge) {
  StartHelper();
  boost::mutex logLock;
  std::vector<std::string> log;
  auto note = [&](const char* what) {
    boost::mutex::scoped_lock lock(logLock);
    log.push_back(what);
  };
  // Other reports are left out of the log, which is about the order of the teardown steps alone.
  reports_.onReport = [&](const DecodedReport& r) {
    if (r.reportId == kStatusReport) note("status");
  };
  channel_->onLifecycle = note;
  bridge_->onLifecycle = note;
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  helper_.reset();
  // The callback refers to the local log and lock, but the recorder belongs to the fixture and
  // outlives them, so it must be removed before the test returns.
  reports_.onReport = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"status", "channel stop", "bridge stop"}));
  // This bridge outlives the helper, so it must no longer point to it.
  EXPECT_EQ(bridge->Owner(), nullptr);
}

// Page requests arrive on the library thread while the host thread delivers events.
TEST_F(HelperTest, RequestsAndEventsFromTwoThreads) {
  StartHelper();
  constexpr int kRounds = 200;
  boost::thread library([this] {
    for (int i = 0; i < kRounds; ++i) {
      helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
      helper_->HandleRequest("{\"type\":\"ready\"}");
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    subject_->OnUpdateStage(static_cast<uint32_t>(i), 0, 1, 0, 0);
    subject_->OnBenchItems({u"b"});
  }
  // The checks below need the final numbers, so the thread has to finish first.
  library.join();
  // Every team operation has a sequence number of its own: 1 to kRounds, each exactly once.
  const std::vector<DecodedReport> team = reports_.Reports(kTeamReport);
  ASSERT_EQ(team.size(), static_cast<size_t>(kRounds));
  std::vector<int32_t> sequences;
  for (const DecodedReport& r : team) sequences.push_back(r.ints[2]);
  // The order in which the reports were recorded does not matter here. Sorted, a number used twice
  // or left out makes the list differ from 1 to 200.
  std::sort(sequences.begin(), sequences.end());
  std::vector<int32_t> expected(kRounds);
  std::iota(expected.begin(), expected.end(), 1);
  EXPECT_EQ(sequences, expected);
  // Four messages per round: the add answer and the init answer from one thread, the stage and the
  // bench items from the other. That makes 800, with none lost.
  EXPECT_EQ(bridge_->Posted().size(), static_cast<size_t>(4 * kRounds));
}

}  // namespace
}  // namespace helper_test
