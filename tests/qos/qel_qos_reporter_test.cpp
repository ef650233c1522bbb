#include "qos/qel_qos_reporter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "support/wait.h"

namespace {

uint32_t ReadU32(const unsigned char* bytes, size_t offset) {
  return static_cast<uint32_t>(bytes[offset]) | static_cast<uint32_t>(bytes[offset + 1]) << 8 |
         static_cast<uint32_t>(bytes[offset + 2]) << 16 |
         static_cast<uint32_t>(bytes[offset + 3]) << 24;
}

// Checks every byte of a record: the header, the valid entries and the zeros after them.
void ExpectRecord(const tagZRQelReqQosReport& record, uint32_t id, uint32_t replace,
                  const std::vector<int32_t>& ints, const std::vector<std::string>& texts) {
  unsigned char bytes[sizeof(tagZRQelReqQosReport)];
  std::memcpy(bytes, &record, sizeof(bytes));
  EXPECT_EQ(ReadU32(bytes, 0), 3u);
  EXPECT_EQ(ReadU32(bytes, 4), id);
  EXPECT_EQ(ReadU32(bytes, 8), replace);
  ASSERT_EQ(ReadU32(bytes, 12), ints.size());
  ASSERT_EQ(ReadU32(bytes, 16), texts.size());
  for (size_t i = 0; i < 16; ++i) {
    const int32_t value = static_cast<int32_t>(ReadU32(bytes, 20 + 4 * i));
    EXPECT_EQ(value, i < ints.size() ? ints[i] : 0) << "int " << i;
  }
  for (size_t slot = 0; slot < 4; ++slot) {
    const unsigned char* start = bytes + 84 + 128 * slot;
    const std::string expected = slot < texts.size() ? texts[slot] : std::string();
    ASSERT_LE(expected.size(), 127u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(start), expected.size()), expected)
        << "slot " << slot;
    for (size_t b = expected.size(); b < 128; ++b) {
      ASSERT_EQ(start[b], 0) << "slot " << slot << " byte " << b;
    }
  }
}

// A sender that records what it was offered and what it accepted.
struct Recorder {
  std::mutex lock;
  std::vector<tagZRQelReqQosReport> offered;
  std::vector<tagZRQelReqQosReport> accepted;
  std::atomic<bool> accept{true};

  QosSender Sender() {
    return [this](const tagZRQelReqQosReport& record) {
      std::lock_guard<std::mutex> guard(lock);
      offered.push_back(record);
      if (!accept.load()) return false;
      accepted.push_back(record);
      return true;
    };
  }
  size_t AcceptedCount() {
    std::lock_guard<std::mutex> guard(lock);
    return accepted.size();
  }
  std::vector<tagZRQelReqQosReport> Accepted() {
    std::lock_guard<std::mutex> guard(lock);
    return accepted;
  }
  std::vector<tagZRQelReqQosReport> Offered() {
    std::lock_guard<std::mutex> guard(lock);
    return offered;
  }
};

class QosReporterTest : public ::testing::Test {
 protected:
  // Reporter threads sleep on the seam from their first turn, so a test may move the clock.
  void SetUp() override { platform::clock_seam::Advance(0); }
  void TearDown() override {
    reporter.reset();
    platform::clock_seam::Reset();
  }

  std::unique_ptr<QelQosReporter> reporter = std::make_unique<QelQosReporter>();
  Recorder recorder;
};

// --- building the record ---

TEST(QosRecordTest, FieldsAtTheirOffsets) {
  const tagZRQelReqQosReport record =
      QelQosReporter::BuildRecord(10043, false, {0, 25, -7, 3, 1}, {"TEAM-CODE", ""});
  ExpectRecord(record, 10043, 0, {0, 25, -7, 3, 1}, {"TEAM-CODE", ""});
  ExpectRecord(QelQosReporter::BuildRecord(10047, true, {}, {}), 10047, 1, {}, {});
}

TEST(QosRecordTest, CutsIntegersAndTexts) {
  std::vector<int32_t> twenty;
  for (int32_t i = 0; i < 20; ++i) twenty.push_back(100 - i);
  const std::vector<int32_t> firstSixteen(twenty.begin(), twenty.begin() + 16);
  const std::string utf8Cut = std::string(126, 'a') + "\xC3\xA9";  // 128 bytes, é straddles 127

  static const struct {
    const char* name;
    std::vector<int32_t> ints;
    std::vector<std::string> texts;
    std::vector<int32_t> expectedInts;
    std::vector<std::string> expectedTexts;
  } cases[] = {
      {"twenty ints", twenty, {}, firstSixteen, {}},
      {"six texts", {}, {"a", "b", "c", "d", "e", "f"}, {}, {"a", "b", "c", "d"}},
      {"200-byte text", {}, {std::string(200, 'x')}, {}, {std::string(127, 'x')}},
      {"127-byte text kept", {}, {std::string(127, 'y')}, {}, {std::string(127, 'y')}},
      {"cut inside UTF-8", {}, {utf8Cut}, {}, {utf8Cut.substr(0, 127)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectRecord(QelQosReporter::BuildRecord(10040, false, c.ints, c.texts), 10040, 0,
                 c.expectedInts, c.expectedTexts);
  }
}

// --- queue and sender ---

TEST_F(QosReporterTest, KeepsTheLast64ReportsAndSendsThemInOrderOnConnect) {
  reporter->SetSender(recorder.Sender());
  for (int32_t i = 0; i < 70; ++i) reporter->Report(10042, {i}, {});
  EXPECT_EQ(recorder.AcceptedCount(), 0u);  // not connected yet

  reporter->OnChannelConnected();
  const std::vector<tagZRQelReqQosReport> sent = recorder.Accepted();
  ASSERT_EQ(sent.size(), 64u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ExpectRecord(sent[i], 10042, 0, {static_cast<int32_t>(i + 6)}, {});
  }

  reporter->Report(10043, {1}, {"x"});  // connected: written at once, on this thread
  ASSERT_EQ(recorder.AcceptedCount(), 65u);
  ExpectRecord(recorder.Accepted().back(), 10043, 0, {1}, {"x"});
}

TEST_F(QosReporterTest, ReportLatestReplacesOnlyAQueuedLatestRecordInPlace) {
  reporter->SetSender(recorder.Sender());
  reporter->Report(10043, {1}, {});
  reporter->ReportLatest(10047, {1, 1}, {"run-1"});
  reporter->Report(10043, {2}, {});
  reporter->ReportLatest(10047, {2, 2}, {"run-2", "77"});
  reporter->Report(10046, {3}, {});
  reporter->ReportLatest(10046, {4}, {});  // matches only a Report record: appended

  reporter->OnChannelConnected();
  const std::vector<tagZRQelReqQosReport> sent = recorder.Accepted();
  ASSERT_EQ(sent.size(), 5u);
  ExpectRecord(sent[0], 10043, 0, {1}, {});
  ExpectRecord(sent[1], 10047, 1, {2, 2}, {"run-2", "77"});
  ExpectRecord(sent[2], 10043, 0, {2}, {});
  ExpectRecord(sent[3], 10046, 0, {3}, {});
  ExpectRecord(sent[4], 10046, 1, {4}, {});
}

TEST_F(QosReporterTest, ReplacedRecordIsNotCountedAgainstTheBound) {
  reporter->SetSender(recorder.Sender());
  reporter->ReportLatest(10047, {0}, {});
  for (int32_t i = 1; i < 64; ++i) reporter->Report(10042, {i}, {});
  reporter->ReportLatest(10047, {64}, {});  // queue full, but this replaces: nothing dropped

  reporter->OnChannelConnected();
  const std::vector<tagZRQelReqQosReport> sent = recorder.Accepted();
  ASSERT_EQ(sent.size(), 64u);
  ExpectRecord(sent[0], 10047, 1, {64}, {});
  ExpectRecord(sent[63], 10042, 0, {63}, {});
}

TEST_F(QosReporterTest, RefusedRecordStaysFirstAndIsOfferedAgain) {
  recorder.accept = false;
  reporter->SetSender(recorder.Sender());
  reporter->OnChannelConnected();
  reporter->Report(10041, {1}, {});
  reporter->Report(10041, {2}, {});
  for (const tagZRQelReqQosReport& offered : recorder.Offered()) {
    ExpectRecord(offered, 10041, 0, {1}, {});
  }
  ASSERT_GE(recorder.Offered().size(), 2u);  // one offer per Report, both times the first record

  // The reporter thread retries without a new report.
  recorder.accept = true;
  ASSERT_TRUE(WaitUntil([&] { return recorder.AcceptedCount() == 2; }));
  reporter->Report(10041, {3}, {});
  const std::vector<tagZRQelReqQosReport> sent = recorder.Accepted();
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) ExpectRecord(sent[i], 10041, 0, {static_cast<int32_t>(i + 1)}, {});
}

TEST_F(QosReporterTest, ThrowingSenderCountsAsRefusal) {
  std::atomic<int> calls{0};
  reporter->SetSender([&](const tagZRQelReqQosReport&) -> bool {
    if (calls++ == 0) throw std::runtime_error("pipe gone");
    return true;
  });
  reporter->OnChannelConnected();
  reporter->Report(10041, {1}, {});  // must not throw to the reporting thread
  reporter->Report(10041, {2}, {});
  EXPECT_GE(calls.load(), 3);  // the first record offered twice, then the second
}

TEST_F(QosReporterTest, DropsReportsWhileClosedUntilConnectedOrNewSender) {
  reporter->SetSender(recorder.Sender());
  reporter->Report(10040, {1}, {});  // queued, then emptied by the disconnection
  reporter->OnChannelDisconnected();
  reporter->Report(10040, {2}, {});  // dropped
  reporter->OnChannelConnected();
  EXPECT_EQ(recorder.AcceptedCount(), 0u);
  reporter->Report(10040, {3}, {});
  ASSERT_EQ(recorder.AcceptedCount(), 1u);
  ExpectRecord(recorder.Accepted()[0], 10040, 0, {3}, {});

  // SetSender also ends the closed state; reports wait until the next connection.
  reporter->OnChannelDisconnected();
  reporter->Report(10040, {4}, {});
  Recorder second;
  reporter->SetSender(second.Sender());
  reporter->Report(10040, {5}, {});
  EXPECT_EQ(second.AcceptedCount(), 0u);
  reporter->OnChannelConnected();
  ASSERT_EQ(second.AcceptedCount(), 1u);
  ExpectRecord(second.Accepted()[0], 10040, 0, {5}, {});
  EXPECT_EQ(recorder.AcceptedCount(), 1u);
}

TEST_F(QosReporterTest, StopThenSetSenderStartsAfreshThreadWithNothingLeft) {
  std::atomic<int> oldTask{0};
  reporter->SetSender(recorder.Sender());
  reporter->Report(10040, {1}, {});
  reporter->RunOnce(60000, [&] { ++oldTask; });
  reporter->RunEvery(60000, [&] { ++oldTask; });
  reporter->Stop();

  Recorder second;
  reporter->SetSender(second.Sender());
  platform::clock_seam::Advance(120000);  // the old tasks would be due now
  std::atomic<bool> marker{false};
  reporter->RunOnce(0, [&] { marker = true; });
  ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));  // a thread runs again
  EXPECT_EQ(oldTask.load(), 0);

  reporter->OnChannelConnected();
  EXPECT_EQ(second.AcceptedCount(), 0u);  // the queue was emptied
  reporter->Report(10040, {2}, {});
  ASSERT_EQ(second.AcceptedCount(), 1u);
  ExpectRecord(second.Accepted()[0], 10040, 0, {2}, {});
  EXPECT_EQ(recorder.AcceptedCount(), 0u);  // the old sender is gone
}

// --- timer ---

TEST_F(QosReporterTest, RunOnceWithDelay0RunsOnceOnTheReporterThread) {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> onceThread{0};
  std::atomic<uint32_t> laterThread{0};
  reporter->SetSender(recorder.Sender());
  reporter->RunOnce(0, [&] {
    onceThread = platform::GetCurrentThreadId();
    ++runs;
  });
  ASSERT_TRUE(WaitUntil([&] { return runs.load() == 1; }));

  // Two later turns prove the task was not kept.
  for (int turn = 0; turn < 2; ++turn) {
    std::atomic<bool> marker{false};
    reporter->RunOnce(0, [&] {
      laterThread = platform::GetCurrentThreadId();
      marker = true;
    });
    ASSERT_TRUE(WaitUntil([&] { return marker.load(); }));
  }
  EXPECT_EQ(runs.load(), 1);
  EXPECT_NE(onceThread.load(), platform::GetCurrentThreadId());
  EXPECT_EQ(onceThread.load(), laterThread.load());
}

TEST_F(QosReporterTest, RunEveryRepeatsOnThePeriodOnTheReporterThread) {
  platform::clock_seam::SetRate(1000);  // 300 s pass in 0.3 s
  std::mutex lock;
  std::vector<uint32_t> ticks;
  const uint32_t scheduled = platform::GetTickCount();
  reporter->SetSender(recorder.Sender());
  reporter->RunEvery(300000, [&] {
    std::lock_guard<std::mutex> guard(lock);
    ticks.push_back(platform::GetTickCount());
  });
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return ticks.size() >= 3;
  }));
  reporter->Stop();
  std::lock_guard<std::mutex> guard(lock);
  // A run reads the counter a little after its turn found it due, so the readings of two runs
  // may lie closer than a period; the k-th run still comes at least k+1 periods after scheduling.
  for (size_t k = 0; k < ticks.size(); ++k) {
    EXPECT_GE(ticks[k] - scheduled, 300000u * static_cast<uint32_t>(k + 1)) << k;
  }
}

// The cases below drive the timer by hand: a reporter without a sender has no thread.

TEST_F(QosReporterTest, PeriodIsMeasuredFromTheTurnThatFoundTheTaskDue) {
  int runs = 0;
  reporter->RunEvery(300000, [&] { ++runs; });
  platform::clock_seam::Advance(290000);
  reporter->RunDueTasks();
  EXPECT_EQ(runs, 0);
  platform::clock_seam::Advance(20000);  // found due 10 s late
  reporter->RunDueTasks();
  EXPECT_EQ(runs, 1);
  platform::clock_seam::Advance(295000);  // past the old due time + period, not 300 s after the run
  reporter->RunDueTasks();
  EXPECT_EQ(runs, 1);
  platform::clock_seam::Advance(10000);
  reporter->RunDueTasks();
  EXPECT_EQ(runs, 2);
}

TEST_F(QosReporterTest, Period0AndEmptyTasksNeverRun) {
  int runs = 0;
  reporter->RunEvery(0, [&] { ++runs; });
  reporter->RunOnce(0, QosTask());
  reporter->RunEvery(1000, QosTask());
  platform::clock_seam::Advance(600000);
  reporter->RunDueTasks();
  reporter->RunDueTasks();
  EXPECT_EQ(runs, 0);
}

TEST_F(QosReporterTest, DueTimeAcrossTheTickWrap) {
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 999);
  int once = 0;
  int every = 0;
  reporter->RunOnce(3000, [&] { ++once; });
  reporter->RunEvery(3000, [&] { ++every; });
  reporter->RunDueTasks();  // due ~2000 after the wrap; a plain unsigned compare would run it now
  EXPECT_EQ(once + every, 0);
  platform::clock_seam::Advance(1500);  // wrapped, still short of the delay
  reporter->RunDueTasks();
  EXPECT_EQ(once + every, 0);
  platform::clock_seam::Advance(2000);
  reporter->RunDueTasks();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(every, 1);
  platform::clock_seam::Advance(3500);
  reporter->RunDueTasks();
  EXPECT_EQ(once, 1);
  EXPECT_EQ(every, 2);
}

TEST_F(QosReporterTest, TasksMayReportAndScheduleAndThrowingOnesDoNotStopTheTimer) {
  reporter->SetSender(recorder.Sender());
  reporter->OnChannelConnected();
  std::atomic<bool> scheduledRan{false};
  reporter->RunOnce(0, [] { throw std::runtime_error("task failed"); });
  reporter->RunOnce(0, [] { throw 7; });
  reporter->RunOnce(0, [&] {
    reporter->Report(10049, {1}, {});
    reporter->RunOnce(0, [&] { scheduledRan = true; });
  });
  ASSERT_TRUE(WaitUntil([&] { return scheduledRan.load(); }));
  ASSERT_EQ(recorder.AcceptedCount(), 1u);
  ExpectRecord(recorder.Accepted()[0], 10049, 0, {1}, {});

  std::atomic<bool> later{false};
  reporter->RunOnce(0, [&] { later = true; });
  EXPECT_TRUE(WaitUntil([&] { return later.load(); }));
}

TEST_F(QosReporterTest, StopGivesUpOnABusyTaskAfter2SecondsAndSurvivesDestruction) {
  platform::clock_seam::SetRate(50);  // 2 s pass in 40 ms; the task's 60 s in 1.2 s
  struct Probe {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
  };
  auto probe = std::make_shared<Probe>();
  std::weak_ptr<Probe> watch = probe;
  reporter->SetSender(recorder.Sender());
  reporter->RunOnce(0, [probe] {
    probe->started = true;
    platform::Sleep(60000);
    probe->finished = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return probe->started.load(); }));

  const uint32_t before = platform::GetTickCount();
  reporter->Stop();
  const uint32_t took = platform::GetTickCount() - before;
  EXPECT_GE(took, 2000u);
  EXPECT_FALSE(probe->finished.load()) << "Stop waited for the task (" << took << " ms)";

  // The detached thread ends on its own after the task; its state must outlive the reporter.
  reporter.reset();
  std::shared_ptr<Probe> keep = probe;
  probe.reset();
  ASSERT_TRUE(WaitUntil([&] { return keep->finished.load(); }));
  keep.reset();
  EXPECT_TRUE(WaitUntil([&] { return watch.expired(); }));  // the thread let go of its task
}

TEST_F(QosReporterTest, ThreadGivenUpOnStaysStoppedWhenANewOneStarts) {
  platform::clock_seam::SetRate(50);
  std::atomic<bool> started{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> sameTurnTask{false};
  // Both are due at the first turn, so they share its run list.
  reporter->RunOnce(0, [&] {
    started = true;
    platform::Sleep(60000);
    finished = true;
  });
  reporter->RunOnce(0, [&] { sameTurnTask = true; });
  reporter->SetSender(recorder.Sender());
  ASSERT_TRUE(WaitUntil([&] { return started.load(); }));
  reporter->Stop();
  ASSERT_FALSE(finished.load());

  Recorder second;
  reporter->SetSender(second.Sender());
  std::mutex lock;
  std::vector<uint32_t> threads;
  reporter->RunEvery(1000, [&] {
    std::lock_guard<std::mutex> guard(lock);
    threads.push_back(platform::GetCurrentThreadId());
  });
  ASSERT_TRUE(WaitUntil([&] { return finished.load(); }));
  size_t seen = 0;
  {
    std::lock_guard<std::mutex> guard(lock);
    seen = threads.size();
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> guard(lock);
    return threads.size() >= seen + 5;
  }));
  reporter->Stop();
  EXPECT_FALSE(sameTurnTask.load());  // stopped before it came up
  std::lock_guard<std::mutex> guard(lock);
  for (uint32_t id : threads) EXPECT_EQ(id, threads[0]);  // the old thread did not resume
}

}  // namespace
