// The root and the unload of the observed plug-in module, as the host sees them: start-up
// report 10040 from module builds with and without a file version, the attach time taken by the
// module's load hook, and an unload that tears the root down while the reporter still sends.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "observed_plugin.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "recording_handler.h"
#include "sent_reports.h"
#include "support/process_counts.h"

namespace {

constexpr uint32_t kStartUp = 10040;
constexpr uint32_t kStatus = 10047;

class ModuleRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::clock_seam::Advance(0);  // the module's reporter thread sleeps on the seam
    observed::Reset();
  }
  void TearDown() override {
    plugin.Unload();
    platform::clock_seam::Reset();
  }
  observed::Plugin plugin;
};

TEST_F(ModuleRootTest, TwoAcceptedCallsSendOneStartUpReportWithTheFileVersion) {
  static const struct {
    const char* file;
    const char* version;
  } cases[] = {
      {QEL_OBSERVED_PLUGIN, "1.2.3.4"},
      {QEL_OBSERVED_PLUGIN_UNVERSIONED, "0.0.0.0"},
  };
  const uint32_t hostVersion = 0x20270101u;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    observed::Reset();
    ASSERT_TRUE(plugin.Load(c.file));
    ASSERT_EQ(plugin.CallIA(hostVersion), 1.0f);
    ASSERT_EQ(plugin.CallIA(hostVersion), 1.0f);
    const auto reports = observed::SentReports().WithId(kStartUp);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(IsStartUpReport(reports[0], hostVersion));
    EXPECT_STREQ(reports[0].strings[0], c.version);
    plugin.Unload();
  }
}

// The load hook takes the attach tick 500 ms before the wrap; IA comes 1000 ms after it. The
// counter stands still in between, so the time in the report is exact.
TEST_F(ModuleRootTest, AttachToReportTimeAcrossTheTickWrap) {
  platform::clock_seam::SetRate(0);
  platform::clock_seam::SetTickCount(0xFFFFFFFFu - 499u);
  ASSERT_TRUE(plugin.Load(QEL_OBSERVED_PLUGIN));
  platform::clock_seam::SetTickCount(1000);
  const float accepted = plugin.CallIA(kInterfaceVersion);
  platform::clock_seam::SetRate(1);  // the reporter thread sleeps on the counter
  ASSERT_EQ(accepted, 1.0f);
  const auto reports = observed::SentReports().WithId(kStartUp);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(static_cast<uint32_t>(reports[0].ints[1]), 1500u);
}

// A refused IA creates nothing; a helper core that fails is reported once and not retried, and
// its root is gone, so deliveries are dropped.
TEST_F(ModuleRootTest, RefusedAndFailedStarts) {
  auto handler = boost::make_shared<RecordingHandler>();
  observed::Host().observer = handler;
  observed::Host().helperFails = true;
  ASSERT_TRUE(plugin.Load(QEL_OBSERVED_PLUGIN));
  EXPECT_EQ(plugin.CallIA(kInterfaceVersion - 1), 0.0f);
  EXPECT_TRUE(observed::SentReports().WithId(kStartUp).empty());

  ASSERT_EQ(plugin.CallIA(kInterfaceVersion), 1.0f);
  observed::Host().helperFails = false;
  ASSERT_EQ(plugin.CallIA(kInterfaceVersion), 1.0f);
  const auto reports = observed::SentReports().WithId(kStartUp);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ints[0], 1);
  plugin.callbacks->OnWindowResize(800, 600, 0);
  EXPECT_TRUE(handler->resizes.empty());
}

// Unloading releases the root first: the helper core's last status report still goes out
// through the reporter, then the channel stops the reporter's thread. Nothing keeps running, and
// the next load starts from scratch.
TEST_F(ModuleRootTest, UnloadTearsTheRootDownBeforeTheReporter) {
  using process_counts::DescriptorCount;
  using process_counts::ThreadCount;
  const size_t threadsBefore = process_counts::BaselineThreadCount();
  // Descriptors count from the end of the first load: the system keeps what only the first start
  // of a module in a process makes (under Wine a directory object, that of named objects, and a
  // mutant).
  size_t descriptorsBefore = 0;
  for (size_t load = 0; load < 3; ++load) {
    SCOPED_TRACE(load);
    observed::Reset();
    ASSERT_TRUE(plugin.Load(QEL_OBSERVED_PLUGIN));
    ASSERT_EQ(plugin.CallIA(kInterfaceVersion), 1.0f);
    ASSERT_EQ(observed::SentReports().WithId(kStartUp).size(), 1u) << "a fresh root each load";
    EXPECT_GT(ThreadCount(), threadsBefore) << "the reporter thread runs";
    EXPECT_TRUE(observed::SentReports().WithId(kStatus).empty());

    plugin.Unload();
    const auto status = observed::SentReports().WithId(kStatus);
    ASSERT_EQ(status.size(), 1u) << "the root's teardown reported before the reporter stopped";
    EXPECT_EQ(status[0].replace, 1u);
    EXPECT_EQ(status[0].intCount, 11u);
    EXPECT_EQ(platform::GetModuleHandle(
                  std::filesystem::path(QEL_OBSERVED_PLUGIN).filename().u16string()),
              nullptr);
    EXPECT_EQ(process_counts::SettleTo(threadsBefore, ThreadCount), threadsBefore);
    // Nothing, the runtime's share of each load included.
    if (load == 0) descriptorsBefore = DescriptorCount();
    EXPECT_EQ(process_counts::SettleTo(descriptorsBefore, DescriptorCount), descriptorsBefore);
  }
}

// A process that exits with the module loaded tears the root down in its exit handlers: the
// helper core's last status report still goes out through the reporter. On Windows the system
// has ended the module's threads before its DllMain runs at process exit, possibly holding locks
// the teardown would wait for: the root is left alone there and the process just ends.
#if defined(_WIN32)
constexpr char kReportsAtExit[] = "sent 10040\n$";
#else
constexpr char kReportsAtExit[] = "sent 10040\nsent 10047\n";
#endif
TEST_F(ModuleRootTest, ProcessExitTearsTheRootDownBeforeTheReporter) {
  EXPECT_EXIT(
      {
        observed::Host().sender = [](const tagZRQelReqQosReport& record) {
          std::fprintf(stderr, "sent %u\n", static_cast<unsigned>(record.reportId));
          return true;
        };
        if (!plugin.Load(QEL_OBSERVED_PLUGIN) || plugin.CallIA(kInterfaceVersion) != 1.0f) {
          std::_Exit(3);
        }
        plugin.module = nullptr;  // never unloaded
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), kReportsAtExit);
}

}  // namespace
