// The endpoint against a raw peer made of the platform pipe itself, so that the same cases run
// over a Windows named pipe and over the POSIX socket: the codes of the connection attempts and
// of a broken link, as the endpoint's handlers receive them.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"
#include "base/pipe_test_support.h"
#include "platform/clock.h"
#include "platform/pipe.h"

namespace {

using base::BaseNamedPipeImpl;
using base::BaseNamedPipePtr;
using pipe_test::Le32;

// Drains the process-wide task queue on the calling thread until done() holds, because endpoint
// handlers are delivered through that queue. The condition is tested after each drain and before
// the deadline, so even a time-out of 0 gives one drain and one check. Returns false once the
// deadline has passed with the condition still unmet.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs = 10000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    base::TaskQueue().RunPending();
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// Records the codes and messages that an endpoint's handlers receive, in order of arrival. The
// handlers and the readers take the same lock.
struct Events {
  boost::mutex lock;
  std::vector<int32_t> connects, disconnects;
  std::vector<std::string> messages;

  void Attach(const BaseNamedPipePtr& endpoint) {
    endpoint->SubscribeConnectResult([this](const BaseNamedPipePtr&, int32_t code) {
      boost::mutex::scoped_lock guard(lock);
      connects.push_back(code);
    });
    endpoint->SubscribeMessage([this](const BaseNamedPipePtr&, const std::string& m) {
      boost::mutex::scoped_lock guard(lock);
      messages.push_back(m);
    });
    endpoint->SubscribeDisconnected([this](const BaseNamedPipePtr&, int32_t code) {
      boost::mutex::scoped_lock guard(lock);
      disconnects.push_back(code);
    });
  }
  // Takes one of this object's own lists by reference, so its size is read only once the lock is
  // held.
  size_t Count(const std::vector<int32_t>& list) {
    boost::mutex::scoped_lock guard(lock);
    return list.size();
  }
  // An empty list gives -1, so a comparison with an expected code fails cleanly instead of reading
  // a missing element.
  int32_t First(const std::vector<int32_t>& list) {
    boost::mutex::scoped_lock guard(lock);
    return list.empty() ? -1 : list.front();
  }
};

// A bare name of its own per case; on POSIX the sockets go into a runtime folder of the case.
class EndpointOverPlatformPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> serial{0};
    // The process id keeps test processes running at the same time apart, and the serial number
    // keeps cases within one process apart.
    const std::string own = "QelRawPeer" + std::to_string(platform::GetCurrentProcessId()) + "_" +
                            std::to_string(serial++);
    // Widening char by char is enough here because the name holds only ASCII letters, digits and
    // an underscore.
    name_ = std::u16string(own.begin(), own.end());
#if !defined(_WIN32)
    folder_ = std::filesystem::temp_directory_path() / ("qel-raw-peer-" + own);
    std::filesystem::create_directories(folder_);
    std::filesystem::permissions(folder_, std::filesystem::perms::owner_all);
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    // An unset variable and an empty one are told apart, so TearDown can restore exactly what was
    // there. The value is copied because setenv may invalidate the pointer from getenv.
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    setenv("XDG_RUNTIME_DIR", folder_.c_str(), 1);
#endif
    // The queue is shared by the whole process, so tasks left from earlier cases are run off
    // before this one starts.
    base::TaskQueue().RunPending();
  }
  void TearDown() override {
    for (const BaseNamedPipePtr& endpoint : endpoints_) endpoint->Stop();
    endpoints_.clear();
    base::TaskQueue().RunPending();
#if !defined(_WIN32)
    if (hadOld_) {
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
#endif
  }

  // Attaches the handlers before the caller can start the endpoint, so no early event is missed.
  // The fixture keeps a reference as well, which lets TearDown stop endpoints whose caller dropped
  // the returned pointer.
  BaseNamedPipePtr Make(bool isServer, Events* events, const std::u16string& suffix = u"") {
    BaseNamedPipePtr endpoint = BaseNamedPipeImpl::Create(name_ + suffix, isServer, true);
    events->Attach(endpoint);
    endpoints_.push_back(endpoint);
    return endpoint;
  }

  // A raw server that has taken the endpoint's client.
  std::unique_ptr<platform::Pipe> RawServerWithClient(Events* events) {
    auto raw = platform::Pipe::CreateServer(BaseNamedPipeImpl::FullPipeName(name_));
    if (!raw) return raw;
    // Start returns before the link exists, which lets this same thread go on to accept it. The
    // checks here are EXPECT because ASSERT needs a function returning void; callers test the
    // returned pointer themselves.
    EXPECT_TRUE(Make(false, events)->Start(platform::kInfinite, false));
    EXPECT_EQ(raw->Accept(nullptr, 10000), 0u);
    EXPECT_TRUE(PumpUntil([&] { return events->Count(events->connects) == 1; }));
    EXPECT_EQ(events->First(events->connects), base::kPipeConnected);
    return raw;
  }

  std::u16string name_;

 private:
  std::vector<BaseNamedPipePtr> endpoints_;
#if !defined(_WIN32)
  std::filesystem::path folder_;
  std::string old_;
  bool hadOld_ = false;
#endif
};

TEST_F(EndpointOverPlatformPipeTest, ConnectionAttemptsThatTimeOutReport1460) {
  Events client, server;
  ASSERT_TRUE(Make(false, &client)->Start(150, false));           // no server on the name
  // The suffix puts the server on another name, since on a shared one the two endpoints would
  // connect to each other.
  ASSERT_TRUE(Make(true, &server, u"Alone")->Start(150, false));  // no client on this one
  ASSERT_TRUE(PumpUntil(
      [&] { return server.Count(server.connects) == 1 && client.Count(client.connects) == 1; }));
  EXPECT_EQ(client.First(client.connects), base::kPipeTimeout);
  EXPECT_EQ(server.First(server.connects), base::kPipeTimeout);
}

TEST_F(EndpointOverPlatformPipeTest, OversizedPrefixEndsTheLinkWith1364) {
  Events events;
  auto raw = RawServerWithClient(&events);
  ASSERT_TRUE(raw);
  // Only the four prefix bytes are sent, one above the limit, so the endpoint has to refuse on the
  // announced length without waiting for a payload.
  const std::string prefix = Le32(base::kMaxPipeMessage + 1);
  ASSERT_EQ(raw->Write(prefix.data(), 4, nullptr).error, 0u);
  ASSERT_TRUE(PumpUntil([&] { return events.Count(events.disconnects) == 1; }));
  EXPECT_EQ(events.First(events.disconnects), base::kPipeOversizedMessage);
}

TEST_F(EndpointOverPlatformPipeTest, PeerThatClosesEndsTheLinkWith109) {
  Events events;
  auto raw = RawServerWithClient(&events);
  ASSERT_TRUE(raw);
  const std::string message = Le32(5) + "hello";
  ASSERT_EQ(raw->Write(message.data(), static_cast<uint32_t>(message.size()), nullptr).error, 0u);
  // The message is awaited before the peer closes, so its delivery doesn't depend on how the
  // endpoint treats data still unread at the close.
  ASSERT_TRUE(PumpUntil([&] {
    boost::mutex::scoped_lock guard(events.lock);
    return events.messages.size() == 1;
  }));
  raw->Close();
  ASSERT_TRUE(PumpUntil([&] { return events.Count(events.disconnects) == 1; }));
  EXPECT_EQ(events.First(events.disconnects), base::kPipeBrokenPipe);
  // Taken only after the last PumpUntil, because Count locks the same non-recursive mutex and
  // would deadlock under this guard.
  boost::mutex::scoped_lock guard(events.lock);
  EXPECT_EQ(events.messages[0], "hello");
}

}  // namespace
