#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/sync.h"
#include "support/wait.h"

namespace {

TEST(JoinForTest, JoinsAThreadThatEnds) {
  boost::thread thread([] {});
  EXPECT_TRUE(platform::JoinFor(thread, 10000));
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(platform::JoinFor(thread, 0)) << "a joined thread counts as ended";
}

TEST(JoinForTest, GivesUpOnARunningThreadAndCanJoinLater) {
  auto release = platform::Event::Create(true, false);
  ASSERT_TRUE(release);
  boost::thread thread([&] { platform::WaitForSingleObject(*release, platform::kInfinite); });
  const uint32_t start = platform::GetTickCount();
  EXPECT_FALSE(platform::JoinFor(thread, 50));
  // Unsigned subtraction gives the right span even if the tick counter wraps between the two
  // readings.
  EXPECT_GE(platform::GetTickCount() - start, 50u);
  EXPECT_TRUE(thread.joinable());
  release->Set();
  EXPECT_TRUE(platform::JoinFor(thread, 10000));
}

TEST(JoinForTest, DeadlineFollowsTheClockSeam) {
  auto release = platform::Event::Create(true, false);
  ASSERT_TRUE(release);
  boost::thread thread([&] { platform::WaitForSingleObject(*release, platform::kInfinite); });
  platform::clock_seam::SetRate(1000);
  const auto realStart = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::JoinFor(thread, 300000));
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  platform::clock_seam::Reset();
  release->Set();
  EXPECT_TRUE(platform::JoinFor(thread, 10000));
}

// POSIX gives threads up in its own way: call_out_test.cpp.
#if defined(_WIN32)
TEST(AbandonThreadTest, TerminatesTheThread) {
  auto spins = std::make_shared<std::atomic<uint64_t>>(0);
  // Only system calls in the loop: a thread terminated while it holds a lock of the runtime
  // would leave that lock taken for good.
  boost::thread thread([spins] {
    for (;;) {
      ++*spins;
      platform::Sleep(1);
    }
  });
  ASSERT_TRUE(WaitUntil([&spins] { return *spins != 0; }));
  platform::AbandonThread(thread, 1);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(platform::JoinFor(thread, 0));
  const uint64_t after = *spins;
  EXPECT_FALSE(WaitUntil([&] { return *spins != after; }, std::chrono::milliseconds(100)))
      << "the thread still runs";
}
#endif

}  // namespace
