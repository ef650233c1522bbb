#include "base/base_named_pipe_impl.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <boost/make_shared.hpp>

#include <memory>

#include "base/pipe_test_support.h"

namespace {

using base::BaseNamedPipeImpl;
using base::BaseNamedPipePtr;
using pipe_test::ChildPeer;
using pipe_test::Framed;
using pipe_test::Le32;
using pipe_test::PumpFor;
using pipe_test::PumpUntil;
using pipe_test::RawServer;
using pipe_test::RawSocket;
using pipe_test::Recorder;

const char kName[] = "QelPipeTest";

int32_t StateOf(const BaseNamedPipePtr& endpoint) {
  return static_cast<BaseNamedPipeImpl*>(endpoint.get())->GetState();
}

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { base::TaskQueue().RunPending(); }
  void TearDown() override {
    for (const BaseNamedPipePtr& endpoint : endpoints_) endpoint->Stop();
    endpoints_.clear();
    base::TaskQueue().RunPending();
  }

  BaseNamedPipePtr Make(bool isServer, Recorder* recorder, bool prefixed = true) {
    BaseNamedPipePtr endpoint = BaseNamedPipeImpl::Create(pipe_test::Wide(kName), isServer, prefixed);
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

TEST_F(NamedPipeTest, ClientRetriesUntilServerAppears) {
  Recorder clientEvents, serverEvents;
  BaseNamedPipePtr client = Make(false, &clientEvents);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  PumpFor(350);  // several attempts find no server and report nothing
  EXPECT_TRUE(clientEvents.connects().empty());
  EXPECT_EQ(StateOf(client), base::Connecting);

  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  ASSERT_TRUE(PumpUntil([&] { return clientEvents.connects().size() == 1; }));
  EXPECT_EQ(clientEvents.connects()[0], 0);
  EXPECT_TRUE(client->IsConnected());
  ASSERT_TRUE(PumpUntil([&] { return serverEvents.connects().size() == 1; }));
  EXPECT_TRUE(server->IsConnected());
}

TEST_F(NamedPipeTest, ClientRetriesUntilServerInAnotherProcessAppears) {
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  PumpFor(250);
  EXPECT_TRUE(events.connects().empty());
  ChildPeer peer({"server", kName});
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return events.connects().size() == 1; }));
  EXPECT_EQ(events.connects()[0], 0);
  // Both largest messages, there and back through the other process.
  const std::string big(base::kMaxPipeMessage, 'x');
  std::string patterned(base::kMaxPipeMessage, '\0');
  for (size_t i = 0; i < patterned.size(); ++i) patterned[i] = static_cast<char>(i * 7);
  ASSERT_TRUE(client->Send(big, false));
  ASSERT_TRUE(client->Send(patterned, false));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 2; }));
  EXPECT_EQ(events.messages()[0], big);
  EXPECT_EQ(events.messages()[1], patterned);

  // The peer goes away: one disconnection, 109, and the client does not come back.
  peer.Kill();
  ASSERT_TRUE(PumpUntil([&] { return events.disconnects().size() == 1; }));
  EXPECT_EQ(events.disconnects()[0], 109);
  EXPECT_FALSE(client->IsConnected());
  EXPECT_EQ(StateOf(client), base::Disconnected);
  Recorder serverEvents;
  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  PumpFor(400);
  EXPECT_TRUE(serverEvents.connects().empty());
  EXPECT_EQ(events.connects().size(), 1u);
  EXPECT_EQ(events.disconnects().size(), 1u);
}

TEST_F(NamedPipeTest, FiniteTimeoutReports1460Once) {
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(300, false));
  ASSERT_TRUE(PumpUntil([&] { return !events.connects().empty(); }));
  PumpFor(300);
  EXPECT_EQ(events.connects(), std::vector<int32_t>{1460});
  EXPECT_EQ(StateOf(client), base::ConnectFailed);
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

TEST_F(NamedPipeTest, StopDuringRetriesReportsNothing) {
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  PumpFor(250);
  client->Stop();
  PumpFor(200);
  EXPECT_TRUE(events.connects().empty());
}

TEST_F(NamedPipeTest, ServerStopWhileWaitingReports1460) {
  Recorder events;
  BaseNamedPipePtr server = Make(true, &events);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  PumpFor(100);
  server->Stop();
  ASSERT_TRUE(PumpUntil([&] { return !events.connects().empty(); }));
  PumpFor(100);
  EXPECT_EQ(events.connects(), std::vector<int32_t>{1460});
}

TEST_F(NamedPipeTest, LargestMessagesBothWaysAndOneByteMoreRefused) {
  Recorder serverEvents, clientEvents;
  BaseNamedPipePtr server, client;
  Connect(&server, &serverEvents, &client, &clientEvents);
  const std::string up(base::kMaxPipeMessage, 'u');
  const std::string down(base::kMaxPipeMessage, 'd');
  EXPECT_TRUE(client->Send(up, false));
  EXPECT_TRUE(server->Send(down, false));
  EXPECT_FALSE(client->Send(std::string(base::kMaxPipeMessage + 1, 'x'), false));
  EXPECT_FALSE(client->Send(std::string(), false));
  EXPECT_FALSE(client->SendBytes(nullptr, 4, false));
  EXPECT_FALSE(client->SendBytes(up.data(), 0, false));
  EXPECT_FALSE(client->SendBytes(up.data(), base::kMaxPipeMessage + 1, false));
  ASSERT_TRUE(PumpUntil([&] { return serverEvents.messageCount() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return clientEvents.messageCount() == 1; }));
  EXPECT_EQ(serverEvents.messages()[0], up);
  EXPECT_EQ(clientEvents.messages()[0], down);
  // Messages may hold zero bytes.
  const std::string zeros("\0a\0", 3);
  EXPECT_TRUE(client->SendBytes(zeros.data(), 3, false));
  ASSERT_TRUE(PumpUntil([&] { return serverEvents.messageCount() == 2; }));
  EXPECT_EQ(serverEvents.messages()[1], zeros);
  PumpFor(100);
  EXPECT_EQ(serverEvents.messageCount(), 2u);  // nothing refused went out
}

TEST_F(NamedPipeTest, QueuedBeforeConnectingGoOutInOrderWithFrontOvertaking) {
  Recorder serverEvents, clientEvents;
  BaseNamedPipePtr client = Make(false, &clientEvents);
  ASSERT_TRUE(client->Send("1", false));
  ASSERT_TRUE(client->Send("2", false));
  ASSERT_TRUE(client->Send("3", false));
  ASSERT_TRUE(client->Send("0", true));
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  PumpFor(150);
  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  ASSERT_TRUE(PumpUntil([&] { return serverEvents.messageCount() == 4; }));
  EXPECT_EQ(serverEvents.messages(), (std::vector<std::string>{"0", "1", "2", "3"}));
}

// The raw peer plays the server and writes exactly the bytes of each case.
TEST_F(NamedPipeTest, ReceivedFramingFromARawPeer) {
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
    RawServer raw(dir.SocketPath(kName));
    ASSERT_TRUE(raw.valid());
    Recorder events;
    BaseNamedPipePtr client = Make(false, &events);
    ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
    RawSocket link = raw.Accept();
    ASSERT_TRUE(link.valid());
    ASSERT_TRUE(link.WriteAll(c.bytes));
    ASSERT_TRUE(PumpUntil([&] {
      return events.messageCount() == c.messages.size() &&
             events.disconnects().size() == c.disconnects.size();
    }));
    PumpFor(100);
    EXPECT_EQ(events.messages(), c.messages);
    EXPECT_EQ(events.disconnects(), c.disconnects);
    EXPECT_EQ(client->IsConnected(), c.disconnects.empty());
    client->Stop();
  }
}

TEST_F(NamedPipeTest, PrefixAndPayloadAreReadToCompletionWhateverTheWriteSizes) {
  RawServer raw(runtime_.SocketPath(kName));
  ASSERT_TRUE(raw.valid());
  Recorder events;
  BaseNamedPipePtr client = Make(false, &events);
  ASSERT_TRUE(client->Start(0xFFFFFFFFu, false));
  RawSocket link = raw.Accept();
  ASSERT_TRUE(link.valid());
  const std::string framed = Framed("split payload");
  for (char byte : framed) {
    ASSERT_TRUE(link.WriteAll(std::string(1, byte)));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  EXPECT_EQ(events.messages()[0], "split payload");
  // What the client writes is the prefix then the payload.
  ASSERT_TRUE(client->Send("hey", false));
  EXPECT_EQ(link.ReadExact(7), Framed("hey"));
}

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
  EXPECT_EQ(link.ReadExact(4), "back");
}

TEST_F(NamedPipeTest, ServerWaitsForTheNextClientAfterADisconnection) {
  Recorder events;
  BaseNamedPipePtr server = Make(true, &events);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  {
    RawSocket first = RawSocket::Connect(runtime_.SocketPath(kName));
    ASSERT_TRUE(first.valid());
    ASSERT_TRUE(first.WriteAll(Framed("one")));
    ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  }
  ASSERT_TRUE(PumpUntil([&] { return events.disconnects().size() == 1; }));
  EXPECT_EQ(events.disconnects()[0], 109);
  RawSocket second = RawSocket::Connect(runtime_.SocketPath(kName));
  ASSERT_TRUE(second.valid());
  ASSERT_TRUE(second.WriteAll(Framed("two")));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 2; }));
  EXPECT_EQ(events.connects(), (std::vector<int32_t>{0, 0}));
  EXPECT_EQ(events.messages()[1], "two");
  ASSERT_TRUE(server->Send("to second", false));
  EXPECT_EQ(second.ReadExact(13), Framed("to second"));
}

TEST_F(NamedPipeTest, ServerInAnotherProcessEchoesAndClientInAnotherProcessConnects) {
  Recorder events;
  BaseNamedPipePtr server = Make(true, &events);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  ChildPeer peer({"client", kName});
  ASSERT_TRUE(peer.valid());
  ASSERT_TRUE(PumpUntil([&] { return events.connects().size() == 1; }));
  const std::string big(base::kMaxPipeMessage, 'q');
  ASSERT_TRUE(server->Send(big, false));
  ASSERT_TRUE(PumpUntil([&] { return events.messageCount() == 1; }));
  EXPECT_EQ(events.messages()[0], big);
  peer.Kill();
  ASSERT_TRUE(PumpUntil([&] { return events.disconnects().size() == 1; }));
  EXPECT_EQ(events.disconnects()[0], 109);
}

TEST_F(NamedPipeTest, ReleasedEndpointsQueuedEventFiresNothing) {
  Recorder serverEvents;
  BaseNamedPipePtr server = Make(true, &serverEvents);
  ASSERT_TRUE(server->Start(0xFFFFFFFFu, false));
  int clientCalls = 0;
  {
    BaseNamedPipePtr client = BaseNamedPipeImpl::Create(pipe_test::Wide(kName), false, true);
    client->SubscribeConnectResult([&](const BaseNamedPipePtr&, int32_t) { ++clientCalls; });
    ASSERT_TRUE(client->Start(10000, true));  // connect result now waits in the queue
    client->Stop();
  }
  base::TaskQueue().RunPending();
  EXPECT_EQ(clientCalls, 0);
  // The server's reader accepts on its own thread; its event may queue after the first turn.
  ASSERT_TRUE(PumpUntil([&] { return !serverEvents.connects().empty(); }));
  EXPECT_EQ(serverEvents.connects(), std::vector<int32_t>{0});
  EXPECT_EQ(clientCalls, 0);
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

}  // namespace
