// The process-wide quality reporter and the plug-in's only timer.
//
// Report and ReportLatest may be called from any thread. A report is written through the sender
// at once when the channel is connected, else it waits in a queue of at most 64 records (or is
// dropped while closed). Timed tasks run on the reporter thread, which wakes every 200 ms; no
// reporter lock is held while a task runs. The sender runs under the queue lock and must not
// call back into the reporter.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <list>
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
  void RunOnce(uint32_t delayMs, const QosTask& task);
  void RunEvery(uint32_t periodMs, const QosTask& task);
  void SetSender(const QosSender& sender);
  void OnChannelConnected();
  void OnChannelDisconnected();
  void Stop();

  // Builds the record as Report would (replace 0) or ReportLatest (replace 1).
  static tagZRQelReqQosReport BuildRecord(int32_t reportId, bool replace,
                                          const std::vector<int32_t>& ints,
                                          const std::vector<std::string>& texts);

  QelQosReporter();
  ~QelQosReporter();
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
  void FlushLocked();

  boost::shared_ptr<Shared> shared_;
};
