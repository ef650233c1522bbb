#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "platform/clock.h"
#include "platform/sync.h"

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

TEST(AbandonThreadTest, LeavesTheThreadRunningDetached) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  boost::thread thread([release, finished] {
    while (!*release) boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    *finished = true;
  });
  platform::AbandonThread(thread, 1);
  EXPECT_FALSE(thread.joinable());
  EXPECT_TRUE(platform::JoinFor(thread, 0));
  *release = true;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!*finished && std::chrono::steady_clock::now() < deadline) {
    boost::this_thread::sleep_for(boost::chrono::milliseconds(2));
  }
  EXPECT_TRUE(*finished);
}

}  // namespace
