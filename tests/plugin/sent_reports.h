// The quality reports a test's sender was handed, and what every start-up report holds: shared
// by the root seen in this program (root_test.cpp) and in the observed module
// (module_root_test.cpp).
#pragma once

#include <gtest/gtest.h>

#include <boost/thread/mutex.hpp>

#include <cstdint>
#include <vector>

#include "qos/qel_qos_report.h"

// Every record as the sender was handed it. Any thread.
class ReportLog {
 public:
  void Add(const tagZRQelReqQosReport& record) {
    boost::mutex::scoped_lock guard(lock_);
    records_.push_back(record);
  }
  std::vector<tagZRQelReqQosReport> WithId(uint32_t id) {
    boost::mutex::scoped_lock guard(lock_);
    std::vector<tagZRQelReqQosReport> out;
    for (const auto& record : records_) {
      if (record.reportId == id) out.push_back(record);
    }
    return out;
  }
  void Clear() {
    boost::mutex::scoped_lock guard(lock_);
    records_.clear();
  }

 private:
  boost::mutex lock_;
  std::vector<tagZRQelReqQosReport> records_;
};

// Start-up report 10040 of a helper core that came up: message type 3, added (not replacing),
// four numbers and one text; result 0, the host's version and the interface version 0x20260819.
// The attach time (the second number) and the file version (the text) are each test's own.
inline ::testing::AssertionResult IsStartUpReport(const tagZRQelReqQosReport& r,
                                                  uint32_t hostVersion) {
  ::testing::AssertionResult result = ::testing::AssertionSuccess();
  bool ok = true;
  auto expect = [&](bool holds, const char* what) {
    if (!holds) {
      if (ok) result = ::testing::AssertionFailure();
      result << (ok ? "" : "; ") << what;
      ok = false;
    }
  };
  expect(r.reportId == 10040u, "report id is not 10040");
  expect(r.messageType == 3u, "message type is not 3");
  expect(r.replace == 0u, "replaces");
  expect(r.intCount == 4u, "not four numbers");
  expect(r.stringCount == 1u, "not one text");
  expect(r.ints[0] == 0, "the helper core did not come up (result not 0)");
  expect(static_cast<uint32_t>(r.ints[2]) == hostVersion, "third number is not the host's version");
  expect(static_cast<uint32_t>(r.ints[3]) == 0x20260819u,
         "fourth number is not the interface version 0x20260819");
  return result;
}
