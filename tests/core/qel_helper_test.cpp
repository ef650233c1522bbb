#include "core/qel_helper.h"

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/helper_bridge_harness.h"
#include "core/qel_event.h"
#include "fakes/recording_bridge.h"
#include "fakes/recording_channel.h"
#include "fakes/recording_qos_sender.h"
#include "platform/clock.h"
#include "plugin/host_functions.h"

namespace {

constexpr int32_t kTeamReport = 10043;
constexpr int32_t kStatusReport = 10047;

const char kInitEmpty[] = "{\"armyUnits\":[],\"benchItems\":[],\"traits\":[],\"type\":\"init\"}\n";
const char kTicketFailed[] = "{\"success\":false,\"ticket\":\"\",\"type\":\"loginTicketResult\"}\n";

// What the host's team functions answer, and what they were given. The functions may be called
// on the library thread, hence the lock.
struct HostScript {
  enum AddAnswer { kId, kEmpty, kNull };
  AddAnswer addAnswer = kId;
  std::u16string addId = u"T42";
  uint8_t deleteAnswer = 1;
  uint32_t hostCallMs = 0;  // how long a call takes on the tick counter
  std::u16string lastName, lastCode, lastId;
  int calls = 0;
};
boost::mutex g_hostLock;
HostScript g_host;

QelHostText ScriptedAddTeam(QelHostText name, QelHostText code) {
  boost::mutex::scoped_lock lock(g_hostLock);
  ++g_host.calls;
  g_host.lastName = name;
  g_host.lastCode = code;
  if (g_host.hostCallMs != 0) platform::clock_seam::Advance(g_host.hostCallMs);
  switch (g_host.addAnswer) {
    case HostScript::kId:
      return g_host.addId.c_str();
    case HostScript::kEmpty:
      return u"";
    case HostScript::kNull:
      return nullptr;
  }
  return nullptr;
}

uint8_t ScriptedDeleteTeam(QelHostText id) {
  boost::mutex::scoped_lock lock(g_hostLock);
  ++g_host.calls;
  g_host.lastId = id;
  return g_host.deleteAnswer;
}

bool WaitUntil(const std::function<bool()>& condition) {
  for (int i = 0; i < 2000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return condition();
}

// Makes the reporter's due tasks run: moves the tick counter on and waits until a marker task
// scheduled after everything else due by then has run on the reporter thread. Tasks due in the
// same turn run in the order they were scheduled, so everything due before has run too.
bool AdvanceAndSettle(uint32_t ms) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  QelQosReporter::Instance().RunOnce(ms, [ran] { *ran = true; });
  platform::clock_seam::Advance(ms);
  return WaitUntil([ran] { return ran->load(); });
}

QelGameInfo GameInfo(int64_t gameId, int32_t gameMode) {
  QelGameInfo info;
  info.gameId = gameId;
  info.gameMode = gameMode;
  return info;
}

// Host slots, reporter sender and subject for one test; the helper is made by the test.
class HelperTestBase {
 protected:
  HelperTestBase() : subject_(boost::make_shared<QelEventSubject>()) {
    {
      boost::mutex::scoped_lock lock(g_hostLock);
      g_host = HostScript();
    }
    HostFunctionTable().AddTeam = &ScriptedAddTeam;
    HostFunctionTable().DeleteTeam = &ScriptedDeleteTeam;
  }
  ~HelperTestBase() {
    helper_.reset();
    HostFunctionTable() = QelHostFunctions{};
  }

  QelHelper::ChannelFactory ChannelFactory() {
    return [this]() -> boost::shared_ptr<IQelClientChannel> {
      channel_ = boost::make_shared<RecordingChannel>();
      return channel_;
    };
  }

  std::vector<int32_t> LastStatusInts() {
    const std::vector<DecodedReport> status = reports_.Reports(kStatusReport);
    return status.empty() ? std::vector<int32_t>() : status.back().ints;
  }

  RecordingQosSender reports_;
  boost::shared_ptr<QelEventSubject> subject_;
  boost::shared_ptr<RecordingChannel> channel_;
  boost::shared_ptr<QelHelper> helper_;
};

// ---------------------------------------------------------------------------------------------
// Page traffic: runs against every bridge that has a harness.

class HelperPageTest : public HelperTestBase, public ::testing::TestWithParam<BridgeHarnessMaker> {
 protected:
  HelperPageTest() : harness_(GetParam()()) {}

  // A fresh, initialised helper whose page is ready to talk.
  void StartHelper(bool withChannel = true) {
    helper_.reset();
    helper_ = boost::make_shared<QelHelper>(harness_->Factory(),
                                            withChannel ? ChannelFactory() : QelHelper::ChannelFactory());
    ASSERT_TRUE(helper_->Init(subject_));
    subject_->OnGameInfo(GameInfo(42, 1));
    ASSERT_TRUE(harness_->WaitReady());
  }

  // Sends one request and returns the one answer it must produce.
  std::string Ask(const std::string& request) {
    const size_t before = harness_->Received().size();
    harness_->SendFromPage(request);
    if (!harness_->WaitReceived(before + 1)) return "<no answer>";
    const std::vector<std::string> received = harness_->Received();
    return received.size() == before + 1 ? received.back() : "<more than one answer>";
  }

  std::unique_ptr<BridgeHarness> harness_;
};

TEST_P(HelperPageTest, ReadyAnswersWithTheCachedState) {
  StartHelper();
  EXPECT_EQ(Ask("{\"type\":\"ready\"}"), kInitEmpty);

  subject_->OnUpdateStage(3, 2, 5, 1, 0);
  subject_->OnActiveTraits({{u"t", 1, 2}});
  subject_->OnBenchItems({u"b1", u"b2"});
  QelUnit unit;
  unit.nameId = u"n";
  unit.level = 2;
  unit.equips = {u"e"};
  subject_->OnArmyUnits({unit});
  // Every list is replaced as a whole, never merged.
  subject_->OnBenchItems({u"b3"});
  ASSERT_TRUE(harness_->WaitReceived(6));
  const std::vector<std::string> received = harness_->Received();
  EXPECT_EQ(received[1],
            "{\"phase\":0,\"roundIndex\":2,\"roundNumber\":3,\"stageNumber\":5,\"state\":1,"
            "\"type\":\"updateStage\"}\n");
  EXPECT_EQ(received[5], "{\"items\":[\"b3\"],\"type\":\"benchItems\"}\n");

  EXPECT_EQ(Ask("{\"type\": \"ready\"}"),
            "{\"armyUnits\":[{\"equips\":[\"e\"],\"level\":2,\"location\":0,\"nameId\":\"n\","
            "\"slot\":0}],\"benchItems\":[\"b3\"],\"stage\":{\"phase\":0,\"roundIndex\":2,"
            "\"roundNumber\":3,\"stageNumber\":5,\"state\":1},\"traits\":[{\"count\":1,"
            "\"level\":2,\"name\":\"t\"}],\"type\":\"init\"}\n");
}

TEST_P(HelperPageTest, TeamOperationsAnswerAndReport) {
  static const struct {
    const char* what;
    bool slotPresent;
    HostScript::AddAnswer addAnswer;
    uint8_t deleteAnswer;
    uint32_t hostCallMs;
    const char* request;
    const char* answer;
    int32_t code;
    const char* reportText;
    int32_t okCount, failCount;
  } cases[] = {
      {"added", true, HostScript::kId, 0, 250,
       R"({"type":"addTeam","teamName":"A\u4e2d","teamCode":"c7"})",
       "{\"success\":true,\"teamId\":\"T42\",\"teamName\":\"A\xE4\xB8\xAD\",\"type\":\"addTeamResult\"}\n",
       0, "c7", 1, 0},
      {"host answers empty", true, HostScript::kEmpty, 0, 0,
       R"({"type":"addTeam","teamName":"A","teamCode":"c7"})",
       "{\"success\":false,\"teamId\":\"\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n", 1,
       "c7", 0, 1},
      {"host answers null", true, HostScript::kNull, 0, 0,
       R"({"type":"addTeam","teamName":"A","teamCode":"c7"})",
       "{\"success\":false,\"teamId\":\"\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n", 1,
       "c7", 0, 1},
      {"no AddTeam function", false, HostScript::kId, 0, 0,
       R"({"type":"addTeam","teamName":"A","teamCode":"c7"})",
       "{\"success\":false,\"teamId\":\"\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n", 1,
       "c7", 0, 1},
      {"no name, numeric code", true, HostScript::kId, 0, 0,
       R"({"type":"addTeam","teamCode":5})",
       "{\"success\":true,\"teamId\":\"T42\",\"type\":\"addTeamResult\"}\n", 0, "", 1, 0},
      {"deleted", true, HostScript::kId, 1, 0, R"({"type":"deleteTeam","teamId":"7"})",
       "{\"success\":true,\"teamId\":\"7\",\"type\":\"deleteTeamResult\"}\n", 2, "", 0, 0},
      {"host refuses deletion", true, HostScript::kId, 0, 0,
       R"({"type":"deleteTeam","teamId":"7"})",
       "{\"success\":false,\"teamId\":\"7\",\"type\":\"deleteTeamResult\"}\n", 3, "", 0, 0},
      {"no DeleteTeam function", false, HostScript::kId, 1, 0,
       R"({"type":"deleteTeam","teamId":"7"})",
       "{\"success\":false,\"teamId\":\"7\",\"type\":\"deleteTeamResult\"}\n", 3, "", 0, 0},
      {"no team id", true, HostScript::kId, 1, 0, R"({"type":"deleteTeam"})",
       "{\"success\":true,\"teamId\":\"\",\"type\":\"deleteTeamResult\"}\n", 2, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartHelper();
    {
      boost::mutex::scoped_lock lock(g_hostLock);
      g_host.addAnswer = c.addAnswer;
      g_host.deleteAnswer = c.deleteAnswer;
      g_host.hostCallMs = c.hostCallMs;
    }
    HostFunctionTable().AddTeam = c.slotPresent ? &ScriptedAddTeam : nullptr;
    HostFunctionTable().DeleteTeam = c.slotPresent ? &ScriptedDeleteTeam : nullptr;
    const size_t reportsBefore = reports_.Reports(kTeamReport).size();

    EXPECT_EQ(Ask(c.request), c.answer);

    const std::vector<DecodedReport> team = reports_.Reports(kTeamReport);
    ASSERT_EQ(team.size(), reportsBefore + 1);
    const DecodedReport& report = team.back();
    ASSERT_EQ(report.ints.size(), 5u);
    EXPECT_EQ(report.ints[0], c.code);
    EXPECT_GE(report.ints[1], static_cast<int32_t>(c.hostCallMs));
    EXPECT_LT(report.ints[1], static_cast<int32_t>(c.hostCallMs) + 5000);
    EXPECT_EQ(report.ints[2], 1);  // first team operation of this helper
    EXPECT_EQ(report.texts, std::vector<std::string>{c.reportText});

    // The counters reach the last status report.
    helper_.reset();
    const std::vector<int32_t> status = LastStatusInts();
    ASSERT_EQ(status.size(), 11u);
    EXPECT_EQ(status[6], c.okCount);
    EXPECT_EQ(status[7], c.failCount);
    HostFunctionTable().AddTeam = &ScriptedAddTeam;
    HostFunctionTable().DeleteTeam = &ScriptedDeleteTeam;
  }
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.lastName, u"");  // from the case without a name
  EXPECT_EQ(g_host.lastId, u"");
}

TEST_P(HelperPageTest, TeamRequestsReachTheHostConvertedAndAreNumbered) {
  StartHelper();
  subject_->OnUpdateStage(3, 2, 5, 1, 0);
  Ask(R"({"type":"addTeam","teamName":"A\u4e2d\ud83d\ude00","teamCode":"c\"1"})");
  {
    boost::mutex::scoped_lock lock(g_hostLock);
    // The escaped pair becomes one four-byte sequence and so one unit with its low 16 bits.
    EXPECT_EQ(g_host.lastName, u"A\u4E2D\uF600");
    EXPECT_EQ(g_host.lastCode, u"c\"1");
  }
  Ask(R"({"type":"deleteTeam","teamId":"\u4e2d"})");
  {
    boost::mutex::scoped_lock lock(g_hostLock);
    EXPECT_EQ(g_host.lastId, u"\u4E2D");
  }
  const std::vector<DecodedReport> team = reports_.Reports(kTeamReport);
  ASSERT_EQ(team.size(), 2u);
  EXPECT_EQ(team[0].ints[2], 1);
  EXPECT_EQ(team[1].ints[2], 2);
  for (const DecodedReport& r : team) {
    EXPECT_EQ(r.ints[3], 5);  // stage number
    EXPECT_EQ(r.ints[4], 3);  // round number
    EXPECT_FALSE(r.replace);
  }
  EXPECT_EQ(team[0].texts, std::vector<std::string>{"c\"1"});
}

TEST_P(HelperPageTest, LoginTicketWithoutChannelFailsAtOnce) {
  StartHelper(false);
  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"), kTicketFailed);
}

TEST_P(HelperPageTest, LoginTicketRefusedByChannelFailsAtOnce) {
  StartHelper();
  channel_->acceptsRequests = false;
  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"), kTicketFailed);
  EXPECT_EQ(channel_->RequestCount(), 1);
}

TEST_P(HelperPageTest, LoginTicketIsAnsweredWhenTheChannelAnswers) {
  StartHelper();
  const size_t before = harness_->Received().size();
  harness_->SendFromPage("{\"type\":\"getLoginTicket\"}");
  EXPECT_EQ(channel_->RequestCount(), 1);
  EXPECT_EQ(harness_->Received().size(), before);

  boost::shared_ptr<RecordingChannel> channel = channel_;
  boost::thread channelThread([channel] { channel->Answer(true, "tk\"1"); });
  channelThread.join();
  ASSERT_TRUE(harness_->WaitReceived(before + 1));
  EXPECT_EQ(harness_->Received().back(),
            "{\"success\":true,\"ticket\":\"tk\\\"1\",\"type\":\"loginTicketResult\"}\n");

  // An answer that arrives after the helper has gone finds nothing to do.
  helper_.reset();
  EXPECT_TRUE(channel->Answer(true, "late"));
}

TEST_P(HelperPageTest, MessagesThatAreNotRequestsAreDropped) {
  StartHelper();
  const std::string messages[] = {
      "[1,2]",
      "\"ready\"",
      "7",
      "{\"type\":\"\"}",
      "{\"type\":\"Ready\"}",
      "{\"type\":\"ready \"}",
      "{\"type\":\"close\"}",
      "{\"type\":\"addteam\",\"teamName\":\"A\"}",
      "{\"type\":\"ready\"",
      std::string(200000, '['),
      "{\"type\":\"unknown\",\"x\":\"" + std::string(4 << 20, 'x') + "\"}",
      std::string("{\"type\":\"re\0ady\"}", 17),
  };
  const size_t before = harness_->Received().size();
  for (const std::string& m : messages) harness_->SendFromPage(m);
  EXPECT_EQ(Ask("{\"type\":\"ready\"}"), kInitEmpty);
  EXPECT_EQ(harness_->Received().size(), before + 1);
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.calls, 0);
}

INSTANTIATE_TEST_SUITE_P(Bridges, HelperPageTest, ::testing::Values(&MakeRecordingBridgeHarness),
                         [](const ::testing::TestParamInfo<BridgeHarnessMaker>& param) {
                           return std::string(param.param()->Name());
                         });

// ---------------------------------------------------------------------------------------------
// What only a recording bridge can show: the calls the helper makes on it.

class HelperTest : public HelperTestBase, public ::testing::Test {
 protected:
  QelHelper::BridgeFactory BridgeFactory() {
    return [this]() -> boost::shared_ptr<IQelOverlayBridge> {
      ++bridgesMade_;
      bridge_ = boost::make_shared<RecordingBridge>();
      return bridge_;
    };
  }
  void MakeHelper() {
    helper_ = boost::make_shared<QelHelper>(BridgeFactory(), ChannelFactory());
  }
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
  EXPECT_EQ(bridgesMade_, 0);
  EXPECT_FALSE(channel_);
  EXPECT_EQ(helper_->RunId(), "");
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.calls, 0);
}

TEST_F(HelperTest, InitRegistersStartsChannelAndBridge) {
  StartHelper();
  EXPECT_EQ(subject_->HandlerCount(), 1u);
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
  EXPECT_EQ(bridge_->Posted(), std::vector<std::string>{kInitEmpty});
}

TEST_F(HelperTest, EventsFirstHandQueuedRequestsToTheHelper) {
  static const struct {
    const char* what;
    void (*deliver)(QelEventSubject&);
    const char* message;
  } cases[] = {
      {"stage", [](QelEventSubject& s) { s.OnUpdateStage(1, 2, 3, 4, 5); },
       "{\"phase\":5,\"roundIndex\":2,\"roundNumber\":1,\"stageNumber\":3,\"state\":4,"
       "\"type\":\"updateStage\"}\n"},
      {"traits", [](QelEventSubject& s) { s.OnActiveTraits({{u"t", 1, 1}}); },
       "{\"traits\":[{\"count\":1,\"level\":1,\"name\":\"t\"}],\"type\":\"activeTraits\"}\n"},
      {"bench", [](QelEventSubject& s) { s.OnBenchItems({u"b"}); },
       "{\"items\":[\"b\"],\"type\":\"benchItems\"}\n"},
      {"units",
       [](QelEventSubject& s) {
         QelUnit unit;
         unit.nameId = u"u";
         s.OnArmyUnits({unit});
       },
       "{\"type\":\"armyUnits\",\"units\":[{\"equips\":[],\"level\":0,\"location\":0,"
       "\"nameId\":\"u\",\"slot\":0}]}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    subject_ = boost::make_shared<QelEventSubject>();
    StartHelper();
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
  ASSERT_EQ(bridge_->Posted().size(), 1u);
  EXPECT_NE(bridge_->Posted()[0].find("\"benchItems\":[\"b\"]"), std::string::npos);
}

TEST_F(HelperTest, NothingThrowsOutOfHandleRequest) {
  StartHelper();
  bridge_->SetThrowOnPost(true);
  EXPECT_NO_THROW(helper_->HandleRequest("{\"type\":\"ready\"}"));
  EXPECT_NO_THROW(helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}"));
  bridge_->SetThrowOnPost(false);
  helper_->HandleRequest("{\"type\":\"ready\"}");
  EXPECT_EQ(bridge_->Posted().size(), 1u);
}

TEST_F(HelperTest, ResizeModeZeroSchedulesNothing) {
  StartHelper();
  subject_->OnWindowResize(800, 600, 0);
  ASSERT_EQ(bridge_->Resizes().size(), 1u);
  EXPECT_EQ(bridge_->Resizes()[0].mode, 0);
  ASSERT_TRUE(AdvanceAndSettle(2500));
  EXPECT_TRUE(bridge_->Rechecks().empty());
}

TEST_F(HelperTest, ResizeModeOneRechecksTwiceWithItsGeneration) {
  StartHelper();
  subject_->OnWindowResize(800, 600, 1);
  ASSERT_EQ(bridge_->Resizes().size(), 1u);
  EXPECT_EQ(bridge_->Resizes()[0].width, 800);
  EXPECT_EQ(bridge_->Resizes()[0].height, 600);
  EXPECT_EQ(bridge_->Resizes()[0].mode, 1);

  ASSERT_TRUE(AdvanceAndSettle(1000));
  ASSERT_EQ(bridge_->Rechecks().size(), 1u);
  ASSERT_TRUE(AdvanceAndSettle(1000));
  const std::vector<RecordingBridge::Recheck> rechecks = bridge_->Rechecks();
  ASSERT_EQ(rechecks.size(), 2u);
  for (const RecordingBridge::Recheck& r : rechecks) {
    EXPECT_EQ(r.generation, 1);  // the first generation the bridge handed out
    EXPECT_EQ(r.mode, 1);
  }
}

TEST_F(HelperTest, ResizeRechecksFindNoHelperAfterTeardown) {
  StartHelper();
  subject_->OnWindowResize(800, 600, 1);
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  helper_.reset();
  ASSERT_TRUE(AdvanceAndSettle(2500));
  EXPECT_TRUE(bridge->Rechecks().empty());
}

TEST_F(HelperTest, ResizeWithoutBridgeIsIgnored) {
  helper_ = boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), ChannelFactory());
  ASSERT_TRUE(helper_->Init(subject_));
  EXPECT_NO_THROW(subject_->OnWindowResize(800, 600, 1));
}

TEST_F(HelperTest, GameInfoStartsTheTimersOnce) {
  StartHelper();
  const int32_t status[8] = {11, 12, 13, 14, 15, 16, 17, 18};
  std::copy(status, status + 8, bridge_->status);

  subject_->OnGameInfo(GameInfo(42, 1));
  subject_->OnGameInfo(GameInfo(-7, 2));
  EXPECT_EQ(bridge_->GameModes(), (std::vector<int32_t>{1, 2}));
  std::vector<DecodedReport> reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].replace);
  EXPECT_EQ(reports[0].ints, (std::vector<int32_t>{0, 11, 12, 13, 14, 15, 0, 0, 16, 17, 18}));
  EXPECT_EQ(reports[0].texts, (std::vector<std::string>{helper_->RunId(), "42"}));

  ASSERT_TRUE(AdvanceAndSettle(10000));
  EXPECT_EQ(bridge_->DiagnosticsDelays(), std::vector<int32_t>{10000});
  EXPECT_EQ(bridge_->ViewChecks(), 0);
  ASSERT_TRUE(AdvanceAndSettle(5000));
  EXPECT_EQ(bridge_->ViewChecks(), 1);
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), 1u);

  // The periodic report carries the latest game id.
  ASSERT_TRUE(AdvanceAndSettle(300000));
  reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1].texts, (std::vector<std::string>{helper_->RunId(), "-7"}));
  EXPECT_EQ(bridge_->DiagnosticsDelays().size(), 1u);
  EXPECT_EQ(bridge_->ViewChecks(), 1);
}

TEST_F(HelperTest, TimedTasksFindNoHelperAfterTeardown) {
  StartHelper();
  subject_->OnGameInfo(GameInfo(42, 1));
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  helper_.reset();
  const size_t statusReports = reports_.Reports(kStatusReport).size();
  ASSERT_TRUE(AdvanceAndSettle(301000));
  EXPECT_TRUE(bridge->DiagnosticsDelays().empty());
  EXPECT_EQ(bridge->ViewChecks(), 0);
  EXPECT_EQ(reports_.Reports(kStatusReport).size(), statusReports);
}

TEST_F(HelperTest, GameInfoRestartsAStoppedBridge) {
  StartHelper();
  bridge_->Stop();
  subject_->OnGameInfo(GameInfo(1, 3));
  EXPECT_EQ(bridge_->StartCount(), 2);
  EXPECT_TRUE(bridge_->IsRunning());
  EXPECT_EQ(bridgesMade_, 1);
}

TEST_F(HelperTest, StatusWithoutBridgeUsesDefaults) {
  helper_ = boost::make_shared<QelHelper>(QelHelper::BridgeFactory(), ChannelFactory());
  ASSERT_TRUE(helper_->Init(subject_));
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"A\"}");
  HostFunctionTable().AddTeam = nullptr;
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"B\"}");
  helper_->HandleRequest("{\"type\":\"addTeam\",\"teamName\":\"C\"}");
  subject_->OnGameInfo(GameInfo(5, 1));
  const std::vector<DecodedReport> reports = reports_.Reports(kStatusReport);
  ASSERT_EQ(reports.size(), 1u);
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
  reports_.onReport = [&](const DecodedReport& r) {
    if (r.reportId == kStatusReport) note("status");
  };
  channel_->onLifecycle = note;
  bridge_->onLifecycle = note;
  boost::shared_ptr<RecordingBridge> bridge = bridge_;
  helper_.reset();
  reports_.onReport = nullptr;
  EXPECT_EQ(log, (std::vector<std::string>{"status", "channel stop", "bridge stop"}));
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
  library.join();
  const std::vector<DecodedReport> team = reports_.Reports(kTeamReport);
  ASSERT_EQ(team.size(), static_cast<size_t>(kRounds));
  EXPECT_EQ(team.back().ints[2], kRounds);
  EXPECT_EQ(bridge_->Posted().size(), static_cast<size_t>(4 * kRounds));
}

}  // namespace
