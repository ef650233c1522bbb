#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "test_util.h"

#if !defined(_WIN32)
#include <unistd.h>

#include "platform/posix/sync_posix.h"
#endif

namespace {

using platform::Event;
using platform::kWaitFailed;
using platform::kWaitTimeout;
using platform::Semaphore;
using platform::WaitForMultipleObjects;
using platform::WaitForSingleObject;
using platform::WaitObject;

TEST(EventTest, ManualResetStaysSetUntilReset) {
  auto event = Event::Create(true, false);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(*event, 0), kWaitTimeout);
  event->Set();
  event->Set();
  EXPECT_EQ(WaitForSingleObject(*event, 0), 0u);
  EXPECT_EQ(WaitForSingleObject(*event, 0), 0u);
  event->Reset();
  EXPECT_EQ(WaitForSingleObject(*event, 0), kWaitTimeout);
}

TEST(EventTest, AutoResetReleasesOneWaitAndResets) {
  auto event = Event::Create(false, true);
  ASSERT_TRUE(event);
  EXPECT_EQ(WaitForSingleObject(*event, 0), 0u);
  EXPECT_EQ(WaitForSingleObject(*event, 0), kWaitTimeout);
  event->Set();
  event->Set();  // not counted
  EXPECT_EQ(WaitForSingleObject(*event, 0), 0u);
  EXPECT_EQ(WaitForSingleObject(*event, 0), kWaitTimeout);
}

TEST(EventTest, AutoResetWakesExactlyOneOfTwoWaiters) {
  auto event = Event::Create(false, false);
  ASSERT_TRUE(event);
  std::atomic<int> woken{0};
  std::atomic<int> timedOut{0};
  auto wait = [&] {
    if (WaitForSingleObject(*event, 20000) == 0) {
      ++woken;
    } else {
      ++timedOut;
    }
  };
  std::thread a(wait), b(wait);
  event->Set();
  ASSERT_TRUE(WaitUntil([&] { return woken == 1; }));
  EXPECT_FALSE(WaitUntil([&] { return woken > 1; }, std::chrono::milliseconds(100)))
      << "one Set released both waiters";
  event->Set();
  ASSERT_TRUE(WaitUntil([&] { return woken == 2; }));
  a.join();
  b.join();
  EXPECT_EQ(timedOut.load(), 0);
}

TEST(EventTest, WaitTimesOutAfterItsTime) {
  auto event = Event::Create(true, false);
  ASSERT_TRUE(event);
  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(WaitForSingleObject(*event, 40), kWaitTimeout);
  EXPECT_GE(platform::GetTickCount() - start, 40u);
}

TEST(EventTest, SetFromAnotherThreadEndsAnInfiniteWait) {
  auto event = Event::Create(false, false);
  ASSERT_TRUE(event);
  std::thread setter([&] { event->Set(); });
  EXPECT_EQ(WaitForSingleObject(*event, platform::kInfinite), 0u);
  setter.join();
}

TEST(WaitForMultipleObjectsTest, ReturnsTheLowestSignalledIndex) {
  auto a = Event::Create(true, false);
  auto b = Event::Create(false, true);
  auto c = Event::Create(true, true);
  ASSERT_TRUE(a && b && c);
  WaitObject* objects[] = {a.get(), b.get(), c.get()};
  EXPECT_EQ(WaitForMultipleObjects(objects, 3, 0), 1u);
  EXPECT_EQ(WaitForMultipleObjects(objects, 3, 0), 2u) << "the auto-reset event was not consumed";
  a->Set();
  EXPECT_EQ(WaitForMultipleObjects(objects, 3, 0), 0u);
  a->Reset();
  c->Reset();
  EXPECT_EQ(WaitForMultipleObjects(objects, 3, 0), kWaitTimeout);
}

TEST(WaitForMultipleObjectsTest, FailsOnNullObjects) {
  auto a = Event::Create(true, true);
  ASSERT_TRUE(a);
  WaitObject* objects[] = {a.get(), nullptr};
  EXPECT_EQ(WaitForMultipleObjects(objects, 2, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(nullptr, 1, 0), kWaitFailed);
  EXPECT_EQ(WaitForMultipleObjects(objects, 0, 0), kWaitFailed);
}

TEST(SemaphoreTest, CountsUpToItsMaximum) {
  EXPECT_FALSE(Semaphore::Create(3, 2));
  EXPECT_FALSE(Semaphore::Create(0, 0));
  auto semaphore = Semaphore::Create(0, 2);
  ASSERT_TRUE(semaphore);
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), kWaitTimeout);
  EXPECT_TRUE(semaphore->Release(1));
  EXPECT_FALSE(semaphore->Release(2)) << "1 + 2 passes the maximum";
  EXPECT_TRUE(semaphore->Release(1));
  EXPECT_FALSE(semaphore->Release(1));
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), 0u);
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), 0u);
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), kWaitTimeout);
}

// Competing waiters take every count exactly once.
TEST(SemaphoreTest, EachCountIsTakenByOneWaiter) {
  constexpr uint32_t kCount = 2000;
  auto semaphore = Semaphore::Create(kCount, kCount);
  ASSERT_TRUE(semaphore);
  std::atomic<uint32_t> taken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (WaitForSingleObject(*semaphore, 0) == 0) ++taken;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(taken.load(), kCount);
}

// A releasing thread and a sleeping waiter hand counts over one at a time, as a pipe's sender
// and its writer do: no release is lost, none is taken twice, and nothing is left over.
TEST(SemaphoreTest, EveryReleaseWakesTheSleepingWaiterOnce) {
  constexpr uint32_t kReleases = 20000;
  auto semaphore = Semaphore::Create(0, 10000);
  ASSERT_TRUE(semaphore);
  std::atomic<uint32_t> taken{0};
  std::thread waiter([&] {
    while (taken.load() < kReleases && WaitForSingleObject(*semaphore, 10000) == 0) ++taken;
  });
  for (uint32_t i = 0; i < kReleases; ++i) {
    // Now and then the waiter is given time to fall asleep first.
    if (i % 64 == 0) std::this_thread::yield();
    while (!semaphore->Release(1)) std::this_thread::yield();  // at its maximum: wait for room
  }
  waiter.join();
  EXPECT_EQ(taken.load(), kReleases);
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), kWaitTimeout);
}

#if !defined(_WIN32)
// A semaphore raises its descriptor after letting go of its lock, so a waiter may take the count
// before the raise lands. A wait that then finds the descriptor readable with nothing to take
// must drain it and sleep out its time, not return early or leave the descriptor raised (every
// later poll would return at once: a waiting thread spinning on a core of the game).
TEST(SemaphoreTest, ARaiseThatCameLateIsDrainedByTheNextWait) {
  auto semaphore = Semaphore::Create(0, 10);
  ASSERT_TRUE(semaphore);
  const int fd = platform::posix::WaitObjectFd(semaphore.get());
  const uint64_t one = 1;
  ASSERT_EQ(write(fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));  // the late raise

  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(WaitForSingleObject(*semaphore, 100), kWaitTimeout);
  EXPECT_GE(platform::GetTickCount() - start, 100u) << "the wait returned early";
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 0), 0) << "the descriptor stayed raised";

  EXPECT_TRUE(semaphore->Release(1));
  EXPECT_EQ(WaitForSingleObject(*semaphore, 1000), 0u) << "a real release after it is seen";
  EXPECT_EQ(WaitForSingleObject(*semaphore, 0), kWaitTimeout);
}
#endif

#if !defined(_WIN32)
// The POSIX objects are pollable descriptors, so a socket wait can include a stop event.
TEST(WaitForObjectsOrFdTest, ObjectsComeBeforeTheDescriptor) {
  auto stop = Event::Create(true, false);
  auto other = Event::Create(true, false);  // its descriptor stands in for a socket
  ASSERT_TRUE(stop && other);
  WaitObject* objects[] = {stop.get()};
  const int fd = platform::posix::WaitObjectFd(other.get());
  ASSERT_GE(fd, 0);
  short revents = 0;

  EXPECT_EQ(platform::posix::WaitForObjectsOrFd(objects, 1, fd, POLLIN, 0, &revents), kWaitTimeout);
  other->Set();
  EXPECT_EQ(platform::posix::WaitForObjectsOrFd(objects, 1, fd, POLLIN, 1000, &revents), 1u);
  EXPECT_NE(revents & POLLIN, 0);
  stop->Set();
  EXPECT_EQ(platform::posix::WaitForObjectsOrFd(objects, 1, fd, POLLIN, 1000, &revents), 0u);
}
#endif

}  // namespace
