// Installs itself as the sender of QelQosReporter::Instance() and decodes every record handed to
// it. Construct it before the code under test reports; its destructor stops the reporter (which
// also drops every scheduled task), so tests do not leak timers into each other.
#pragma once

#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qos/qel_qos_reporter.h"
#include "support/wait.h"

struct DecodedReport {
  int32_t reportId = 0;
  bool replace = false;
  std::vector<int32_t> ints;
  std::vector<std::string> texts;
};

class RecordingQosSender {
 public:
  std::function<void(const DecodedReport&)> onReport;

  RecordingQosSender() {
    QelQosReporter& reporter = QelQosReporter::Instance();
    reporter.SetSender([this](const tagZRQelReqQosReport& record) { return Accept(record); });
    reporter.OnChannelConnected();
  }
  ~RecordingQosSender() { QelQosReporter::Instance().Stop(); }
  RecordingQosSender(const RecordingQosSender&) = delete;
  RecordingQosSender& operator=(const RecordingQosSender&) = delete;

  std::vector<DecodedReport> Reports(int32_t reportId) const {
    std::vector<DecodedReport> out;
    boost::mutex::scoped_lock lock(mutex_);
    for (const DecodedReport& r : reports_)
      if (r.reportId == reportId) out.push_back(r);
    return out;
  }

  // Waits until `count` reports of the id have arrived (support/wait.h).
  bool WaitFor(int32_t reportId, size_t count) const {
    return WaitUntil([&] { return Reports(reportId).size() >= count; });
  }

 private:
  bool Accept(const tagZRQelReqQosReport& record) {
    DecodedReport r;
    r.reportId = static_cast<int32_t>(record.reportId);
    r.replace = record.replace != 0;
    for (uint32_t i = 0; i < record.intCount && i < 16; ++i) r.ints.push_back(record.ints[i]);
    for (uint32_t i = 0; i < record.stringCount && i < 4; ++i) r.texts.push_back(record.strings[i]);
    {
      boost::mutex::scoped_lock lock(mutex_);
      reports_.push_back(r);
    }
    if (onReport) onReport(r);
    return true;
  }

  mutable boost::mutex mutex_;
  std::vector<DecodedReport> reports_;
};
