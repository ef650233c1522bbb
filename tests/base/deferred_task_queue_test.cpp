/*
 * Exercises a queue that stores callables on Post and runs them only when RunPending is called.
 * The cases use a queue of their own, except the last, which goes through the shared one that
 * base::TaskQueue() returns. Captured shared_ptr tokens show when a stored task has been
 * destroyed, since its copy then leaves the use count.
 */
#include "base/deferred_task_queue.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <stdexcept>
#include <vector>

namespace {

using base::DeferredTaskQueue;

TEST(DeferredTaskQueue, RefusesEmptyTaskAndRunsNothingWhenEmpty) {
  DeferredTaskQueue queue;
  EXPECT_FALSE(queue.Post(base::DeferredTask()));
  queue.RunPending();  // nothing stored, nothing to run
  int runs = 0;
  EXPECT_TRUE(queue.Post([&] { ++runs; }));
  queue.RunPending();
  // A task leaves the queue once it has run, so this second call must leave runs at 1.
  queue.RunPending();
  EXPECT_EQ(runs, 1);
}

// Tasks run in the order their Post calls took the lock, whichever thread made them.
TEST(DeferredTaskQueue, RunsTasksFromSeveralThreadsInPostingOrder) {
  DeferredTaskQueue queue;
  boost::mutex turn;
  int next = 0;
  std::vector<int> ran;
  std::vector<std::vector<int>> perThread(3);
  boost::thread_group producers;
  for (int t = 0; t < 3; ++t) {
    producers.create_thread([&, t] {
      for (int i = 0; i < 500; ++i) {
        // The sequence number is drawn and the task posted in one step, so the numbers give the
        // order in which the posts happened.
        boost::mutex::scoped_lock guard(turn);
        const int seq = next++;
        queue.Post([&ran, seq] { ran.push_back(seq); });
      }
    });
  }
  // All 1500 posts (3 threads of 500) must be finished before the one RunPending below, or late
  // tasks would stay queued.
  producers.join_all();
  queue.RunPending();
  ASSERT_EQ(ran.size(), 1500u);
  for (int i = 0; i < 1500; ++i) ASSERT_EQ(ran[i], i);
}

TEST(DeferredTaskQueue, TaskPostedByATaskRunsOnTheNextCall) {
  DeferredTaskQueue queue;
  std::vector<int> ran;
  queue.Post([&] {
    ran.push_back(1);
    // Posting from inside a running task must neither block nor extend the current batch, so 3 is
    // absent after the first RunPending.
    queue.Post([&] { ran.push_back(3); });
  });
  queue.Post([&] { ran.push_back(2); });
  queue.RunPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
  queue.RunPending();
  EXPECT_EQ(ran, (std::vector<int>{1, 2, 3}));
}

TEST(DeferredTaskQueue, WaitingTasksAreDestroyedNotRun) {
  const boost::shared_ptr<int> token = boost::make_shared<int>(0);
  bool ran = false;
  {
    DeferredTaskQueue queue;
    queue.Post([token, &ran] { ran = true; });
    // One count is the local token, the other the copy inside the stored task.
    EXPECT_EQ(token.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(token.use_count(), 1);
}

TEST(DeferredTaskQueue, ThrowingTaskDropsTheRestOfItsBatch) {
  DeferredTaskQueue queue;
  const boost::shared_ptr<int> token = boost::make_shared<int>(0);
  bool laterRan = false;
  queue.Post([] { throw std::runtime_error("task failed"); });
  queue.Post([token, &laterRan] { laterRan = true; });
  EXPECT_THROW(queue.RunPending(), std::runtime_error);
  EXPECT_FALSE(laterRan);
  // The skipped task was destroyed along with its captured copy, not kept for a later call.
  EXPECT_EQ(token.use_count(), 1);
  int runs = 0;
  queue.Post([&] { ++runs; });
  queue.RunPending();
  EXPECT_EQ(runs, 1);
}

TEST(DeferredTaskQueue, ProcessQueueIsOneObject) {
  EXPECT_EQ(&base::TaskQueue(), &base::TaskQueue());
  bool ran = false;
  // The shared queue outlives this case, so the task, which refers to a local, is run before the
  // case returns.
  EXPECT_TRUE(base::TaskQueue().Post([&] { ran = true; }));
  base::TaskQueue().RunPending();
  EXPECT_TRUE(ran);
}

}  // namespace
