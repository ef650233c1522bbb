// The helper core's page traffic, against whichever bridges the test program instantiates the
// suite with (qel_helper_test.cpp: the recording bridge; helper_end_to_end_test.cpp: the real
// bridge).
#include <boost/thread/thread.hpp>

#include "helper_test_base.h"

namespace helper_test {

TEST_P(HelperPageTest, ReadyAnswersWithTheCachedState) {
  StartHelper();
  // No stage event has come yet, so this answer has no "stage" key at all, while the three lists
  // are present and empty.
  EXPECT_EQ(Ask("{\"type\":\"ready\"}"), kInitEmpty);

  // In the messages these arguments become roundNumber 3, roundIndex 2, stageNumber 5, state 1 and
  // phase 0.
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
  // Six messages are due: the init answer, the stage, the traits, the first bench list, the units
  // and the second bench list. So index 1 is the stage and index 5 the bench list that replaced
  // the first.
  ASSERT_TRUE(harness_->WaitReceived(6));
  const std::vector<std::string> received = harness_->Received();
  EXPECT_EQ(received[1],
            "{\"phase\":0,\"roundIndex\":2,\"roundNumber\":3,\"stageNumber\":5,\"state\":1,"
            "\"type\":\"updateStage\"}\n");
  EXPECT_EQ(received[5], "{\"items\":[\"b3\"],\"type\":\"benchItems\"}\n");

  // The space after the colon makes this a different text with the same JSON value, so a plain
  // text comparison of requests would fail here. The answer must hold the second bench list alone,
  // and now a stage.
  EXPECT_EQ(Ask("{\"type\": \"ready\"}"),
            "{\"armyUnits\":[{\"equips\":[\"e\"],\"level\":2,\"location\":0,\"nameId\":\"n\","
            "\"slot\":0}],\"benchItems\":[\"b3\"],\"stage\":{\"phase\":0,\"roundIndex\":2,"
            "\"roundNumber\":3,\"stageNumber\":5,\"state\":1},\"traits\":[{\"count\":1,"
            "\"level\":2,\"name\":\"t\"}],\"type\":\"init\"}\n");
}

// Each case sends one request to a new helper and follows it through the host call, the page's
// answer, the team report and the final status counters.
TEST_P(HelperPageTest, TeamOperationsAnswerAndReport) {
  static const struct {
    const char* what;
    bool slotPresent;
    HostScript::AddAnswer addAnswer;
    uint8_t deleteAnswer;
    uint32_t hostCallMs;
    const char* request;
    const char* answer;
    // The first integer of the team report: 0 for a team added, 1 for a failed add, 2 for a team
    // deleted, 3 for a failed deletion.
    int32_t code;
    const char* reportText;
    // Only adds are counted. The deletion cases expect 0 and 0 whether the host agrees or refuses.
    int32_t okCount, failCount;
  } cases[] = {
      {"added", true, HostScript::kId, 0, 250,
       R"({"type":"addTeam","teamName":"A\u4e2d","teamCode":"c7"})",
       "{\"success\":true,\"teamId\":\"T42\",\"teamName\":\"A\xE4\xB8\xAD\",\"type\":"
       "\"addTeamResult\"}\n",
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
      {"no name, numeric code", true, HostScript::kId, 0, 0, R"({"type":"addTeam","teamCode":5})",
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
    // A new helper for each case starts the sequence number and both counters afresh, which the
    // checks below rely on.
    StartHelper();
    {
      boost::mutex::scoped_lock lock(g_hostLock);
      g_host.addAnswer = c.addAnswer;
      g_host.deleteAnswer = c.deleteAnswer;
      g_host.hostCallMs = c.hostCallMs;
    }
    // A null slot stands for a host that lacks the function. The helper must then answer with a
    // failure instead of calling it.
    HostFunctionTable().AddTeam = c.slotPresent ? &ScriptedAddTeam : nullptr;
    HostFunctionTable().DeleteTeam = c.slotPresent ? &ScriptedDeleteTeam : nullptr;
    // The recorder lives as long as the test and keeps the reports of earlier cases, so the new
    // report is found by comparing counts.
    const size_t reportsBefore = reports_.Reports(kTeamReport).size();

    EXPECT_EQ(Ask(c.request), c.answer);

    const std::vector<DecodedReport> team = reports_.Reports(kTeamReport);
    ASSERT_EQ(team.size(), reportsBefore + 1);
    const DecodedReport& report = team.back();
    ASSERT_EQ(report.ints.size(), 5u);
    EXPECT_EQ(report.ints[0], c.code);
    // The second integer is the duration of the host call in tick counter milliseconds. The
    // scripted add moves that counter on by 250 in the first case, so at least 250 must be
    // reported. The clock is not frozen here, hence the wide upper bound.
    EXPECT_GE(report.ints[1], static_cast<int32_t>(c.hostCallMs));
    EXPECT_LT(report.ints[1], static_cast<int32_t>(c.hostCallMs) + 5000);
    EXPECT_EQ(report.ints[2], 1);  // first team operation of this helper
    // The text is the team code of an add. It is empty for a deletion, and also when the code is
    // not a JSON string, as with the number 5.
    EXPECT_EQ(report.texts, std::vector<std::string>{c.reportText});

    // The counters reach the last status report.
    helper_.reset();
    // Destroying the helper sends one more status report, so the counters can be read without
    // waiting for a timer.
    const std::vector<int32_t> status = LastStatusInts();
    ASSERT_EQ(status.size(), 11u);
    EXPECT_EQ(status[6], c.okCount);
    EXPECT_EQ(status[7], c.failCount);
    HostFunctionTable().AddTeam = &ScriptedAddTeam;
    HostFunctionTable().DeleteTeam = &ScriptedDeleteTeam;
  }
  // The script is not reset between cases, so it holds the arguments of the last add and the last
  // deletion that reached the host. Earlier cases left "A" and "7" there. Empty strings now show
  // that a missing field is passed on as empty text, so these two cases must stay the last of
  // their kind.
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.lastName, u"");  // from the case without a name
  EXPECT_EQ(g_host.lastId, u"");
}

TEST_P(HelperPageTest, TeamRequestsReachTheHostConvertedAndAreNumbered) {
  StartHelper();
  subject_->OnUpdateStage(3, 2, 5, 1, 0);
  // The name holds U+4E2D and, as a surrogate pair, U+1F600. Cut to its low 16 bits, the latter is
  // F600.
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
  // Adds and deletions share one sequence: the add is number 1 and the deletion number 2.
  EXPECT_EQ(team[0].ints[2], 1);
  EXPECT_EQ(team[1].ints[2], 2);
  for (const DecodedReport& r : team) {
    EXPECT_EQ(r.ints[3], 5);  // stage number
    EXPECT_EQ(r.ints[4], 3);  // round number
    // Team reports must each be kept, unlike status reports, which are sent with the replace flag
    // set.
    EXPECT_FALSE(r.replace);
  }
  EXPECT_EQ(team[0].texts, std::vector<std::string>{"c\"1"});
}

TEST_P(HelperPageTest, LoginTicketWithoutChannelFailsAtOnce) {
  // With an empty channel factory the helper still starts, but nobody can supply a ticket, so the
  // failure has to come from the helper itself.
  StartHelper(false);
  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"), kTicketFailed);
}

TEST_P(HelperPageTest, LoginTicketRefusedByChannelFailsAtOnce) {
  StartHelper();
  // The channel exists only once StartHelper has run the factory, so it can be told to refuse only
  // from here on.
  channel_->acceptsRequests = false;
  EXPECT_EQ(Ask("{\"type\":\"getLoginTicket\"}"), kTicketFailed);
  // One request means that the helper took the refusal as final and did not try again.
  EXPECT_EQ(channel_->RequestCount(), 1);
}

TEST_P(HelperPageTest, LoginTicketIsAnsweredWhenTheChannelAnswers) {
  StartHelper();
  const size_t before = harness_->Received().size();
  // Ask would wait for an answer that cannot come before the channel gives its own, so the request
  // is sent without waiting.
  harness_->SendFromPage("{\"type\":\"getLoginTicket\"}");
  EXPECT_EQ(channel_->RequestCount(), 1);
  EXPECT_EQ(harness_->Received().size(), before);

  boost::shared_ptr<RecordingChannel> channel = channel_;
  // The channel answers from a thread of its own, so the result has to find its way to the page
  // from there. The quote in the ticket must arrive escaped.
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
  // The type must match exactly, in case and in spaces. The last message is built with its length,
  // 17 bytes, because a plain literal would end at the embedded zero byte.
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
  // This request is sent after all the others, so its answer also shows that the helper still
  // works after them. The total below then proves that none of them was answered.
  EXPECT_EQ(Ask("{\"type\":\"ready\"}"), kInitEmpty);
  EXPECT_EQ(harness_->Received().size(), before + 1);
  boost::mutex::scoped_lock lock(g_hostLock);
  EXPECT_EQ(g_host.calls, 0);
}

// However small the stack of the library's thread (64 KiB here), a page message nested past the
// limit is dropped unread like any malformed one, and the page's next "ready" is still answered.
TEST_P(HelperPageTest, HostileMessagesOnASmallLibraryStack) {
  constexpr uint32_t kLibraryStack = 64 * 1024;
  // Writes all the opening texts first and then as many closing ones, with nothing in the middle:
  // two levels of "[" and "]" give "[[]]".
  const auto nested = [](size_t levels, const std::string& open, const std::string& close) {
    std::string text;
    for (size_t i = 0; i < levels; ++i) text += open;
    for (size_t i = 0; i < levels; ++i) text += close;
    return text;
  };
  const std::string addTeam = "{\"type\":\"addTeam\",\"teamName\":";
  const std::string mib(1 << 20, 'x');
  const std::string added = "{\"success\":true,\"teamId\":\"T42\",\"teamName\":\"";
  // The request's own object counts as a level. With 63 arrays inside it the depth is 64 and the
  // request is answered; with 64 arrays it is 65 and the message is dropped. Brackets inside a
  // string do not count, so a name of 5000 of them is accepted.
  const struct {
    const char* what;
    std::string text;
    std::string answerPrefix;  // empty: no answer
  } cases[] = {
      {"700 arrays", nested(700, "[", "]"), ""},
      {"500 objects", nested(500, "{\"a\":", "}"), ""},
      {"mixed, under a request", addTeam + "\"A\",\"x\":" + nested(5000, "[{\"k\":", "}]") + "}",
       ""},
      {"a ready 100000 levels deep", "{\"type\":\"ready\",\"x\":" + std::string(100000, '['), ""},
      {"64 levels are read", addTeam + "\"A\",\"x\":" + nested(63, "[", "]") + "}", added + "A"},
      {"65 levels are not", addTeam + "\"A\",\"x\":" + nested(64, "[", "]") + "}", ""},
      {"brackets and an escaped quote in a name",
       addTeam + "\"" + std::string(5000, '[') + "\\\"{{\"}", added + "[[[["},
      {"a quote in a comment hides no brackets",
       "{\"type\":\"addTeam\" /* \" */,\"x\":" + std::string(5000, '[') + "}", ""},
      {"a 1 MiB name", addTeam + "\"" + mib + "\"}", added + "xxxx"},
      {"a 1 MiB unterminated name", addTeam + "\"" + mib, ""},
  };
  // One helper serves all the cases, so each message must leave it able to handle the next.
  StartHelper();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = harness_->Received().size();
    harness_->SendFromPageOnStack({c.text, "{\"type\":\"ready\"}"}, kLibraryStack);
    // The closing "ready" is always answered, so a dropped message leaves one answer and an
    // accepted one makes two, its own coming first.
    const size_t answers = c.answerPrefix.empty() ? 1 : 2;
    ASSERT_TRUE(harness_->WaitReceived(before + answers));
    const std::vector<std::string> received = harness_->Received();
    ASSERT_EQ(received.size(), before + answers);
    if (!c.answerPrefix.empty()) {
      // Only the start is compared, and at most 80 characters are printed on failure, because an
      // answer can repeat a name of 1 MiB.
      EXPECT_EQ(received[before].compare(0, c.answerPrefix.size(), c.answerPrefix), 0)
          << received[before].substr(0, 80);
    }
    EXPECT_EQ(received.back(), kInitEmpty);
  }
}

}  // namespace helper_test
