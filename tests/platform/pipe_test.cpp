// The pipe of platform/pipe.h through real pipes: a server and a client in this process, with the
// error values both backends give.
#include "platform/pipe.h"

#include <gtest/gtest.h>

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "support/runtime_folder.h"
#include "test_util.h"

namespace {

using platform::Pipe;

// A pipe name of its own per case; on POSIX also a runtime folder of its own for the socket.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    const std::string own = "qel_pipe_test_" + std::to_string(platform::GetCurrentProcessId()) +
                            "_" + std::to_string(serial++);
    name_ = u"\\\\.\\pipe\\" + std::u16string(own.begin(), own.end());
  }

  // A connected pair: the server has accepted the client.
  void Connect(std::unique_ptr<Pipe>* server, std::unique_ptr<Pipe>* client) {
    *server = Pipe::CreateServer(name_);
    ASSERT_TRUE(*server);
    ASSERT_EQ(Pipe::OpenClient(name_, client), 0u);
    ASSERT_EQ((*server)->Accept(nullptr, 10000), 0u);
  }

  std::u16string name_;

 private:
  RuntimeFolder runtime_;  // POSIX: the sockets go here
};

TEST_F(PipeTest, OpeningAndCreatingFailuresCarryWindowsCodes) {
  std::unique_ptr<Pipe> client;
  EXPECT_EQ(Pipe::OpenClient(name_, &client), platform::kErrorFileNotFound) << "no server yet";
  EXPECT_FALSE(client);
  EXPECT_EQ(Pipe::OpenClient(u"not a pipe name", &client), platform::kErrorInvalidName);

  auto server = Pipe::CreateServer(name_);
  ASSERT_TRUE(server);
  platform::SetLastError(0);
  EXPECT_FALSE(Pipe::CreateServer(name_)) << "a second server on the same name";
  EXPECT_EQ(platform::GetLastError(), platform::kErrorPipeBusy);

  server->Close();
  EXPECT_EQ(Pipe::OpenClient(name_, &client), platform::kErrorFileNotFound) << "name given up";
  EXPECT_TRUE(Pipe::CreateServer(name_)) << "the name is free again";
}

#if !defined(_WIN32)
// The socket file is named by the pipe's own name in standard UTF-8; a name that is not a single
// file name in the folder, or that has no exact UTF-8 form, is refused.
TEST_F(PipeTest, PipeNameBecomesTheSocketFileName) {
  const std::u16string prefix = u"\\\\.\\pipe\\";
  const std::filesystem::path folder = std::getenv("XDG_RUNTIME_DIR");
  auto server = Pipe::CreateServer(name_ + u"_\u00e9\U0001F600");
  ASSERT_TRUE(server);
  const std::string own(name_.begin() + prefix.size(), name_.end());
  EXPECT_TRUE(std::filesystem::is_socket(folder / (own + "_\xC3\xA9\xF0\x9F\x98\x80")));

  static const std::u16string refused[] = {
      u"a/b", u"a\\b", std::u16string(u"a\0b", 3), u".", u"..",
      u"a" + std::u16string(1, char16_t(0xD83D)), std::u16string(1, char16_t(0xDE00)) + u"a"};
  for (const std::u16string& name : refused) {
    std::unique_ptr<Pipe> client;
    EXPECT_EQ(Pipe::OpenClient(prefix + name, &client), platform::kErrorInvalidName)
        << std::string(name.begin(), name.end());
    EXPECT_FALSE(Pipe::CreateServer(prefix + name));
  }
}
#endif

TEST_F(PipeTest, AcceptEndsOnItsTimeOutOrTheStopObject) {
  auto server = Pipe::CreateServer(name_);
  ASSERT_TRUE(server);
  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(server->Accept(nullptr, 50), platform::kErrorTimeout);
  EXPECT_GE(platform::GetTickCount() - start, 50u);

  auto stop = platform::Event::Create(true, false);
  ASSERT_TRUE(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->Set();
  });
  EXPECT_EQ(server->Accept(stop.get(), platform::kInfinite), platform::kPipeInterrupted);
  stopper.join();

  // The server still takes a client afterwards.
  std::unique_ptr<Pipe> client;
  ASSERT_EQ(Pipe::OpenClient(name_, &client), 0u);
  EXPECT_EQ(server->Accept(nullptr, 10000), 0u);
}

// A length prefix read as one (kWhole), then its payload read to completion (kExact), after the
// client wrote them in different shapes. On Windows each client write is a message of the
// server's pipe, so only the shape the peer is asked for reads cleanly there; a stream keeps no
// boundaries.
TEST_F(PipeTest, FramesAsTheServerReadsThem) {
  constexpr uint32_t kOk = 0;
#if defined(_WIN32)
  constexpr uint32_t kMoreData = 234, kShort = platform::kErrorInvalidData;
#else
  constexpr uint32_t kMoreData = kOk, kShort = kOk;
#endif
  static const struct {
    const char* shape;
    std::vector<std::string> writes;  // empty: one WriteFrame of prefix and payload
    uint32_t prefixError;
    uint32_t payloadError;
  } cases[] = {
      {"WriteFrame", {}, kOk, kOk},
      {"prefix and payload as one write", {std::string("\x05\0\0\0hello", 9)}, kMoreData, kOk},
      {"prefix split in two",
       {std::string("\x05\0", 2), std::string("\0\0", 2), "hello"},
       kShort,
       kOk},
      {"payload split in two", {std::string("\x05\0\0\0", 4), "hel", "lo"}, kOk, kOk},
      {"payload and more in one write",
       {std::string("\x05\0\0\0", 4), "hello+more"},
       kOk,
       kMoreData},
  };
  int index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    name_ += static_cast<char16_t>(u'a' + index++);
    std::unique_ptr<Pipe> server, client;
    ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
    if (c.writes.empty()) {
      const platform::PipeIoResult put = client->WriteFrame("\x05\0\0\0", 4, "hello", 5, nullptr);
      EXPECT_EQ(put.error, 0u);
      EXPECT_EQ(put.bytes, 9u);
    }
    for (const std::string& w : c.writes) {
      ASSERT_EQ(client->Write(w.data(), static_cast<uint32_t>(w.size()), nullptr).error, 0u);
    }
    char prefix[4] = {};
    const platform::PipeIoResult head =
        server->Read(prefix, 4, platform::PipeRead::kWhole, nullptr);
    EXPECT_EQ(head.error, c.prefixError);
    if (head.error != 0) continue;
    EXPECT_EQ(std::string(prefix, 4), std::string("\x05\0\0\0", 4));
    char payload[5] = {};
    const platform::PipeIoResult body =
        server->Read(payload, 5, platform::PipeRead::kExact, nullptr);
    EXPECT_EQ(body.error, c.payloadError);
    EXPECT_EQ(std::string(payload, body.bytes), "hello");
  }
}

// The client reads in byte mode on both backends: its reads never see the server's message
// boundaries.
TEST_F(PipeTest, ClientReadsBytesAndAClosedPeerGivesBrokenPipe) {
  std::unique_ptr<Pipe> server, client;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
  EXPECT_EQ(server->Write("\x05\0\0\0hello", 9, nullptr).error, 0u);
  char prefix[4] = {};
  EXPECT_EQ(client->Read(prefix, 4, platform::PipeRead::kWhole, nullptr).error, 0u);
  EXPECT_EQ(prefix[0], 5);
  char payload[5] = {};
  EXPECT_EQ(client->Read(payload, 5, platform::PipeRead::kExact, nullptr).error, 0u);
  EXPECT_EQ(std::string(payload, 5), "hello");

  EXPECT_EQ(server->Write("ab", 2, nullptr).error, 0u);
  EXPECT_EQ(server->Write("cd", 2, nullptr).error, 0u);
  char answer[4] = {};
  EXPECT_EQ(client->Read(answer, 4, platform::PipeRead::kExact, nullptr).bytes, 4u);
  EXPECT_EQ(std::string(answer, 4), "abcd");

  client->Close();
  char byte;
  EXPECT_EQ(server->Read(&byte, 1, platform::PipeRead::kSome, nullptr).error,
            platform::kErrorBrokenPipe);
}

TEST_F(PipeTest, StopObjectEndsAReadWithoutThePeer) {
  std::unique_ptr<Pipe> server, client;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
  auto stop = platform::Event::Create(true, false);
  ASSERT_TRUE(stop);
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    stop->Set();
  });
  char byte;
  const platform::PipeIoResult got = client->Read(&byte, 1, platform::PipeRead::kSome, stop.get());
  stopper.join();
  EXPECT_EQ(got.error, platform::kPipeInterrupted);
  EXPECT_EQ(got.bytes, 0u);

  // Nothing was lost: the link still works.
  EXPECT_EQ(server->Write("z", 1, nullptr).error, 0u);
  EXPECT_EQ(client->Read(&byte, 1, platform::PipeRead::kSome, nullptr).error, 0u);
  EXPECT_EQ(byte, 'z');
}

TEST_F(PipeTest, DisconnectEndsTheLinkAndTheServerTakesTheNextClient) {
  std::unique_ptr<Pipe> server, first;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &first));
  server->Disconnect();
  char byte;
  EXPECT_EQ(server->Read(&byte, 1, platform::PipeRead::kSome, nullptr).error,
            platform::kErrorPipeNotConnected);
  EXPECT_EQ(server->Write("x", 1, nullptr).error, platform::kErrorPipeNotConnected);
  EXPECT_NE(first->Read(&byte, 1, platform::PipeRead::kSome, nullptr).error, 0u)
      << "the client sees the end";

  // A Windows pipe instance takes a client again only once the server waits for one: until then
  // clients are told the pipe is busy, and retry as the endpoint's client does.
  std::atomic<uint32_t> accepted{1};
  std::thread acceptor([&] { accepted = server->Accept(nullptr, 10000); });
  std::unique_ptr<Pipe> second;
  EXPECT_TRUE(WaitUntil([&] { return Pipe::OpenClient(name_, &second) == 0; }));
  acceptor.join();
  ASSERT_EQ(accepted.load(), 0u);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Write("y", 1, nullptr).error, 0u);
  EXPECT_EQ(server->Read(&byte, 1, platform::PipeRead::kSome, nullptr).error, 0u);
  EXPECT_EQ(byte, 'y');
}

// A read without a known length takes what one message holds. On Windows the server's pipe keeps
// message boundaries: the rest of a longer message is reported as ERROR_MORE_DATA (234), which
// the endpoint treats as the end of the link. A stream socket has no boundaries.
TEST_F(PipeTest, PlainReadOfALongerMessage) {
  std::unique_ptr<Pipe> server, client;
  ASSERT_NO_FATAL_FAILURE(Connect(&server, &client));
  EXPECT_EQ(client->Write("0123456789", 10, nullptr).error, 0u);
  char part[4] = {};
  const platform::PipeIoResult got = server->Read(part, 4, platform::PipeRead::kSome, nullptr);
  EXPECT_EQ(got.bytes, 4u);
  EXPECT_EQ(std::string(part, 4), "0123");
#if defined(_WIN32)
  EXPECT_EQ(got.error, 234u);
#else
  EXPECT_EQ(got.error, 0u);
#endif
}

#if defined(_WIN32)
// The server end of a pipe made by a process that ends right away, handed to a child of that
// process which serves it (qel_test_child --orphan-pipe); `holdMaker`: that child also holds its
// maker's handle. Returns once the maker has ended.
void MakeOrphanPipe(const std::u16string& name, const std::filesystem::path& serving,
                    bool holdMaker) {
  // Started and waited for by hand, so that no handle of this process keeps the maker.
  std::wstring command = L"\"" + std::filesystem::path(QEL_TEST_CHILD).wstring() +
                         L"\" --orphan-pipe " + std::wstring(name.begin(), name.end()) + L" \"" +
                         serving.wstring() + L"\"" + (holdMaker ? L" --keep-creator" : L"");
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION launcher{};
  ASSERT_TRUE(::CreateProcessW(nullptr, &command[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &startup, &launcher));
  ::CloseHandle(launcher.hThread);
  DWORD code = 1;
  const DWORD bound = static_cast<DWORD>(kTestWaitSeconds) * 1000;
  const bool ended = ::WaitForSingleObject(launcher.hProcess, bound) == WAIT_OBJECT_0 &&
                     ::GetExitCodeProcess(launcher.hProcess, &code);
  ::CloseHandle(launcher.hProcess);
  ASSERT_TRUE(ended);
  ASSERT_EQ(code, 0u) << "the pipe was not handed on";
}

// OpenClient's answer once the server is there and free (it drops every client, which leaves
// the pipe busy for a moment).
uint32_t OpenWhenFree(const std::u16string& name) {
  std::unique_ptr<Pipe> client;
  uint32_t result = platform::kErrorPipeBusy;
  WaitUntil([&] {
    result = Pipe::OpenClient(name, &client);
    return result != platform::kErrorPipeBusy && result != platform::kErrorFileNotFound;
  });
  return result;
}

// The client asks the system which process made the server's end of the pipe and accepts it only
// when that process runs as this user. A pipe made by a launcher that handed it to a child and
// ended names the ended process: once nothing holds that process any more there is no user to
// compare, and every attempt is refused (the plug-in's channel goes on trying at its pace). While
// a handle of it is still held, the ended process can still be asked, and the pipe is accepted.
// Wine lets an ended process be opened for about half a second more (Windows does not once its
// last handle is closed), so the refusal is waited for, and the held one is made first.
TEST_F(PipeTest, APipeMadeByAProcessThatHasEndedIsRefusedOnceNothingHoldsIt) {
  TempFolder dir;
  const std::u16string held = name_ + u"_held";
  const std::u16string gone = name_ + u"_gone";
  const auto servingHeld = dir.Write("serving_held", "1");
  const auto servingGone = dir.Write("serving_gone", "1");
  ASSERT_NO_FATAL_FAILURE(MakeOrphanPipe(held, servingHeld, true));
  ASSERT_NO_FATAL_FAILURE(MakeOrphanPipe(gone, servingGone, false));

  EXPECT_TRUE(WaitUntil([&] { return OpenWhenFree(gone) == platform::kErrorAccessDenied; }));
  for (int attempt = 0; attempt < 3; ++attempt) {
    EXPECT_EQ(OpenWhenFree(gone), platform::kErrorAccessDenied) << attempt;
    EXPECT_EQ(OpenWhenFree(held), 0u) << attempt;
  }
  std::filesystem::remove(servingHeld);
  std::filesystem::remove(servingGone);
}
#endif

}  // namespace
