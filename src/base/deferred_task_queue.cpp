#include "base/deferred_task_queue.h"

namespace base {

namespace {
// Only its boost::mutex could throw, and only if a default pthread mutex could not be made.
DeferredTaskQueue g_taskQueue;  // NOLINT(cert-err58-cpp): glibc never refuses a default mutex
}  // namespace

DeferredTaskQueue& TaskQueue() { return g_taskQueue; }

DeferredTaskQueue::DeferredTaskQueue() = default;
DeferredTaskQueue::~DeferredTaskQueue() = default;

bool DeferredTaskQueue::Post(const DeferredTask& task) {
  if (task.empty()) return false;
  // Copy outside the lock so that producers hold it only for the list splice.
  std::list<DeferredTask> node(1, task);
  boost::mutex::scoped_lock guard(lock_);
  tasks_.splice(tasks_.end(), node);
  return true;
}

void DeferredTaskQueue::RunPending() {
  std::list<DeferredTask> batch;
  {
    boost::mutex::scoped_lock guard(lock_);
    if (tasks_.empty()) return;
    batch.swap(tasks_);
  }
  for (DeferredTask& task : batch) task();
}

}  // namespace base
