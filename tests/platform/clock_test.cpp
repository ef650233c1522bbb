#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fakes/frozen_clock.h"
#include "platform/sync.h"
#include "support/wait.h"
#include "test_util.h"

namespace {

using Clock = std::chrono::steady_clock;

class ClockSeamTest : public ::testing::Test {
 protected:
  void TearDown() override { platform::clock_seam::Reset(); }
};

// A call on a thread of its own while the counter stands still. Going, it ends a call still
// running by moving the counter far on, and joins the thread: joined, not detached, since under
// Wine on a loaded machine a detached std::thread started as the detached one before it ended was
// seen never to run, while threads started after it ran.
class CallOnThread {
 public:
  explicit CallOnThread(std::function<void()> call)
      : thread_([this, call = std::move(call)] {
          call();
          done_.store(true);
        }) {}
  ~CallOnThread() {
    if (!done_.load()) platform::clock_seam::Advance(100000);  // ends a call that went on too long
    thread_.join();
  }
  CallOnThread(const CallOnThread&) = delete;
  CallOnThread& operator=(const CallOnThread&) = delete;

  // Whether the call ends within the given seconds of real time.
  bool EndsWithin(int seconds) const {
    return WaitUntil([this] { return done_.load(); }, std::chrono::seconds(seconds));
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;  // last: it may run before the constructor returns
};

TEST_F(ClockSeamTest, ElapsedDifferencesHoldAcrossTheWrap) {
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 500);
  const uint32_t before = platform::GetTickCount();
  EXPECT_GE(before, 0xFFFFFFFFu - 500);

  platform::clock_seam::Advance(1000);
  const uint32_t after = platform::GetTickCount();
  EXPECT_LT(after, before) << "the counter should have wrapped";
  const uint32_t elapsed = after - before;
  EXPECT_GE(elapsed, 1000u);
  EXPECT_LT(elapsed, 1000u + 5000u);
}

// The arithmetic of every timed wait: what is left of a time counted from a start, on both sides
// of its end and across the wrap. The elapsed time is an unsigned difference, so a counter set
// back before the start reads as long past, and a time of more than 2^31 ms still counts down;
// kInfinite never does.
TEST(DeadlineTest, TimeLeftCountsTheElapsedTimeAcrossTheWrap) {
  static const struct {
    uint32_t now, start, timeout, left;
  } cases[] = {
      {1000, 1000, 100, 100},
      {1099, 1000, 100, 1},
      {1100, 1000, 100, 0},
      {1101, 1000, 100, 0},
      {0xFFFFFFF0u, 0xFFFFFFF0u, 100, 100},
      {20, 0xFFFFFFF0u, 100, 64},  // 36 ms passed, across the wrap
      {83, 0xFFFFFFF0u, 100, 1},
      {84, 0xFFFFFFF0u, 100, 0},
      {999, 1000, 100, 0},  // set back
      {5, 5, 0, 0},
      {0x80000000u, 0, 0xFFFFFFFEu, 0x7FFFFFFEu},
      {0x80000000u, 0, platform::kInfinite, platform::kInfinite},  // never ends
      {999, 1000, platform::kInfinite, platform::kInfinite},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::TimeLeftMs(c.now, c.start, c.timeout), c.left)
        << "now " << c.now << ", start " << c.start << ", timeout " << c.timeout;
  }
}

// A due tick is reached when now - due, read as a signed 32-bit number, is not negative: up to
// 2^31 ms ahead is still to come, up to 2^31 - 1 ms behind is reached, across the wrap too.
TEST(DeadlineTest, DueTicksAreReachedByTheSignedDifference) {
  static const struct {
    uint32_t now, due;
    bool reached;
    uint32_t until;
  } cases[] = {
      {999, 1000, false, 1},
      {1000, 1000, true, 0},
      {1001, 1000, true, 0},
      {0xFFFFFFFFu, 10, false, 11},  // due after the wrap
      {10, 0xFFFFFFFFu, true, 0},    // reached across it
      {0, 0x80000000u, false, 0x80000000u},
      {0, 0x80000001u, true, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::TickReached(c.now, c.due), c.reached) << "now " << c.now << ", due " << c.due;
    EXPECT_EQ(platform::TimeUntilMs(c.now, c.due), c.until) << "now " << c.now << ", due " << c.due;
  }
}

// Waits that start 20 ms before the wrap last their full time: a deadline compared as a plain
// unsigned number would end them at once (or never).
TEST_F(ClockSeamTest, SleepAndEventWaitAcrossTheWrapLastTheirFullTime) {
  auto event = platform::Event::Create(true, false);
  ASSERT_TRUE(event);
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 20);
  uint32_t start = platform::GetTickCount();
  platform::Sleep(60);
  EXPECT_GE(platform::GetTickCount() - start, 60u);

  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 20);
  start = platform::GetTickCount();
  EXPECT_EQ(platform::WaitForSingleObject(*event, 60), platform::kWaitTimeout);
  const uint32_t waited = platform::GetTickCount() - start;
  EXPECT_GE(waited, 60u);
  EXPECT_LT(waited, 5000u);
}

// SleepUntil ends when the counter reaches its tick, however the counter got there, also when the
// sleep began late; a tick already reached, on either side of the wrap, returns at once. The
// counter stands still here and moves only by Advance.
TEST_F(ClockSeamTest, SleepUntilEndsAtItsTick) {
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 50);
  const FrozenClock frozen;
  auto sleepEnds = [](uint32_t due) {
    const CallOnThread sleeper([due] { platform::SleepUntil(due); });
    return sleeper.EndsWithin(kTestWaitSeconds);
  };
  const uint32_t now = platform::GetTickCount();
  EXPECT_TRUE(sleepEnds(now));
  EXPECT_TRUE(sleepEnds(now - 1000));

  const CallOnThread sleeper([now] { platform::SleepUntil(now + 100); });  // 49 ms after the wrap
  platform::clock_seam::Advance(60);
  platform::clock_seam::Advance(39);
  EXPECT_FALSE(sleeper.EndsWithin(1)) << "ended early";
  platform::clock_seam::Advance(1);
  EXPECT_TRUE(sleeper.EndsWithin(kTestWaitSeconds));
}

// A wait counted from an earlier reading ends at that reading plus its time, however far the
// counter moved before the wait began; a signal still ends it first. The counter stands still
// here and moves only by Advance.
TEST_F(ClockSeamTest, WaitSinceAnEarlierReadingEndsAtItsTime) {
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 50);
  const FrozenClock frozen;
  auto event = platform::Event::Create(true, false);
  ASSERT_TRUE(event);
  // A wait whose time is already up, run on a thread of its own: its result, or kWaitFailed
  // when it did not end at once (it is then ended by moving the counter on).
  auto waitAlreadyUp = [&event](uint32_t since) {
    std::atomic<uint32_t> result{platform::kWaitFailed};
    const CallOnThread waiter([&event, since, &result] {
      result.store(platform::WaitForSingleObjectSince(*event, since, 100));
    });
    return waiter.EndsWithin(kTestWaitSeconds) ? result.load() : platform::kWaitFailed;
  };
  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(waitAlreadyUp(start - 100), platform::kWaitTimeout);
  EXPECT_EQ(waitAlreadyUp(start - 5000), platform::kWaitTimeout);

  platform::clock_seam::Advance(60);  // before the wait begins: it counts
  std::atomic<uint32_t> result{platform::kWaitFailed};
  {
    const CallOnThread waiter([&event, start, &result] {
      result.store(platform::WaitForSingleObjectSince(*event, start, 100));  // ends after the wrap
    });
    platform::clock_seam::Advance(39);
    EXPECT_FALSE(waiter.EndsWithin(1)) << "ended early";
    platform::clock_seam::Advance(1);
    EXPECT_TRUE(waiter.EndsWithin(kTestWaitSeconds));
  }
  EXPECT_EQ(result.load(), platform::kWaitTimeout);

  event->Set();
  EXPECT_EQ(platform::WaitForSingleObjectSince(*event, platform::GetTickCount(), 100), 0u);
  EXPECT_EQ(waitAlreadyUp(start - 5000), 0u);
}

TEST_F(ClockSeamTest, RateShortensLongSleepsAndWaits) {
  platform::clock_seam::SetRate(1000);
  auto event = platform::Event::Create(true, false);
  ASSERT_TRUE(event);

  const auto realStart = Clock::now();
  const uint32_t tickStart = platform::GetTickCount();
  platform::Sleep(300000);
  EXPECT_GE(platform::GetTickCount() - tickStart, 300000u);
  EXPECT_EQ(platform::WaitForSingleObject(*event, 300000), platform::kWaitTimeout);
  EXPECT_GE(platform::GetTickCount() - tickStart, 600000u);
  EXPECT_LT(Clock::now() - realStart, std::chrono::seconds(5));
}

TEST_F(ClockSeamTest, ResetReturnsToRealTimeFromTheCurrentReading) {
  platform::clock_seam::SetRate(1000);
  platform::Sleep(10000);
  platform::clock_seam::Reset();
  const uint32_t start = platform::GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const uint32_t elapsed = platform::GetTickCount() - start;
  EXPECT_GE(elapsed, 50u);
  EXPECT_LT(elapsed, 5000u) << "still running fast after Reset";
}

// A long wait that has already started must notice a jump of the counter.
TEST_F(ClockSeamTest, AdvanceExpiresPendingWaits) {
  auto event = platform::Event::Create(true, false);
  ASSERT_TRUE(event);
  platform::clock_seam::SetTickCount(1000);  // seam on, real-time rate

  std::atomic<uint32_t> waitResult{0};
  std::atomic<bool> waitDone{false}, sleepDone{false};
  std::thread waiter([&] {
    waitResult = platform::WaitForSingleObject(*event, 600000);
    waitDone = true;
  });
  std::thread sleeper([&] {
    platform::Sleep(600000);
    sleepDone = true;
  });
  const bool ended = WaitUntil([&] {
    platform::clock_seam::Advance(100000);
    return waitDone && sleepDone;
  });
  if (!ended) event->Set();  // let the waiter go; the sleeper is then the failure
  EXPECT_TRUE(ended);
  waiter.join();
  if (sleepDone) {
    sleeper.join();
  } else {
    sleeper.detach();  // would sleep its ten minutes out
  }
  EXPECT_EQ(waitResult.load(), platform::kWaitTimeout);
}

TEST(ClockTest, IdsAreStableAndDistinctPerThread) {
  const uint32_t main = platform::GetCurrentThreadId();
  EXPECT_EQ(main, platform::GetCurrentThreadId());
  EXPECT_NE(platform::GetCurrentProcessId(), 0u);
  uint32_t other = 0;
  std::thread([&] { other = platform::GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, main);
}

}  // namespace
