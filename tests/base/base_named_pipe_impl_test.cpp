#include "base/base_named_pipe_impl.h"

#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "base/pipe_peers.h"
#include "base/pipe_test_support.h"
#include "fakes/frozen_clock.h"
#include "platform/clock.h"
#include "platform/clock.h"

namespace {

using base::BaseNamedPipeImpl;
using base::BaseNamedPipePtr;
using pipe_test::Framed;
using pipe_test::Le32;
using pipe_test::PeerEndpoint;
using pipe_test::PeerRawServer;
using pipe_test::PumpFor;
using pipe_test::PumpUntil;
using pipe_test::RawServer;
using pipe_test::RawSocket;
using pipe_test::Recorder;
using pipe_test::Where;

const std::string kName = pipe_test::OwnName("QelPipeTest");

int32_t StateOf(const BaseNamedPipePtr& endpoint) {
  return base::BaseNamedPipeImplTestPeer::State(*static_cast<BaseNamedPipeImpl*>(endpoint.get()));
}

uint32_t AttemptsOf(const BaseNamedPipePtr& client) {
  return base::BaseNamedPipeImplTestPeer::ConnectAttempts(
      *static_cast<BaseNamedPipeImpl*>(client.get()));
}

size_t PendingTasks() { return base::DeferredTaskQueueTestPeer::PendingCount(base::TaskQueue()); }

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { base::TaskQueue().RunPending(); }
  void TearDown() override {
    for (const BaseNamedPipePtr& endpoint : endpoints_) endpoint->Stop();
    endpoints_.clear();
    base::TaskQueue().RunPending();
  }

  BaseNamedPipePtr Make(bool isServer, Recorder* recorder, bool prefixed = true) {
    BaseNamedPipePtr endpoint =
        BaseNamedPipeImpl::Create(pipe_test::Wide(kName), isServer, prefixed);
    if (recorder) recorder->Attach(endpoint);
    endpoints_.push_back(endpoint);
    return endpoint;
  }

  // A connected client/server pair in this process.
  void Connect(BaseNamedPipePtr* server, Recorder* serverEvents, BaseNamedPipePtr* client,
               Recorder* clientEvents) {
    *server = Make(true, serverEvents);
    *client = Make(false, clientEvents);
    ASSERT_TRUE((*server)->Start(0xFFFFFFFFu, false));
    ASSERT_TRUE((*client)->Start(0xFFFFFFFFu, false));
    ASSERT_TRUE(PumpUntil([&] {
      return serverEvents->connects().size() == 1 && clientEvents->connects().size() == 1;
    }));
    EXPECT_EQ(serverEvents->connects()[0], 0);
    EXPECT_EQ(clientEvents->connects()[0], 0);
  }

  pipe_test::RuntimeDir runtime_;
  std::vector<BaseNamedPipePtr> endpoints_;
};

TEST_F(NamedPipeTest, StartRules) {
  Recorder events;
  BaseNamedPipePtr unnamed = BaseNamedPipeImpl::Create(u"", false, true);
  EXPECT_FALSE(unnamed->Start(100, false));

  BaseNamedPipePtr client = Make(false, &events);
  EXPECT_EQ(client->GetName(), pipe_test::Wide(kName));
  EXPECT_EQ(StateOf(client), base::Idle);
  EXPECT_TRUE(client->Start(0xFFFFFFFFu, false));
  EXPECT_EQ(StateOf(client), base::Connecting);
  EXPECT_FALSE(client->Start(0xFFFFFFFFu, false));
  client->Stop();
  client->Stop();

  BaseNamedPipePtr stopped = Make(false, &events);
  stopped->Stop();
  EXPECT_FALSE(stopped->Start(100, false));

  int marker = 0;
  client->SetUserData(&marker);
  EXPECT_EQ(client->GetUserData(), &marker);
}

TEST_F(NamedPipeTest, StartWaitingReturnsTheFirstAttempt) {
  Recorder events;
  BaseNamedPipePtr lonely = Make(false, &events);
  // The wait ends with the time-out, before the attempt has given up.
  EXPECT_FALSE(lonely->Start(250, true));
  ASSERT_TRUE(PumpUntil([&] { return !events.connects().empty(); }));
  EXPECT_EQ(StateOf(lonely), base::ConnectFailed);

  BaseNamedPipePtr server = Make(true, nullptr);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  BaseNamedPipePtr client = Make(false, nullptr);
  EXPECT_TRUE(client->Start(10000, true));
}

// Without a server the client tries again 100 ms after each attempt, on the tick counter, and
// never stops. The counter stands still here and moves only by Advance.
TEST_F(NamedPipeTest, ClientTriesAgainEvery100Milliseconds) {
  BaseNamedPipePtr client = Make(false, nullptr);
  platform::clock_seam::Advance(0);
  const FrozenClock frozen;
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  auto attemptsBecome = [&client](uint32_t n, int waitMs) {
    return PumpUntil([&client, n] { return AttemptsOf(client) >= n; }, waitMs);
  };
  ASSERT_TRUE(attemptsBecome(1, 20000));
  platform::clock_seam::Advance(99);
  EXPECT_FALSE(attemptsBecome(2, 500)) << "tried again before 100 ms";
  platform::clock_seam::Advance(1);
  ASSERT_TRUE(attemptsBecome(2, 20000));
  // And again after each further 100 ms, however long the server stays away.
  platform::clock_seam::Advance(100);
  ASSERT_TRUE(attemptsBecome(3, 20000));
  platform::clock_seam::Advance(600000);
  EXPECT_TRUE(attemptsBecome(4, 20000));
  EXPECT_EQ(StateOf(client), base::Connecting);
}

// ---------------------------------------------------------------------------------------------
// The endpoint under test against a far end in this process and in a child process.

class PipePeerTest : public NamedPipeTest, public ::testing::WithParamInterface<Where> {
 protected:
  std::unique_ptr<PeerEndpoint> Peer(bool isServer) {
    std::unique_ptr<PeerEndpoint> peer = pipe_test::MakePeerEndpoint(GetParam(), kName, isServer);
    EXPECT_TRUE(peer->valid());
    return peer;
  }
  // A peer server, and a client endpoint of this process connected to it.
  std::unique_ptr<PeerEndpoint> ConnectClient(Recorder* events, BaseNamedPipePtr* client) {
    std::unique_ptr<PeerEndpoint> server = Peer(true);
    EXPECT_TRUE(server->Start(0xFFFFFFFFu));
    *client = Make(false, events);
    EXPECT_TRUE((*client)->Start(0xFFFFFFFFu, false));
    EXPECT_TRUE(PumpUntil([&] { return (*client)->IsConnected(); }));
    return server;
  }
};

TEST_P(PipePeerTest, ClientRetriesUntilTheServerAppears) {
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  // Several attempts find no server and report nothing.
  ASSERT_TRUE(PumpUntil([&] { return AttemptsOf(client) >= 3; }));
  EXPECT_TRUE(events.connects().empty());
  EXPECT_EQ(StateOf(client), base::Connecting);

  std::unique_ptr<PeerEndpoint> server = Peer(true);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu));
  ASSERT_TRUE(PumpUntil([&] { return events.connects().size() == 1; }));
  EXPECT_EQ(events.connects()[0], 0);
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(PumpUntil([&] { return server->events().connects().size() == 1; }));
  EXPECT_EQ(server->events().connects()[0], 0);
}

// A client that gave up or was stopped makes no further attempt, not even when a server appears.
TEST_P(PipePeerTest, ClientEndsAfterItsTimeOutOrStop) {
  static const struct {
    const char* what;
    uint32_t timeoutMs;
    bool stop;
    std::vector<int32_t> connects;
  } cases[] = {
      {"finite time-out: 1460 once", 300, false, {1460}},
      {"stop during the retries: nothing", 0xFFFFFFFFu, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipe_test::RuntimeDir dir;
    Recorder events;
    BaseNamedPipePtr client = Make(false, &events);
    ASSERT_TRUE(client->Start(c.timeoutMs, false));
    if (c.stop) {
      ASSERT_TRUE(PumpUntil([&] { return AttemptsOf(client) >= 2; }));
      client->Stop();
    } else {
      ASSERT_TRUE(PumpUntil([&] { return !events.connects().empty(); }));
      EXPECT_EQ(StateOf(client), base::ConnectFailed);
    }
    const uint32_t attempts = AttemptsOf(client);
    std::unique_ptr<PeerEndpoint> server = Peer(true);
    ASSERT_TRUE(server->Start(0xFFFFFFFFu));
    PumpFor(350);
    EXPECT_EQ(AttemptsOf(client), attempts);
    EXPECT_EQ(events.connects(), c.connects);
    EXPECT_TRUE(server->events().connects().empty());
    client->Stop();
  }
}

TEST_P(PipePeerTest, ServerStoppedWhileWaitingReports1460) {
  std::unique_ptr<PeerEndpoint> server = Peer(true);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu));
  PumpFor(100);
  server->Stop();
  ASSERT_TRUE(PumpUntil([&] { return !server->events().connects().empty(); }));
  PumpFor(100);
  EXPECT_EQ(server->events().connects(), std::vector<int32_t>{1460});
}

TEST_P(PipePeerTest, LargestMessagesBothWaysAndOneByteMoreRefused) {
  Recorder events;
  BaseNamedPipePtr client;
  std::unique_ptr<PeerEndpoint> server = ConnectClient(&events, &client);
  ASSERT_TRUE(client->IsConnected());

  std::string up(base::kMaxPipeMessage, '\0');
  for (size_t i = 0; i < up.size(); ++i) up[i] = static_cast<char>(i * 7);
  const std::string down(base::kMaxPipeMessage, 'd');
  const std::string tooLong(base::kMaxPipeMessage + 1, 'x');
  EXPECT_TRUE(client->Send(up, false));
  EXPECT_TRUE(server->Send(down, false));
  EXPECT_FALSE(client->Send(tooLong, false));
  EXPECT_FALSE(server->Send(tooLong, false));
  EXPECT_FALSE(client->Send(std::string(), false));
  EXPECT_FALSE(client->SendBytes(nullptr, 4, false));
  EXPECT_FALSE(client->SendBytes(up.data(), 0, false));
  EXPECT_FALSE(client->SendBytes(up.data(), base::kMaxPipeMessage + 1, false));
  // Messages may hold zero bytes.
  const std::string zeros("\0a\0", 3);
  EXPECT_TRUE(client->SendBytes(zeros.data(), 3, false));
  ASSERT_TRUE(PumpUntil([&] { return server->events().messageCount() == 2; }));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  PumpFor(100);  // nothing refused went out
  EXPECT_EQ(server->events().messages(), (std::vector<std::string>{up, zeros}));
  EXPECT_EQ(events.messages(), std::vector<std::string>{down});
}

// Both sides queue before a link exists; each side's messages go out in order once it is up,
// with the one sent to the front ahead of the others.
TEST_P(PipePeerTest, QueuedBeforeConnectingGoOutInOrderWithFrontOvertaking) {
  std::unique_ptr<PeerEndpoint> server = Peer(true);
  ASSERT_TRUE(server->Send("b", false));
  ASSERT_TRUE(server->Send("c", false));
  ASSERT_TRUE(server->Send("a", true));
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Send("1", false));
  ASSERT_TRUE(client->Send("2", false));
  ASSERT_TRUE(client->Send("3", false));
  ASSERT_TRUE(client->Send("0", true));
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  PumpFor(150);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu));
  ASSERT_TRUE(PumpUntil([&] { return server->events().messageCount() == 4; }));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 3; }));
  EXPECT_EQ(server->events().messages(), (std::vector<std::string>{"0", "1", "2", "3"}));
  EXPECT_EQ(events.messages(), (std::vector<std::string>{"a", "b", "c"}));
}

// A peer that does not read holds up at most 10,000 messages or 8 MiB: beyond either, Send
// refuses as it does an oversized message. What was queued still goes out in order, and once it
// has left the queue takes messages again.
TEST_P(PipePeerTest, OutgoingQueueHoldsAtMost10000MessagesAnd8MiB) {
  ASSERT_EQ(base::kMaxQueuedPipeMessages, 10000u);
  ASSERT_EQ(base::kMaxQueuedPipeBytes, 8u * 1024 * 1024);
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  std::vector<std::string> sent;
  for (uint32_t i = 0; i < 10000; ++i) {
    sent.push_back(pipe_test::Le32(i));
    ASSERT_TRUE(client->Send(sent.back(), false)) << i;
  }
  EXPECT_FALSE(client->Send("x", false));
  EXPECT_FALSE(client->Send("x", true));
  EXPECT_FALSE(client->SendBytes("x", 1, false));

  std::unique_ptr<PeerEndpoint> server = Peer(true);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu));
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  ASSERT_TRUE(PumpUntil([&] { return server->events().messageCount() == 10000; }, 60000));
  EXPECT_EQ(server->events().messages(), sent);
  ASSERT_TRUE(client->Send("after", false));
  ASSERT_TRUE(PumpUntil([&] { return server->events().messageCount() == 10001; }));

  // 64 of the largest messages fill the bytes; then not even one byte more is taken.
  BaseNamedPipePtr idle = Make(false, nullptr);
  const std::string largest(base::kMaxPipeMessage, 'm');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(idle->Send(largest, false)) << i;
  EXPECT_FALSE(idle->Send("x", false));
  EXPECT_FALSE(idle->Send("x", true));
}

// The raw peer plays the server and writes exactly the bytes of each case, each in one write.
// The client reads in byte mode on Windows too, so a write may hold any number of frames.
TEST_P(PipePeerTest, ReceivedFramingFromARawPeer) {
  static const struct {
    const char* what;
    std::string bytes;
    std::vector<std::string> messages;
    std::vector<int32_t> disconnects;
  } cases[] = {
      {"prefix 0 carries nothing, link stays", Le32(0) + Framed("after"), {"after"}, {}},
      {"largest prefix", Framed(std::string(131072, 'm')), {std::string(131072, 'm')}, {}},
      {"prefix above the largest", Le32(131073) + std::string(16, 'z'), {}, {1364}},
      {"two messages in one write", Framed("ab") + Framed("cde"), {"ab", "cde"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipe_test::RuntimeDir dir;
    std::unique_ptr<PeerRawServer> raw = pipe_test::MakePeerRawServer(GetParam(), dir, kName);
    ASSERT_TRUE(raw->valid());
    Recorder events;
    BaseNamedPipePtr client = Make(false, &events);
    ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
    ASSERT_TRUE(raw->Accept());
    ASSERT_TRUE(raw->Write(c.bytes));
    ASSERT_TRUE(PumpUntil([&] {
      return events.messageCount() == c.messages.size() &&
             events.disconnects().size() == c.disconnects.size();
    }));
    PumpFor(100);
    EXPECT_EQ(events.messages(), c.messages);
    EXPECT_EQ(events.disconnects(), c.disconnects);
    EXPECT_EQ(client->IsConnected(), c.disconnects.empty());
    if (c.disconnects.empty()) {
      // Still up: what the client sends arrives as a server reads it, its prefix on its own
      // (on Windows a message of its own) and then its payload.
      ASSERT_TRUE(client->Send("hey", false));
      EXPECT_EQ(raw->ReadFrame(), Framed("hey"));
    } else {
      EXPECT_TRUE(raw->SeesClose());
    }
    client->Stop();
  }
}

// The server goes away: one disconnection, 109, and the client does not come back.
TEST_P(PipePeerTest, ServerGoneGivesOneDisconnectAndNoReconnection) {
  Recorder events;
  BaseNamedPipePtr client;
  std::unique_ptr<PeerEndpoint> server = ConnectClient(&events, &client);
  ASSERT_TRUE(client->IsConnected());
  server->Vanish();
  ASSERT_TRUE(PumpUntil([&] { return events.disconnects().size() == 1; }));
  EXPECT_EQ(events.disconnects()[0], 109);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(StateOf(client), base::Disconnected);

  std::unique_ptr<PeerEndpoint> next = Peer(true);
  ASSERT_TRUE(next->Start(0xFFFFFFFFu));
  PumpFor(400);
  EXPECT_TRUE(next->events().connects().empty());
  EXPECT_EQ(events.connects(), std::vector<int32_t>{0});
  EXPECT_EQ(events.disconnects().size(), 1u);
}

// A server endpoint outlives its clients: one disconnection each, then it waits for the next.
TEST_P(PipePeerTest, ServerServesTheNextClientAfterOneGoes) {
  Recorder events;
  BaseNamedPipePtr server = Make(true, &events);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  {
    std::unique_ptr<PeerEndpoint> first = Peer(false);
    ASSERT_TRUE(first->Start(0xFFFFFFFFu));
    ASSERT_TRUE(first->Send("one", false));
    ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
    first->Vanish();
    ASSERT_TRUE(PumpUntil([&] { return events.disconnects().size() == 1; }));
  }
  EXPECT_EQ(events.disconnects()[0], 109);
  std::unique_ptr<PeerEndpoint> second = Peer(false);
  ASSERT_TRUE(second->Start(0xFFFFFFFFu));
  ASSERT_TRUE(second->Send("two", false));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 2; }));
  EXPECT_EQ(events.connects(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(events.messages(), (std::vector<std::string>{"one", "two"}));
  const std::string big(base::kMaxPipeMessage, 'q');
  ASSERT_TRUE(server->Send(big, false));
  ASSERT_TRUE(PumpUntil([&] { return second->events().messageCount() == 1; }));
  EXPECT_EQ(second->events().messages()[0], big);
}

TEST_P(PipePeerTest, ReleasedEndpointsQueuedEventFiresNothing) {
  std::unique_ptr<PeerEndpoint> server = Peer(true);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu));
  int clientCalls = 0;
  {
    BaseNamedPipePtr client = BaseNamedPipeImpl::Create(pipe_test::Wide(kName), false, true);
    client->SubscribeConnectResult([&](const BaseNamedPipePtr&, int32_t) { ++clientCalls; });
    client->SubscribeMessage([&](const BaseNamedPipePtr&, const std::string&) { ++clientCalls; });
    ASSERT_TRUE(server->Send("waits in the queue", false));
    ASSERT_TRUE(client->Start(10000, true));  // connect result now waits in the queue
    // Let the message arrive too, without draining the queue.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    client->Stop();
  }
  base::TaskQueue().RunPending();
  EXPECT_EQ(clientCalls, 0);
  // The server saw the client come and go; its own events still arrive.
  ASSERT_TRUE(PumpUntil([&] { return !server->events().disconnects().empty(); }));
  EXPECT_EQ(server->events().connects(), std::vector<int32_t>{0});
  EXPECT_EQ(clientCalls, 0);
}

// Every wait includes the stop event: Stop returns while the writer is stuck on a link the peer
// does not read, and the reader waits for bytes that never come.
TEST_P(PipePeerTest, StopNeverWaitsForThePeer) {
  std::unique_ptr<PeerRawServer> raw = pipe_test::MakePeerRawServer(GetParam(), runtime_, kName);
  ASSERT_TRUE(raw->valid());
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  ASSERT_TRUE(raw->Accept());
  ASSERT_TRUE(PumpUntil([&] { return client->IsConnected(); }));
  // Far more than a socket or the pipe buffers: the writer ends up waiting for room that never
  // comes.
  const std::string big(base::kMaxPipeMessage, 'f');
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(client->Send(big, false));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    client->Stop();
    stopped = true;
  });
  const bool returned = pipe_test::WaitFor([&] { return stopped.load(); }, 5000);
  if (!returned) raw->Close();  // let a stuck Stop finish so that the test can end
  stopper.join();
  EXPECT_TRUE(returned);
  PumpFor(50);
  EXPECT_TRUE(events.disconnects().empty());  // a link ended by Stop is not reported
}

INSTANTIATE_TEST_SUITE_P(Peers, PipePeerTest,
                         ::testing::Values(Where::kThisProcess, Where::kChildProcess),
                         [](const ::testing::TestParamInfo<Where>& param) {
                           return std::string(pipe_test::WhereName(param.param));
                         });

// ---------------------------------------------------------------------------------------------
// Wire details, file rules and peers of other users.

// A server endpoint, as the companion client runs it, against a raw client that writes each case
// in the writes listed. On Windows each write is a message of the server's pipe, and the server
// reads a prefix as one read of exactly 4 bytes: a frame in one write ends the link with 234
// (ERROR_MORE_DATA), a prefix split in two with 13. A stream keeps no boundaries.
TEST_F(NamedPipeTest, ServerEndpointReadsFramesAsTheCompanionDoes) {
#if defined(_WIN32)
  constexpr bool kMessagePipe = true;
#else
  constexpr bool kMessagePipe = false;
#endif
  static const struct {
    const char* what;
    std::vector<std::string> writes;
    int32_t messagePipeCode;  // the link's end on a message pipe; 0: the frame arrives
  } cases[] = {
      {"prefix, then payload", {Le32(5), "hello"}, 0},
      {"payload in two writes", {Le32(5), "hel", "lo"}, 0},
      {"frame in one write", {Framed("hello")}, 234},
      {"prefix in two writes", {std::string("\x05\0", 2), std::string("\0\0", 2), "hello"}, 13},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder events;
    BaseNamedPipePtr server = Make(true, &events);
    ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
    RawSocket link;
    ASSERT_TRUE(PumpUntil([&] {
      link = RawSocket::Connect(runtime_.SocketPath(kName));
      return link.valid();
    }));
    for (const std::string& w : c.writes) ASSERT_TRUE(link.WriteAll(w));
    const bool ends = kMessagePipe && c.messagePipeCode != 0;
    const std::vector<int32_t> disconnects =
        ends ? std::vector<int32_t>{c.messagePipeCode} : std::vector<int32_t>();
    const std::vector<std::string> messages =
        ends ? std::vector<std::string>() : std::vector<std::string>{"hello"};
    ASSERT_TRUE(PumpUntil([&] {
      return events.messageCount() == messages.size() &&
             events.disconnects().size() == disconnects.size();
    }));
    PumpFor(100);
    EXPECT_EQ(events.messages(), messages);
    EXPECT_EQ(events.disconnects(), disconnects);
    if (disconnects.empty()) {
      // The server's frames reach the client as its prefix, then its payload.
      ASSERT_TRUE(server->Send("back", false));
      EXPECT_EQ(link.ReadFrame(), Framed("back"));
    } else {
      EXPECT_TRUE(link.SeesClose());
    }
    server->Stop();
    endpoints_.clear();
  }
}

// A peer that writes faster than the handlers' thread drains the task queue: the reader stops at
// 1,024 undelivered messages or 2 MiB, whichever comes first, and goes on as they are delivered.
TEST_F(NamedPipeTest, ReaderWaitsAtItsBoundForTheHandlersToCatchUp) {
  static const struct {
    const char* what;
    size_t size, count, bound;
  } cases[] = {
      {"small messages: 1024 of them", 4, 1100, 1024},
      {"largest messages: 2 MiB of them", 131072, 20, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    pipe_test::RuntimeDir dir;
    std::unique_ptr<PeerRawServer> raw =
        pipe_test::MakePeerRawServer(pipe_test::Where::kThisProcess, dir, kName);
    ASSERT_TRUE(raw->valid());
    Recorder events;
    BaseNamedPipePtr client = Make(false, &events);
    ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
    ASSERT_TRUE(raw->Accept());
    ASSERT_TRUE(PumpUntil([&] { return events.connects().size() == 1; }));

    std::vector<std::string> sent;
    std::string bytes;
    for (size_t i = 0; i < c.count; ++i) {
      std::string message = Le32(static_cast<uint32_t>(i));
      message.resize(c.size, 'p');
      bytes += Framed(message);
      sent.push_back(message);
    }
    std::thread writer([&] { EXPECT_TRUE(raw->Write(bytes)); });
    ASSERT_TRUE(pipe_test::WaitFor([&] { return PendingTasks() == c.bound; }));
    EXPECT_FALSE(
        pipe_test::WaitFor([&] { return PendingTasks() > c.bound; }, 200));
    base::TaskQueue().RunPending();
    EXPECT_EQ(events.messageCount(), c.bound);
    ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == c.count; }));
    writer.join();
    EXPECT_EQ(events.messages(), sent);
    client->Stop();
  }
}

// The payload is read to completion however the peer split its writes; so is the prefix on
// POSIX, where a stream keeps no boundaries. On Windows the prefix is one write of its own, as
// the companion writes it (a prefix cut short ends the link: ServerEndpointReadsFramesAs...).
TEST_F(NamedPipeTest, PayloadIsReadToCompletionWhateverTheWriteSizes) {
#if defined(_WIN32)
  constexpr bool kWholePrefix = true;
#else
  constexpr bool kWholePrefix = false;
#endif
  RawServer raw(runtime_.SocketPath(kName));
  ASSERT_TRUE(raw.valid());
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(link.valid());
  const std::string payload = "split payload";
  std::vector<std::string> writes;
  if (kWholePrefix) writes.push_back(Le32(static_cast<uint32_t>(payload.size())));
  const std::string rest = kWholePrefix ? payload : Framed(payload);
  for (char byte : rest) writes.push_back(std::string(1, byte));
  for (const std::string& w : writes) {
    ASSERT_TRUE(link.WriteAll(w));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  EXPECT_EQ(events.messages()[0], payload);
  EXPECT_TRUE(events.disconnects().empty());
  // What the client writes is the prefix then the payload, as two reads take them.
  ASSERT_TRUE(client->Send("hey", false));
  EXPECT_EQ(link.ReadFrame(), Framed("hey"));
}

// Without prefixes a read is a message, both ways.
TEST_F(NamedPipeTest, WithoutPrefixesAReadIsAMessage) {
  RawServer raw(runtime_.SocketPath(kName));
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events, false);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(link.valid());
  ASSERT_TRUE(link.WriteAll("plain"));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  EXPECT_EQ(events.messages()[0], "plain");
  ASSERT_TRUE(client->Send("back", false));
  EXPECT_EQ(link.ReadSome(4), "back");
}

TEST_F(NamedPipeTest, HandlerKeepsTheEndpointAliveAndSeesItself) {
  Recorder serverEvents;
  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  BaseNamedPipePtr client = BaseNamedPipeImpl::Create(pipe_test::Wide(kName), false, true);
  base::BaseNamedPipe* seen = nullptr;
  BaseNamedPipePtr owner = client;
  client->SubscribeConnectResult([&](const BaseNamedPipePtr& self, int32_t) {
    seen = self.get();
    owner.reset();  // the owner lets go while its handler runs
    EXPECT_EQ(self->GetName(), pipe_test::Wide(kName));
  });
  base::BaseNamedPipe* raw = client.get();
  ASSERT_TRUE(client->Start(10000, true));
  client.reset();
  ASSERT_TRUE(PumpUntil([&] { return seen != nullptr; }));
  EXPECT_EQ(seen, raw);
}

#if !defined(_WIN32)
TEST_F(NamedPipeTest, ServerFileRules) {
  const std::string path = runtime_.SocketPath(kName);
  {
    // A socket left behind by a server that died is replaced.
    RawServer stale(path);
    ASSERT_TRUE(stale.valid());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address = pipe_test::AddressOf(path);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ::close(fd);  // file stays, nobody answers
  BaseNamedPipePtr server = Make(true, nullptr);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  struct stat info;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // A live server keeps its name.
  BaseNamedPipePtr second = Make(true, nullptr);
  EXPECT_FALSE(second->Start(0xFFFFFFFFu, false));
  EXPECT_EQ(StateOf(second), base::Idle);
  server->Stop();
  EXPECT_NE(::stat(path.c_str(), &info), 0);  // removed on stop
  // A file that is not a socket is never replaced.
  FILE* file = ::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  ::fclose(file);
  BaseNamedPipePtr third = Make(true, nullptr);
  EXPECT_FALSE(third->Start(0xFFFFFFFFu, false));
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
}

// Without XDG_RUNTIME_DIR the socket goes into a folder of the user's own under /tmp.
TEST_F(NamedPipeTest, FallbackFolderIsPrivate) {
  ::unsetenv("XDG_RUNTIME_DIR");
  const std::string name = std::string(kName) + std::to_string(::getpid());
  const std::string folder = "/tmp/loam-" + std::to_string(::geteuid());
  BaseNamedPipePtr server = BaseNamedPipeImpl::Create(pipe_test::Wide(name), true, true);
  endpoints_.push_back(server);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  struct stat info;
  ASSERT_EQ(::lstat(folder.c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(info.st_uid, ::geteuid());
  const std::string path = folder + "/loam_base_pipe" + name;
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  Recorder events;
  BaseNamedPipePtr client = BaseNamedPipeImpl::Create(pipe_test::Wide(name), false, true);
  events.Attach(client);
  endpoints_.push_back(client);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  ASSERT_TRUE(PumpUntil([&] { return events.connects().size() == 1; }));
  server->Stop();
  client->Stop();

  // A folder that others can enter is refused.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  BaseNamedPipePtr refused = BaseNamedPipeImpl::Create(pipe_test::Wide(name), true, true);
  const bool started = refused->Start(0xFFFFFFFFu, false);
  ::chmod(folder.c_str(), 0700);
  refused->Stop();
  EXPECT_FALSE(started);
}

// Needs a second user: the test process must be able to switch (root).
TEST_F(NamedPipeTest, PeerOfAnotherUserIsRefusedInBothRoles) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  const uid_t nobody = 65534;
  // Let the other user reach the socket, so that only the peer check can turn it away.
  ASSERT_EQ(::chmod(runtime_.path().c_str(), 0777), 0);
  const std::string path = runtime_.SocketPath(kName);

  // Server role: the stranger connects and is dropped; the server never reports a client.
  Recorder serverEvents;
  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(600, false));
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  // The child runs plain system calls only: the parent has threads, so the child must not
  // allocate.
  const std::string intrusion = Framed("intruder");
  const sockaddr_un address = pipe_test::AddressOf(path);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setuid(nobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::_exit(11);
    }
    if (::send(fd, intrusion.data(), intrusion.size(), MSG_NOSIGNAL) < 0) ::_exit(0);
    pollfd p{fd, POLLIN, 0};
    char byte;
    ::_exit(::poll(&p, 1, 5000) == 1 && ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 12);
  }
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the stranger was not dropped";
  ASSERT_TRUE(PumpUntil([&] { return !serverEvents.connects().empty(); }));
  EXPECT_EQ(serverEvents.connects(), std::vector<int32_t>{1460});
  EXPECT_EQ(serverEvents.messageCount(), 0u);
  server->Stop();

  // Client role: a server run by the stranger is not taken for ours.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const std::string greeting = Framed("from stranger");
  const pid_t host = ::fork();
  if (host == 0) {
    ::close(ready[0]);
    if (::setuid(nobody) != 0) ::_exit(10);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd, 4) != 0) {
      ::_exit(11);
    }
    if (::write(ready[1], "r", 1) != 1) ::_exit(12);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 3000) == 1) {
      const int link = ::accept(fd, nullptr, nullptr);
      if (link >= 0 && ::send(link, greeting.data(), greeting.size(), MSG_NOSIGNAL) < 0) {
        ::_exit(13);
      }
    }
    ::sleep(2);
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  Recorder clientEvents;
  BaseNamedPipePtr client = Make(false, &clientEvents);
  ASSERT_TRUE(client->Start(800, false));
  ASSERT_TRUE(PumpUntil([&] { return !clientEvents.connects().empty(); }));
  EXPECT_EQ(clientEvents.connects(), std::vector<int32_t>{1460});
  EXPECT_EQ(clientEvents.messageCount(), 0u);
  ::kill(host, SIGKILL);
  ::waitpid(host, &status, 0);
}
#endif

}  // namespace
