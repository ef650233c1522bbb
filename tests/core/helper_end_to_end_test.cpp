// The helper core with the real overlay bridge (through the test overlay library) and the real
// client channel: the page-traffic cases against the real bridge, and a page's login ticket and
// team reports carried to and from the companion client in a process of its own.
#include <gtest/gtest.h>
#include <json/reader.h>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <fstream>
#include <string>
#include <vector>

#include "core/qel_event.h"
#include "core/qel_helper.h"
#include "helper_test_base.h"
#include "host/host_functions.h"
#include "ipc/qel_quiren_ipc.h"
#include "platform/clock.h"
#include "real_bridge_harness.h"

namespace helper_test {

INSTANTIATE_TEST_SUITE_P(RealBridge, HelperPageTest, ::testing::Values(&MakeRealBridgeHarness),
                         [](const ::testing::TestParamInfo<BridgeHarnessMaker>& param) {
                           return std::string(param.param()->Name());
                         });

}  // namespace helper_test

#ifdef QEL_COMPANION_CLIENT
#include <filesystem>

#include "peers/channel_pipe.h"
#include "support/child_program.h"
#include "support/runtime_folder.h"

namespace {

// A quality report as the companion client prints it, one JSON object per line.
struct PrintedReport {
  int32_t id = 0;
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
};

// The companion client program serving the channel's pipe in the test's private runtime folder.
class Companion {
 public:
  explicit Companion(const std::vector<std::string>& args)
      : program_(QEL_COMPANION_CLIENT, WithPlatformArgs(args),
                 [this](const std::string& line) { Take(line); }) {}

  bool started() const { return program_.started(); }
  std::vector<PrintedReport> Reports(int32_t id) {
    boost::mutex::scoped_lock lock(lock_);
    std::vector<PrintedReport> out;
    for (const PrintedReport& r : reports_) {
      if (r.id == id) out.push_back(r);
    }
    return out;
  }
  bool WaitReports(int32_t id, size_t count) {
    return WaitUntil([&] { return Reports(id).size() >= count; });
  }
  // Ends it as an operator would (Windows: its standard input ends); its exit code.
  int Terminate() {
#if defined(_WIN32)
    program_.CloseInput();
#else
    program_.Signal(SIGTERM);
#endif
    return program_.WaitExit(10000);
  }
  void Kill() {
    program_.Kill();
    program_.WaitExit(10000);
  }

 private:
  static std::vector<std::string> WithPlatformArgs(std::vector<std::string> args) {
#if defined(_WIN32)
    args.insert(args.end(), {"--pipe-name", channel_pipe::TestName(), "--stop-at-input-end"});
#endif
    return args;
  }

  void Take(const std::string& line) {
    Json::Value value;
    Json::Reader reader;
    if (!reader.parse(line, value) || !value.isObject()) return;
    PrintedReport r;
    r.id = value["report"].asInt();
    for (const Json::Value& i : value["ints"]) r.ints.push_back(i.asInt());
    for (const Json::Value& t : value["texts"]) r.texts.push_back(t.asString());
    boost::mutex::scoped_lock lock(lock_);
    reports_.push_back(r);
  }

  boost::mutex lock_;
  std::vector<PrintedReport> reports_;
  ChildProgram program_;  // last: its thread calls Take
};

QelHostText AddTeamT1(QelHostText, QelHostText) { return u"T1"; }

class HelperEndToEndTest : public ::testing::Test {
 protected:
  ~HelperEndToEndTest() override {
    // The helper goes first: its last status report, the channel, then the bridge.
    helper_.reset();
    HostFunctionTable() = QelHostFunctions{};
    platform::clock_seam::Reset();
  }

  // A ticket file in the test's runtime folder, which goes with the test.
  std::string WriteTicketFile(const std::string& ticket) {
    const std::string path = (std::filesystem::path(runtime_.path()) / "ticket").string();
    std::ofstream(path, std::ios::binary) << ticket << "\n";
    return path;
  }

  // The helper as the module makes it, but on the harness's bridge; its page ready to talk.
  void StartHelper() {
    helper_ = boost::make_shared<QelHelper>(
        harness_.Factory(),
        []() -> boost::shared_ptr<IQelClientChannel> { return channel_pipe::MakeChannel(); });
    ASSERT_TRUE(helper_->Init(subject_));
    subject_->OnGameInfo(helper_test::GameInfo(42, 1));
    ASSERT_TRUE(harness_.WaitReady());
  }

  // Sends one page message and returns the next message the page receives.
  std::string Ask(const std::string& request) {
    const size_t before = harness_.Received().size();
    harness_.SendFromPage(request);
    if (!harness_.WaitReceived(before + 1)) return "<no answer>";
    return harness_.Received()[before];
  }

  RuntimeFolder runtime_;  // POSIX: the channel's pipe lives in a folder of the test's own
  RealBridgeHarness harness_;
  boost::shared_ptr<QelEventSubject> subject_ = boost::make_shared<QelEventSubject>();
  boost::shared_ptr<QelHelper> helper_;
};

TEST_F(HelperEndToEndTest, LoginTicketAndTeamReportsTravelBetweenPageAndCompanionProcess) {
  const std::string ticket = "e2e \"ticket\" \\ with / and \xE4\xB8\xAD";
  Companion companion({"--ticket-file", WriteTicketFile(ticket)});
  ASSERT_TRUE(companion.started());
  HostFunctionTable().AddTeam = &AddTeamT1;
  StartHelper();
  // The first status report, sent at the first game information, waits in the reporter until the
  // channel has its link, and is printed once it went over the pipe.
  ASSERT_TRUE(companion.WaitReports(10047, 1));
  EXPECT_EQ(companion.Reports(10047)[0].texts, (std::vector<std::string>{helper_->RunId(), "42"}));

  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"),
            "{\"success\":true,\"ticket\":\"e2e \\\"ticket\\\" \\\\ with / and \xE4\xB8\xAD\","
            "\"type\":\"loginTicketResult\"}\n");

  subject_->OnUpdateStage(3, 2, 5, 1, 0);
  ASSERT_TRUE(harness_.WaitReceived(2));
  EXPECT_EQ(Ask("{\"type\":\"addTeam\",\"teamName\":\"A\",\"teamCode\":\"NO-7\"}"),
            "{\"success\":true,\"teamId\":\"T1\",\"teamName\":\"A\",\"type\":\"addTeamResult\"}\n");
  ASSERT_TRUE(companion.WaitReports(10043, 1));
  const PrintedReport team = companion.Reports(10043)[0];
  ASSERT_EQ(team.ints.size(), 5u);
  EXPECT_EQ(team.ints[0], 0);  // added
  EXPECT_EQ(team.ints[2], 1);  // first team operation
  EXPECT_EQ(team.ints[3], 5);  // stage
  EXPECT_EQ(team.ints[4], 3);  // round
  EXPECT_EQ(team.texts, std::vector<std::string>{"NO-7"});

  // The periodic status report carries the count. (The last one, sent at unload, may stay in the
  // endpoint's queue when the channel stops, so it is not waited for here.)
  platform::clock_seam::Advance(300000);
  ASSERT_TRUE(companion.WaitReports(10047, 2));
  const PrintedReport last = companion.Reports(10047).back();
  ASSERT_EQ(last.ints.size(), 11u);
  EXPECT_EQ(last.ints[6], 1);  // teams added
  EXPECT_EQ(last.ints[7], 0);  // teams that failed
  EXPECT_EQ(companion.Terminate(), 0);
}

TEST_F(HelperEndToEndTest, CompanionLostWithATicketOutstandingAnswersThePageWithFailure) {
  Companion companion({"--ticket-file", WriteTicketFile("never sent"), "--no-answer"});
  ASSERT_TRUE(companion.started());
  StartHelper();
  ASSERT_TRUE(companion.WaitReports(10047, 1));
  const size_t before = harness_.Received().size();
  harness_.SendFromPage("{\"type\":\"getLoginTicket\"}");
  // A second request while the first waits shares its answer.
  harness_.SendFromPage("{\"type\":\"getLoginTicket\"}");
  companion.Kill();
  ASSERT_TRUE(harness_.WaitReceived(before + 1));
  EXPECT_EQ(harness_.Received()[before], helper_test::kTicketFailed);
  // Without a link every further request is answered at once, and with failure.
  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"), helper_test::kTicketFailed);
  EXPECT_EQ(harness_.Received().size(), before + 2);
}

}  // namespace
#endif  // QEL_COMPANION_CLIENT
