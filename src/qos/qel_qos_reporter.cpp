#include "qos/qel_qos_reporter.h"

#include <algorithm>
#include <array>
#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <cstring>
#include <list>
#include <utility>

#include "platform/clock.h"
#include "platform/thread.h"

namespace {
constexpr size_t kQueueLimit = 64;
constexpr uint32_t kLoopSleepMs = 200;
constexpr uint32_t kStopJoinMs = 2000;
}  // namespace

namespace {

// The waiting reports, oldest first: a ring of fixed records inside the reporter, so that a
// report queued and sent allocates nothing.
class ReportRing {
 public:
  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  // The i-th oldest.
  tagZRQelReqQosReport& at(size_t i) { return slots_[(head_ + i) % kQueueLimit]; }
  tagZRQelReqQosReport& front() { return slots_[head_]; }
  void pop_front() {
    head_ = (head_ + 1) % kQueueLimit;
    --size_;
  }
  // Full: the oldest goes.
  void push_back(const tagZRQelReqQosReport& record) {
    if (size_ == kQueueLimit) pop_front();
    at(size_++) = record;
  }
  void clear() { head_ = size_ = 0; }

 private:
  std::array<tagZRQelReqQosReport, kQueueLimit> slots_;
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace

struct QelQosReporter::Shared {
  boost::mutex queueLock;  // guards sender, queue, connected, closed
  QosSender sender;
  ReportRing queue;
  bool connected = false;
  bool closed = false;

  boost::mutex taskLock;  // guards tasks
  std::list<ScheduledTask> tasks;

  // Guards the thread handle and its stop flag; taken by SetSender and Stop only, never together
  // with the two locks above.
  boost::mutex threadLock;
  boost::shared_ptr<boost::thread> thread;
  // Each thread gets its own flag, so clearing it for a new thread cannot revive a detached one.
  boost::shared_ptr<std::atomic<bool>> stopRequested;
};

QelQosReporter& QelQosReporter::Instance() {
  static QelQosReporter instance;
  return instance;
}

QelQosReporter::QelQosReporter() : shared_(boost::make_shared<Shared>()) {}

// Stop throws only where boost::mutex::lock does: for a corrupt mutex or one this thread holds.
QelQosReporter::~QelQosReporter() { Stop(); }  // NOLINT(bugprone-exception-escape): as above

tagZRQelReqQosReport QelQosReporter::BuildRecord(int32_t reportId, bool replace,
                                                 const std::vector<int32_t>& ints,
                                                 const std::vector<std::string>& texts) {
  tagZRQelReqQosReport record;
  std::memset(&record, 0, sizeof(record));
  record.messageType = kQosMessageType;
  record.reportId = static_cast<uint32_t>(reportId);
  record.replace = replace ? 1u : 0u;

  const size_t intCount = std::min(ints.size(), static_cast<size_t>(kQosMaxInts));
  record.intCount = static_cast<uint32_t>(intCount);
  for (size_t i = 0; i < intCount; ++i) record.ints[i] = ints[i];

  const size_t stringCount = std::min(texts.size(), static_cast<size_t>(kQosMaxStrings));
  record.stringCount = static_cast<uint32_t>(stringCount);
  for (size_t i = 0; i < stringCount; ++i) {
    // Cut by bytes, even inside a UTF-8 sequence: the slot's size is part of the wire format.
    const size_t length = std::min(texts[i].size(), static_cast<size_t>(kQosMaxStringBytes));
    std::memcpy(record.strings[i], texts[i].data(), length);
    record.strings[i][length] = '\0';
  }
  return record;
}

void QelQosReporter::Report(int32_t reportId, const std::vector<int32_t>& ints,
                            const std::vector<std::string>& texts) {
  Enqueue(BuildRecord(reportId, false, ints, texts));
}

void QelQosReporter::ReportLatest(int32_t reportId, const std::vector<int32_t>& ints,
                                  const std::vector<std::string>& texts) {
  Enqueue(BuildRecord(reportId, true, ints, texts));
}

void QelQosReporter::Enqueue(const tagZRQelReqQosReport& record) {
  Shared& s = *shared_;
  boost::mutex::scoped_lock lock(s.queueLock);
  if (s.closed) return;
  bool replaced = false;
  if (record.replace == 1) {
    for (size_t i = 0; i < s.queue.size(); ++i) {
      tagZRQelReqQosReport& queued = s.queue.at(i);
      if (queued.replace == 1 && queued.reportId == record.reportId) {
        queued = record;
        replaced = true;
        break;
      }
    }
  }
  if (!replaced) s.queue.push_back(record);
  FlushLocked(s);
}

void QelQosReporter::FlushLocked(Shared& s) {
  if (!s.connected || !s.sender) return;
  while (!s.queue.empty()) {
    bool accepted = false;
    try {
      accepted = s.sender(s.queue.front());
    } catch (...) {
      // Counted as a refusal: the record stays first and is offered again.
      accepted = false;
    }
    if (!accepted) return;
    s.queue.pop_front();
  }
}

void QelQosReporter::SetSender(const QosSender& sender) {
  Shared& s = *shared_;
  {
    QosSender previous;
    boost::mutex::scoped_lock lock(s.queueLock);
    previous.swap(s.sender);
    s.sender = sender;
    s.closed = false;
    lock.unlock();
    // previous is destroyed here, outside the lock, in case its state reaches back to us.
  }
  boost::mutex::scoped_lock threadGuard(s.threadLock);
  if (s.thread) return;
  try {
    boost::shared_ptr<std::atomic<bool>> stop = boost::make_shared<std::atomic<bool>>(false);
    s.thread = boost::make_shared<boost::thread>(
        platform::StartThread(boost::bind(&QelQosReporter::ReporterLoop, shared_, stop)));
    s.stopRequested = stop;
  } catch (...) {
    // No thread: reports still go out from Report and OnChannelConnected; timed tasks wait.
    s.thread.reset();
    s.stopRequested.reset();
  }
}

void QelQosReporter::OnChannelConnected() {
  Shared& s = *shared_;
  boost::mutex::scoped_lock lock(s.queueLock);
  s.connected = true;
  s.closed = false;
  FlushLocked(s);
}

void QelQosReporter::OnChannelDisconnected() {
  Shared& s = *shared_;
  boost::mutex::scoped_lock lock(s.queueLock);
  s.connected = false;
  s.closed = true;
  s.queue.clear();
}

void QelQosReporter::Stop() {
  Shared& s = *shared_;
  boost::shared_ptr<boost::thread> thread;
  {
    boost::mutex::scoped_lock threadGuard(s.threadLock);
    if (s.stopRequested) s.stopRequested->store(true);
    s.stopRequested.reset();
    thread.swap(s.thread);
  }
  if (thread && !platform::JoinFor(*thread, kStopJoinMs)) {
    // Still busy in a task: it holds its own share of the state and ends after that task.
    platform::DetachThread(*thread, 0);
  }

  std::list<ScheduledTask> tasks;
  {
    boost::mutex::scoped_lock lock(s.taskLock);
    tasks.swap(s.tasks);
  }
  tasks.clear();  // outside the lock: a task's captures may do anything when released

  QosSender sender;
  {
    boost::mutex::scoped_lock lock(s.queueLock);
    sender.swap(s.sender);
    s.connected = false;
    s.queue.clear();
  }
}

void QelQosReporter::RunOnce(uint32_t delayMs, const QosTask& task) { Schedule(delayMs, 0, task); }

void QelQosReporter::RunEvery(uint32_t periodMs, const QosTask& task) {
  if (periodMs == 0) return;
  Schedule(periodMs, periodMs, task);
}

void QelQosReporter::Schedule(uint32_t delayMs, uint32_t periodMs, const QosTask& task) {
  if (!task) return;
  ScheduledTask entry{task, platform::GetTickCount() + delayMs, periodMs};
  Shared& s = *shared_;
  boost::mutex::scoped_lock lock(s.taskLock);
  s.tasks.push_back(std::move(entry));
}

void QelQosReporter::RunDueTasks() { RunDueTasks(*shared_, nullptr, platform::GetTickCount()); }

void QelQosReporter::RunDueTasks(Shared& s, const std::atomic<bool>* stop, uint32_t now) {
  std::vector<QosTask> runList;
  {
    boost::mutex::scoped_lock lock(s.taskLock);
    for (auto it = s.tasks.begin(); it != s.tasks.end();) {
      // On the counter's rule for due ticks, so that delays work across its wrap.
      if (!platform::TickReached(now, it->due)) {
        ++it;
        continue;
      }
      runList.push_back(it->task);
      if (it->period != 0) {
        it->due = now + it->period;  // from this turn, not from the old due time
        ++it;
      } else {
        it = s.tasks.erase(it);
      }
    }
  }
  for (const QosTask& task : runList) {
    if (stop && stop->load()) return;
    try {
      task();
    } catch (...) {
      // A failing task must not end the timer for the others.
    }
  }
}

void QelQosReporter::ReporterLoop(const boost::shared_ptr<Shared>& shared,
                                  const boost::shared_ptr<std::atomic<bool>>& stop) {
  while (!stop->load()) {
    // Turns are kLoopSleepMs apart, counted from the start of each, so a turn's own work does not
    // push the next one back.
    const uint32_t turn = platform::GetTickCount();
    try {
      RunDueTasks(*shared, stop.get(), turn);
      if (stop->load()) break;
      boost::mutex::scoped_lock lock(shared->queueLock);
      FlushLocked(*shared);
    } catch (...) {
      // Nothing may leave the thread; a turn only throws when memory runs out, so try again.
    }
    platform::SleepUntil(turn + kLoopSleepMs);
  }
}
