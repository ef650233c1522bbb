#include "ipc/qel_quiren_ipc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "base/base_named_pipe_impl.h"
#include "peers/channel_pipe.h"
#include "peers/pipe_peers.h"
#include "peers/pipe_test_support.h"
#include "qos/qel_qos_reporter.h"
#include "support/runtime_folder.h"
#include "support/wait.h"

namespace {

using pipe_test::Le32;
using pipe_test::PeerEndpoint;
using pipe_test::PeerRawServer;
using pipe_test::PumpUntil;
using pipe_test::RawServer;
using pipe_test::RawSocket;
using pipe_test::Where;

// The channel's endpoint (channel_pipe.h), checked for the name the channel asks for.
base::BaseNamedPipePtr ChannelEndpoint(const std::u16string& name, bool isServer, bool prefixed) {
  EXPECT_EQ(name, pipe_test::Wide(channel_pipe::kProductName));
  return channel_pipe::Endpoint(name, isServer, prefixed);
}
const std::string kRequestOnWire("\x04\0\0\0\x01\0\0\0", 8);
const std::string kRequestPayload("\x01\0\0\0", 4);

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

// Holds the thread for a while, for checks that something does NOT happen.
void Idle(int ms) {
  WaitUntil([] { return false; }, std::chrono::milliseconds(ms));
}

// An endpoint whose link the test switches by hand, for orders of events that a real link
// cannot be made to keep. The disconnect handlers run on the thread that calls Disconnect.
class ScriptedEndpoint : public base::BaseNamedPipe {
 public:
  std::atomic<bool> connected{false};
  // Runs once, inside the next IsConnected called on `hookThread`, after the answer was taken.
  mutable std::function<void()> hook;
  std::thread::id hookThread;

  const std::u16string& GetName() const override { return name_; }
  bool IsConnected() const override {
    const bool answer = connected.load();
    if (hook && std::this_thread::get_id() == hookThread) {
      const std::function<void()> run = std::move(hook);
      hook = nullptr;
      run();
    }
    return answer;
  }
  bool Start(uint32_t, bool) override { return true; }
  bool Send(std::string message, bool) override {
    boost::mutex::scoped_lock guard(lock_);
    sent_.push_back(std::move(message));
    return true;
  }
  bool SendBytes(const void* data, uint32_t length, bool toFront) override {
    return Send(std::string(static_cast<const char*>(data), length), toFront);
  }
  void Stop() override {}
  void SetUserData(void*) override {}
  void* GetUserData() const override { return nullptr; }
  void SubscribeConnectResult(base::ConnectResultHandler) override {}
  void SubscribeMessage(base::MessageHandler) override {}
  void SubscribeDisconnected(base::DisconnectHandler handler) override {
    disconnected_.connect(handler);
  }
  // The link ends and its disconnection is handled, as the channel thread would.
  void Disconnect(const base::BaseNamedPipePtr& self) {
    connected = false;
    disconnected_(self, 109);
  }
  std::vector<std::string> sent() const {
    boost::mutex::scoped_lock guard(lock_);
    return sent_;
  }

 private:
  std::u16string name_ = u"scripted";
  mutable boost::mutex lock_;
  std::vector<std::string> sent_;
  base::DisconnectSignal disconnected_;
};

class ClientChannelTest : public ::testing::Test {
 protected:
  using Answers = std::vector<std::pair<bool, std::string>>;

  void TearDown() override {
    if (channel_) channel_->Stop();
    channel_.reset();
  }

  void StartChannel(const QelQuirenIpc::EndpointFactory& makeEndpoint = &ChannelEndpoint) {
    channel_ = boost::make_shared<QelQuirenIpc>(makeEndpoint);
    ASSERT_TRUE(channel_->Start([this](bool ok, const std::string& ticket) {
      boost::mutex::scoped_lock guard(lock_);
      answers_.emplace_back(ok, ticket);
    }));
  }
  Answers answers() {
    boost::mutex::scoped_lock guard(lock_);
    return answers_;
  }
  bool WaitAnswers(size_t count) {
    return WaitUntil([&] { return answers().size() >= count; });
  }

  RuntimeFolder runtime_;
  boost::shared_ptr<QelQuirenIpc> channel_;
  boost::mutex lock_;
  Answers answers_;
};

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

// The helper core may let go of the channel from inside its callback, on the channel thread.
TEST_F(ClientChannelTest, ReleasedFromItsOwnCallback) {
  RawServer raw(runtime_.SocketPath(channel_pipe::TestName()));
  boost::shared_ptr<QelQuirenIpc> owner = boost::make_shared<QelQuirenIpc>(&ChannelEndpoint);
  QelQuirenIpc* channel = owner.get();
  std::atomic<bool> released{false};
  ASSERT_TRUE(owner->Start([&](bool, const std::string&) {
    owner.reset();
    released = true;
  }));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(WaitUntil([&] { return channel->IsConnected(); }));
  ASSERT_TRUE(channel->RequestLoginTicket());
  ASSERT_EQ(link.ReadFrame(), kRequestOnWire);
  ASSERT_TRUE(link.WriteFrame(Answer(0, "bye")));
  ASSERT_TRUE(WaitUntil([&] { return released.load(); }));
  EXPECT_TRUE(link.SeesClose());
  // The abandoned thread ends by itself; the queue keeps working for whoever drains it next.
  std::atomic<bool> ran{false};
  base::TaskQueue().Post([&] { ran = true; });
  EXPECT_TRUE(pipe_test::PumpUntil([&] { return ran.load(); }));
}

// The link breaks, and its disconnection is handled, between the channel's first look at the link
// and its marking the request pending. The request is refused (the caller answers the page at
// once); it must not be left pending, waiting for an answer that no link can bring.
TEST_F(ClientChannelTest, RequestRacingTheEndOfTheLinkIsRefusedNotLeftWaiting) {
  boost::shared_ptr<ScriptedEndpoint> endpoint = boost::make_shared<ScriptedEndpoint>();
  StartChannel(
      [&](const std::u16string&, bool, bool) -> base::BaseNamedPipePtr { return endpoint; });
  endpoint->connected = true;
  endpoint->hookThread = std::this_thread::get_id();
  endpoint->hook = [&] { endpoint->Disconnect(endpoint); };
  EXPECT_FALSE(channel_->RequestLoginTicket());
  EXPECT_FALSE(endpoint->hook);  // the race was played
  EXPECT_TRUE(endpoint->sent().empty());
  EXPECT_TRUE(answers().empty());
  EXPECT_FALSE(channel_->RequestLoginTicket());
}

// A callback still running when Stop gives up waiting for the channel thread: the channel goes,
// and the thread finishes on state of its own (under AddressSanitizer a use of freed memory
// would show here).
TEST_F(ClientChannelTest, CallbackOutlastingStopsWaitTouchesNothingFreed) {
  RawServer raw(runtime_.SocketPath(channel_pipe::TestName()));
  boost::shared_ptr<QelQuirenIpc> channel = boost::make_shared<QelQuirenIpc>(&ChannelEndpoint);
  std::atomic<bool> entered{false}, release{false}, left{false};
  std::string seen;
  ASSERT_TRUE(channel->Start([&](bool ok, const std::string& ticket) {
    entered = true;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    seen = std::to_string(ok) + ticket;
    left = true;
  }));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(WaitUntil([&] { return channel->IsConnected(); }));
  ASSERT_TRUE(channel->RequestLoginTicket());
  ASSERT_EQ(link.ReadFrame(), kRequestOnWire);
  ASSERT_TRUE(link.WriteFrame(Answer(0, "slow")));
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));

  channel->Stop();  // gives up on the thread after its bounded wait
  EXPECT_TRUE(link.SeesClose());
  channel.reset();
  release = true;
  ASSERT_TRUE(WaitUntil([&] { return left.load(); }));
  EXPECT_EQ(seen, "1slow");
  // The thread has let go of the queue: whoever drains it next runs what is posted.
  std::atomic<bool> ran{false};
  base::TaskQueue().Post([&] { ran = true; });
  EXPECT_TRUE(pipe_test::PumpUntil([&] { return ran.load(); }));
}

// ---------------------------------------------------------------------------------------------
// The companion client in this process and in a child process.

class ChannelPeerTest : public ClientChannelTest, public ::testing::WithParamInterface<Where> {
 protected:
  // The companion client as a server endpoint; the channel connected to it.
  std::unique_ptr<PeerEndpoint> ConnectCompanion() {
    std::unique_ptr<PeerEndpoint> companion =
        pipe_test::MakePeerEndpoint(GetParam(), channel_pipe::TestName(), true);
    EXPECT_TRUE(companion->valid());
    EXPECT_TRUE(companion->Start(0xFFFFFFFFu));
    StartChannel();
    EXPECT_TRUE(WaitUntil([&] { return channel_->IsConnected(); }));
    return companion;
  }
  // The companion client as a raw server that reads and writes exact wire bytes.
  std::unique_ptr<PeerRawServer> ConnectRawCompanion() {
    std::unique_ptr<PeerRawServer> raw =
        pipe_test::MakePeerRawServer(GetParam(), runtime_, channel_pipe::TestName());
    EXPECT_TRUE(raw->valid());
    StartChannel();
    EXPECT_TRUE(raw->Accept());
    EXPECT_TRUE(WaitUntil([&] { return channel_->IsConnected(); }));
    return raw;
  }
  // Waits until the companion has received `count` messages.
  static bool WaitReceived(const PeerEndpoint& companion, size_t count) {
    return WaitUntil([&] { return companion.events().messageCount() >= count; });
  }
};

TEST_P(ChannelPeerTest, RequestIsEightBytesOnTheWire) {
  std::unique_ptr<PeerRawServer> raw = ConnectRawCompanion();
  ASSERT_TRUE(channel_->RequestLoginTicket());
  EXPECT_EQ(raw->ReadFrame(), kRequestOnWire);
  ASSERT_TRUE(raw->WriteFrame(Answer(0, std::string("short ticket\0junk", 17))));
  ASSERT_TRUE(WaitAnswers(1));
  EXPECT_EQ(answers(), (Answers{{true, "short ticket"}}));
  EXPECT_EQ(raw->Read(1, 100), "");  // nothing else went out
}

// One link, one request and one answer after another.
TEST_P(ChannelPeerTest, AnswersReachTheCallbackDecoded) {
  static const struct {
    const char* what;
    std::string answer;
    bool success;
    std::string ticket;
  } cases[] = {
      {"result 0", Answer(0, std::string("tk-1\0rest", 9)), true, "tk-1"},
      {"result 5 with a ticket", Answer(5, "not for you"), false, ""},
      {"2055 bytes", Answer(0, "cut short", 2055), false, ""},
      {"2048 non-zero ticket bytes", Answer(0, std::string(2048, '\xA7')), true,
       std::string(2048, '\xA7')},
      {"empty ticket", Answer(0, ""), false, ""},
      {"bytes after the field ignored", Answer(0, "t1", 2056) + "trailing", true, "t1"},
  };
  std::unique_ptr<PeerEndpoint> companion = ConnectCompanion();
  size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    ASSERT_TRUE(channel_->RequestLoginTicket());
    ASSERT_TRUE(WaitReceived(*companion, n));
    EXPECT_EQ(companion->events().messages().back(), kRequestPayload);
    ASSERT_TRUE(companion->Send(c.answer, false));
    ASSERT_TRUE(WaitAnswers(n));
    EXPECT_EQ(answers().back(), std::make_pair(c.success, c.ticket));
  }
  Idle(100);
  EXPECT_EQ(answers().size(), n);
  EXPECT_EQ(companion->events().messageCount(), n);
}

// Messages of one link are handled in the order they were sent, so each answer below can only
// be taken for the request it follows: a stray or unasked message taken for an answer would show
// up in the callbacks in place of the one after it.
TEST_P(ChannelPeerTest, SecondRequestSendsNothingAndStrayMessagesAreIgnored) {
  std::unique_ptr<PeerEndpoint> companion = ConnectCompanion();
  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(WaitReceived(*companion, 1));
  // Other types and short messages leave the request outstanding.
  std::string typeThree = Answer(0, "x");
  typeThree[0] = 3;
  const std::string strays[] = {kRequestPayload, typeThree,
                                std::string("\x63\0\0\0", 4) + std::string(2052, 'a'),
                                std::string("\x02\0\0", 3)};
  for (const std::string& stray : strays) ASSERT_TRUE(companion->Send(stray, false));
  ASSERT_TRUE(companion->Send(Answer(0, "the one"), false));
  // An answer that arrives with no request outstanding is dropped. Answers carry no request
  // number: a request made before the channel has handled it would take it, so the channel is
  // given time for that first (it handles what arrived every 50 ms).
  ASSERT_TRUE(companion->Send(Answer(0, "unasked"), false));
  ASSERT_TRUE(WaitAnswers(1));
  Idle(400);
  EXPECT_EQ(answers(), (Answers{{true, "the one"}}));
  // The second request put nothing on the pipe.
  EXPECT_EQ(companion->events().messages(), std::vector<std::string>{kRequestPayload});

  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(WaitReceived(*companion, 2));
  ASSERT_TRUE(companion->Send(Answer(0, "next"), false));
  ASSERT_TRUE(WaitAnswers(2));
  Idle(100);
  EXPECT_EQ(answers(), (Answers{{true, "the one"}, {true, "next"}}));
  EXPECT_EQ(companion->events().messages(),
            (std::vector<std::string>{kRequestPayload, kRequestPayload}));
}

TEST_P(ChannelPeerTest, CompanionClosingWithARequestOutstandingFailsItOnce) {
  std::unique_ptr<PeerEndpoint> companion = ConnectCompanion();
  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(WaitReceived(*companion, 1));
  companion->Vanish();
  ASSERT_TRUE(WaitAnswers(1));
  Idle(200);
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

TEST_P(ChannelPeerTest, StopWithARequestOutstandingCallsBackNothing) {
  std::unique_ptr<PeerEndpoint> companion = ConnectCompanion();
  ASSERT_TRUE(channel_->RequestLoginTicket());
  ASSERT_TRUE(WaitReceived(*companion, 1));
  channel_->Stop();
  // The companion sees the link go; its answer has no one to reach.
  ASSERT_TRUE(PumpUntil([&] { return !companion->events().disconnects().empty(); }));
  companion->Send(Answer(0, "too late"), false);
  channel_->Stop();
  Idle(150);
  base::TaskQueue().RunPending();
  EXPECT_TRUE(answers().empty());
  EXPECT_FALSE(channel_->RequestLoginTicket());
}

// What the reporter hands over reaches the companion client as the record's exact bytes.
TEST_P(ChannelPeerTest, ReportsArriveAsTheirRecords) {
  const std::vector<int32_t> teamInts = {0, 12, 1, 3, 2};
  const std::vector<std::string> teamTexts = {"TEAMCODE"};
  const std::vector<int32_t> statusInts = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  const std::vector<std::string> statusTexts = {"run-id", "1234567890"};
  const std::string team =
      RecordBytes(QelQosReporter::BuildRecord(10043, false, teamInts, teamTexts));
  const std::string status =
      RecordBytes(QelQosReporter::BuildRecord(10047, true, statusInts, statusTexts));
  ASSERT_EQ(team.size(), 596u);
  {
    SCOPED_TRACE("on the wire");
    std::unique_ptr<PeerRawServer> raw = ConnectRawCompanion();
    QelQosReporter::Instance().Report(10043, teamInts, teamTexts);
    QelQosReporter::Instance().ReportLatest(10047, statusInts, statusTexts);
    const std::string prefix("\x54\x02\0\0", 4);
    EXPECT_EQ(raw->ReadFrame(), prefix + team);
    EXPECT_EQ(raw->ReadFrame(), prefix + status);
    channel_->Stop();
  }
  {
    SCOPED_TRACE("at a server endpoint");
    RuntimeFolder dir;
    std::unique_ptr<PeerEndpoint> companion = ConnectCompanion();
    QelQosReporter::Instance().Report(10043, teamInts, teamTexts);
    QelQosReporter::Instance().ReportLatest(10047, statusInts, statusTexts);
    ASSERT_TRUE(WaitReceived(*companion, 2));
    EXPECT_EQ(companion->events().messages(), (std::vector<std::string>{team, status}));
  }
}

INSTANTIATE_TEST_SUITE_P(Companions, ChannelPeerTest,
                         ::testing::Values(Where::kThisProcess, Where::kChildProcess),
                         [](const ::testing::TestParamInfo<Where>& param) {
                           return std::string(pipe_test::WhereName(param.param));
                         });

}  // namespace
