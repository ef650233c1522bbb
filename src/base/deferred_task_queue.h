// The process-wide queue that carries pipe events from the endpoints' I/O threads to the one
// thread that handles them.
//
// Post may be called from any thread. RunPending runs the waiting tasks on the calling thread;
// in this program only the client channel's thread calls it. Nothing wakes the consumer: a task
// waits until the next RunPending. Tasks must not throw; an exception leaves RunPending and the
// rest of that batch is destroyed without being run.
#pragma once

#include <boost/function.hpp>
#include <boost/thread/mutex.hpp>

#include <list>

namespace base {

using DeferredTask = boost::function<void()>;

class DeferredTaskQueue {
 public:
  DeferredTaskQueue();
  // Tasks still waiting are destroyed, not run.
  ~DeferredTaskQueue();
  DeferredTaskQueue(const DeferredTaskQueue&) = delete;
  DeferredTaskQueue& operator=(const DeferredTaskQueue&) = delete;

  // Appends the task; false, storing nothing, when it is empty.
  bool Post(const DeferredTask& task);
  // Runs, oldest first, the tasks that were waiting at the call. A task posted meanwhile (also by
  // a running task) runs at the next call.
  void RunPending();

 private:
  friend class DeferredTaskQueueTestPeer;

  boost::mutex lock_;
  std::list<DeferredTask> tasks_;
};

// The one queue of the process. It is a namespace-scope object of this library, so it exists
// before any code of the module can post and lives until the module is unloaded.
DeferredTaskQueue& TaskQueue();

// What the tests see of a queue; the program itself has no use for it. Any thread.
class DeferredTaskQueueTestPeer {
 public:
  // How many tasks wait now.
  static size_t PendingCount(DeferredTaskQueue& queue) {
    boost::mutex::scoped_lock guard(queue.lock_);
    return queue.tasks_.size();
  }
};

}  // namespace base
