#include "ipc/qel_quiren_ipc.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstring>
#include <utility>

#include "base/base_named_pipe_impl.h"
#include "base/pipe_test_support.h"
#include "qos/qel_qos_reporter.h"

namespace {

using pipe_test::ChildPeer;
using pipe_test::Framed;
using pipe_test::Le32;
using pipe_test::RawServer;
using pipe_test::RawSocket;
using pipe_test::WaitFor;

const std::string kChannelName = "6D1F04C7B92E4A83A5C0E71D384BF29A";
const std::string kRequestOnWire("\x04\0\0\0\x01\0\0\0", 8);

std::string Answer(int32_t result, const std::string& ticket, size_t size = 2056) {
  std::string answer(std::max<size_t>(size, 8), '\0');
  answer.replace(0, 4, Le32(2));
  answer.replace(4, 4, Le32(static_cast<uint32_t>(result)));
  for (size_t i = 0; i < ticket.size() && 8 + i < answer.size(); ++i) answer[8 + i] = ticket[i];
  answer.resize(size);
  return answer;
}

std::string RecordBytes(const tagZRQelReqQosReport& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof(record));
}

class ClientChannelTest : public ::testing::Test {
 protected:
  using Answers = std::vector<std::pair<bool, std::string>>;

  void TearDown() override {
    if (channel_) channel_->Stop();
    channel_.reset();
  }

  void StartChannel() {
    channel_ = boost::make_shared<QelQuirenIpc>();
    ASSERT_TRUE(channel_->Start([this](bool ok, const std::string& ticket) {
      boost::mutex::scoped_lock guard(lock_);
      answers_.emplace_back(ok, ticket);
    }));
  }
  Answers answers() {
    boost::mutex::scoped_lock guard(lock_);
    return answers_;
  }
  // A raw companion client that writes exactly what the test says; the channel connected to it.
  RawSocket ConnectRaw(RawServer& raw) {
    RawSocket link = raw.Accept();
    EXPECT_TRUE(link.valid());
    EXPECT_TRUE(WaitFor([&] { return channel_->IsConnected(); }));
    return link;
  }

  pipe_test::RuntimeDir runtime_;
  boost::shared_ptr<QelQuirenIpc> channel_;
  boost::mutex lock_;
  Answers answers_;
};

TEST_F(ClientChannelTest, RequestGoesOutAsEightBytesAndTheAnswerComesBack) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  ASSERT_TRUE(raw.valid());
  StartChannel();
  RawSocket link = ConnectRaw(raw);
  ASSERT_TRUE(channel_->RequestLoginTicket());
  EXPECT_EQ(link.ReadExact(8), kRequestOnWire);
  ASSERT_TRUE(link.WriteAll(Framed(Answer(0, std::string("short ticket\0junk", 17)))));
  ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
  EXPECT_EQ(answers(), (Answers{{true, "short ticket"}}));
}

TEST_F(ClientChannelTest, AnswerDecoding) {
  static const struct {
    const char* what;
    std::string answer;
    bool success;
    std::string ticket;
  } cases[] = {
      {"result 5 with a ticket", Answer(5, "not for you"), false, ""},
      {"2055 bytes", Answer(0, "cut short", 2055), false, ""},
      {"ticket fills the field", Answer(0, std::string(2048, 'k')), true, std::string(2048, 'k')},
      {"empty ticket", Answer(0, ""), false, ""},
      {"bytes after the field ignored", Answer(0, "t1", 2056) + "trailing", true, "t1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipe_test::RuntimeDir dir;
    RawServer raw(dir.SocketPath(kChannelName));
    ASSERT_TRUE(raw.valid());
    answers_.clear();
    StartChannel();
    RawSocket link = ConnectRaw(raw);
    ASSERT_TRUE(channel_->RequestLoginTicket());
    ASSERT_EQ(link.ReadExact(8), kRequestOnWire);
    ASSERT_TRUE(link.WriteAll(Framed(c.answer)));
    ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
    EXPECT_EQ(answers(), (Answers{{c.success, c.ticket}}));
    channel_->Stop();
  }
}

TEST_F(ClientChannelTest, SecondRequestSendsNothingAndStrayMessagesAreIgnored) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  StartChannel();
  RawSocket link = ConnectRaw(raw);
  // An answer that arrives with no request outstanding is dropped.
  ASSERT_TRUE(link.WriteAll(Framed(Answer(0, "unasked"))));
  WaitFor([] { return false; }, 200);
  EXPECT_TRUE(answers().empty());

  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(channel_->RequestLoginTicket());
  EXPECT_EQ(link.ReadExact(8), kRequestOnWire);
  EXPECT_EQ(link.ReadExact(1, 200), "");  // the second request put nothing on the pipe
  // Other types and short messages leave the request outstanding.
  std::string typeThree = Answer(0, "x");
  typeThree[0] = 3;
  ASSERT_TRUE(link.WriteAll(Framed(std::string("\x01\0\0\0", 4)) + Framed(typeThree) +
                            Framed(std::string("\x63\0\0\0", 4) + std::string(2052, 'a')) +
                            Framed(std::string("\x02\0\0", 3))));
  WaitFor([] { return false; }, 200);
  EXPECT_TRUE(answers().empty());
  ASSERT_TRUE(link.WriteAll(Framed(Answer(0, "the one"))));
  ASSERT_TRUE(link.WriteAll(Framed(Answer(0, "late"))));
  ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
  WaitFor([] { return false; }, 200);
  EXPECT_EQ(answers(), (Answers{{true, "the one"}}));
}

TEST_F(ClientChannelTest, NoRequestWithoutALink) {
  StartChannel();
  EXPECT_FALSE(channel_->RequestLoginTicket());  // no companion client yet
  tagZRQelReqQosReport record = QelQosReporter::BuildRecord(10047, true, {1}, {});
  EXPECT_FALSE(channel_->SendQosReport(record));
  channel_->Stop();
  EXPECT_FALSE(channel_->RequestLoginTicket());
  channel_->Stop();
  EXPECT_TRUE(answers().empty());
}

TEST_F(ClientChannelTest, CompanionClosingWithARequestOutstandingFailsItOnce) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  StartChannel();
  {
    RawSocket link = ConnectRaw(raw);
    ASSERT_TRUE(channel_->RequestLoginTicket());
    EXPECT_EQ(link.ReadExact(8), kRequestOnWire);
  }
  ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
  WaitFor([] { return false; }, 200);
  EXPECT_EQ(answers(), (Answers{{false, ""}}));
  EXPECT_FALSE(channel_->RequestLoginTicket());
  EXPECT_FALSE(channel_->IsConnected());

  // The reporter was told the link is down: a new report is dropped, not kept for later.
  QelQosReporter& reporter = QelQosReporter::Instance();
  reporter.Report(10049, {1}, {});
  std::vector<uint32_t> sent;
  boost::mutex sentLock;
  reporter.SetSender([&](const tagZRQelReqQosReport& r) {
    boost::mutex::scoped_lock guard(sentLock);
    sent.push_back(r.reportId);
    return true;
  });
  reporter.OnChannelConnected();
  reporter.Report(10040, {0}, {});
  reporter.Stop();
  EXPECT_EQ(sent, std::vector<uint32_t>{10040});
}

TEST_F(ClientChannelTest, StopWithARequestOutstandingCallsBackNothing) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  StartChannel();
  RawSocket link = ConnectRaw(raw);
  ASSERT_TRUE(channel_->RequestLoginTicket());
  EXPECT_EQ(link.ReadExact(8), kRequestOnWire);
  channel_->Stop();
  EXPECT_TRUE(link.SeesClose());
  channel_->Stop();
  WaitFor([] { return false; }, 150);
  EXPECT_TRUE(answers().empty());
  EXPECT_FALSE(channel_->RequestLoginTicket());
}

TEST_F(ClientChannelTest, ReportsArriveAsTheirRecords) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  StartChannel();
  RawSocket link = ConnectRaw(raw);
  QelQosReporter& reporter = QelQosReporter::Instance();
  const std::vector<int32_t> teamInts = {0, 12, 1, 3, 2};
  const std::vector<std::string> teamTexts = {"TEAMCODE"};
  const std::vector<int32_t> statusInts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<std::string> statusTexts = {"run-id", "1234567890"};
  reporter.Report(10043, teamInts, teamTexts);
  reporter.ReportLatest(10047, statusInts, statusTexts);
  const std::string prefix("\x54\x02\0\0", 4);
  EXPECT_EQ(link.ReadExact(600),
            prefix + RecordBytes(QelQosReporter::BuildRecord(10043, false, teamInts, teamTexts)));
  EXPECT_EQ(link.ReadExact(600), prefix + RecordBytes(QelQosReporter::BuildRecord(
                                              10047, true, statusInts, statusTexts)));
}

// The helper core may let go of the channel from inside its callback, on the channel thread.
TEST_F(ClientChannelTest, ReleasedFromItsOwnCallback) {
  RawServer raw(runtime_.SocketPath(kChannelName));
  boost::shared_ptr<QelQuirenIpc> owner = boost::make_shared<QelQuirenIpc>();
  QelQuirenIpc* channel = owner.get();
  std::atomic<bool> released{false};
  ASSERT_TRUE(owner->Start([&](bool, const std::string&) {
    owner.reset();
    released = true;
  }));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(WaitFor([&] { return channel->IsConnected(); }));
  ASSERT_TRUE(channel->RequestLoginTicket());
  ASSERT_EQ(link.ReadExact(8), kRequestOnWire);
  ASSERT_TRUE(link.WriteAll(Framed(Answer(0, "bye"))));
  ASSERT_TRUE(WaitFor([&] { return released.load(); }));
  EXPECT_TRUE(link.SeesClose());
  // The abandoned thread ends by itself; the queue keeps working for whoever drains it next.
  std::atomic<bool> ran{false};
  base::TaskQueue().Post([&] { ran = true; });
  EXPECT_TRUE(pipe_test::PumpUntil([&] { return ran.load(); }));
}

// The companion client as a pipe endpoint, in this process and in another one.
TEST_F(ClientChannelTest, TicketFromAServerEndpoint) {
  const std::string ticket = "endpoint-ticket";
  {
    SCOPED_TRACE("server endpoint in this process");
    base::BaseNamedPipePtr server =
        base::BaseNamedPipeImpl::Create(pipe_test::Wide(kChannelName), true, true);
    std::vector<std::string> requests;
    boost::mutex requestLock;
    // Runs on the channel thread, which drains the process queue.
    server->SubscribeMessage([&](const base::BaseNamedPipePtr& self, const std::string& m) {
      {
        boost::mutex::scoped_lock guard(requestLock);
        requests.push_back(m);
      }
      self->Send(Answer(0, ticket), false);
    });
    ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
    StartChannel();
    ASSERT_TRUE(WaitFor([&] { return channel_->IsConnected(); }));
    ASSERT_TRUE(channel_->RequestLoginTicket());
    ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
    EXPECT_EQ(answers(), (Answers{{true, ticket}}));
    boost::mutex::scoped_lock guard(requestLock);
    EXPECT_EQ(requests, std::vector<std::string>{std::string("\x01\0\0\0", 4)});
    guard.unlock();
    channel_->Stop();
    server->Stop();
  }
  {
    SCOPED_TRACE("server endpoint in a child process");
    pipe_test::RuntimeDir dir;
    answers_.clear();
    StartChannel();
    ChildPeer peer({"server", kChannelName, "child-ticket"});
    ASSERT_TRUE(peer.valid());
    ASSERT_TRUE(WaitFor([&] { return channel_->IsConnected(); }));
    ASSERT_TRUE(channel_->RequestLoginTicket());
    ASSERT_TRUE(WaitFor([&] { return !answers().empty(); }));
    EXPECT_EQ(answers(), (Answers{{true, "child-ticket"}}));
    peer.Kill();
  }
}

}  // namespace
