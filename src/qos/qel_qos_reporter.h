// The process-wide quality reporter and the plug-in's only timer.
//
// Threads:
// - Report, ReportLatest, RunOnce and RunEvery may be called from any thread, the reporter
//   thread (from tasks) included.
// - OnChannelConnected and OnChannelDisconnected come from the client channel's thread;
//   SetSender and Stop from whatever thread starts or stops the channel. Stop must not be
//   called from a task (it would wait for its own thread; it then only detaches it).
// - RunDueTasks is the reporter thread's turn; tests call it directly on a reporter that has no
//   thread (no SetSender yet).
//
// A report is written through the sender at once when the channel is connected, else it waits
// in a queue of at most 64 records (oldest dropped first), or is dropped while closed. Timed tasks
// run on the reporter thread, which takes a turn every 200 ms of the tick counter, counted from the
// start of the last one; no reporter lock is held while a task runs, so a task may report and
// schedule. The queue lock and the task lock are never held at the same time. The sender runs under the queue lock and must not call back into the reporter; a
// sender that throws counts as one that refused. Exceptions thrown by tasks are dropped.
//
// Lifetime: Instance creates the reporter on the first call (concurrent first calls create it
// once) as a function-local static, so it lives until the module is unloaded; its destruction
// runs Stop. Everything that reports or schedules must be finished by then: the plug-in's
// teardown releases its root object before static destruction. Separate instances (the
// constructor is public) serve tests.
//
// The reporter thread owns a share of the reporter's state. When Stop gives up on it after 2 s
// (a task still running), the detached thread keeps that state alive, ends at its next look at
// its stop flag and runs no further task; a later SetSender starts a fresh thread with a flag of
// its own, so a late thread never comes back to life.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "qos/qel_qos_report.h"

using QosSender = boost::function<bool(const tagZRQelReqQosReport&)>;
using QosTask = boost::function<void()>;

class QelQosReporter {
 public:
  static QelQosReporter& Instance();

  void Report(int32_t reportId, const std::vector<int32_t>& ints,
              const std::vector<std::string>& texts);
  // As Report, but a queued ReportLatest record of the same id is replaced in place.
  void ReportLatest(int32_t reportId, const std::vector<int32_t>& ints,
                    const std::vector<std::string>& texts);
  // Runs task once, delayMs after the call (0: at the loop's next turn). Empty tasks are ignored.
  void RunOnce(uint32_t delayMs, const QosTask& task);
  // Runs task every periodMs, the first time one period after the call; each next run is one
  // period after the turn that found the previous one due. Empty tasks and period 0 are ignored.
  void RunEvery(uint32_t periodMs, const QosTask& task);
  // Stores the sender, leaves the closed state and starts the reporter thread if none runs.
  void SetSender(const QosSender& sender);
  void OnChannelConnected();
  // Empties the queue; new reports are dropped until OnChannelConnected or SetSender.
  void OnChannelDisconnected();
  // Ends the thread (joined within 2 s, else detached), drops all tasks, the sender and the queue.
  void Stop();

  // Builds the record as Report would (replace 0) or ReportLatest (replace 1).
  static tagZRQelReqQosReport BuildRecord(int32_t reportId, bool replace,
                                          const std::vector<int32_t>& ints,
                                          const std::vector<std::string>& texts);

  QelQosReporter();
  ~QelQosReporter();  // NOLINT(bugprone-exception-escape): only a broken mutex throws
  QelQosReporter(const QelQosReporter&) = delete;
  QelQosReporter& operator=(const QelQosReporter&) = delete;

  // One turn of the timer; the reporter thread calls it every 200 ms.
  void RunDueTasks();

 private:
  struct ScheduledTask {
    QosTask task;
    uint32_t due;
    uint32_t period;
  };
  struct Shared;  // what the reporter thread uses; outlives a detached thread

  void Enqueue(const tagZRQelReqQosReport& record);
  void Schedule(uint32_t delayMs, uint32_t periodMs, const QosTask& task);
  static void FlushLocked(Shared& shared);
  // Runs what is due at `now`. stop, when given, is looked at before each task: a thread that was
  // given up on runs no more.
  static void RunDueTasks(Shared& shared, const std::atomic<bool>* stop, uint32_t now);
  static void ReporterLoop(const boost::shared_ptr<Shared>& shared,
                           const boost::shared_ptr<std::atomic<bool>>& stop);

  boost::shared_ptr<Shared> shared_;
};
