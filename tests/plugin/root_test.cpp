// The root as IA creates it, in this program: report 10040 seen through a recording sender on
// this process's reporter, and what the root publishes. The module-level view of the same (file
// versions, attach time, unload) is in module_root_test.cpp.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/qel_helper.h"
#include "host/host_functions.h"
#include "platform/module.h"
#include "plugin/host_records.h"
#include "plugin/ostrav_qel.h"
#include "plugin/plugin_entry.h"
#include "qos/qel_qos_reporter.h"
#include "sent_reports.h"

namespace {

bool g_helperCoreFails = false;
// Whether the published subject still existed when the helper core was destroyed.
bool g_subjectAliveAtHelperTeardown = false;

ReportLog g_sent;

class RootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_helperCoreFails = false;
    g_rootCreated = 0;
    g_sent.Clear();
    QelQosReporter::Instance().SetSender([](const tagZRQelReqQosReport& record) {
      g_sent.Add(record);
      return true;
    });
    QelQosReporter::Instance().OnChannelConnected();
    OnProcessAttach();
  }
  void TearDown() override {
    ReleaseRoot();
    QelQosReporter::Instance().Stop();
    QelQosReporter::Instance().SetSender(QosSender());
  }

  float CallIA(uint32_t version) {
    QelHostFunctions* functions = nullptr;
    QelPluginCallbacks* callbacks = nullptr;
    int32_t functionsSize = 0, callbacksSize = 0;
    return IA(version, &functions, &functionsSize, &callbacks, &callbacksSize);
  }
};

TEST_F(RootTest, TwoAcceptedCallsSendOneStartUpReport) {
  const uint32_t hostVersion = 0x20270101u;
  ASSERT_EQ(CallIA(hostVersion), 1.0f);
  ASSERT_EQ(CallIA(hostVersion), 1.0f);
  const auto reports = g_sent.WithId(10040);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(IsStartUpReport(reports[0], hostVersion));
  ASSERT_TRUE(g_root);
  EXPECT_TRUE(g_root->subject);
  EXPECT_TRUE(g_root->helper);
  // The published subject is the root's, and the helper core is its handler.
  EXPECT_EQ(g_eventSubject.lock(), g_root->subject);
  EXPECT_EQ(QelEventSubjectTestPeer::HandlerCount(*g_root->subject), 1u);
}

TEST_F(RootTest, RefusedCallCreatesNoRoot) {
  EXPECT_EQ(CallIA(0x20260818u), 0.0f);
  EXPECT_FALSE(g_root);
  EXPECT_EQ(g_rootCreated, 0);
  EXPECT_TRUE(g_sent.WithId(10040).empty());
}

// A helper core that does not come up discards the root and is not retried; the callbacks then
// find no subject.
TEST_F(RootTest, FailedHelperCoreDiscardsTheRootOnce) {
  g_helperCoreFails = true;
  ASSERT_EQ(CallIA(0x20260819u), 1.0f);
  g_helperCoreFails = false;
  ASSERT_EQ(CallIA(0x20260819u), 1.0f);
  const auto reports = g_sent.WithId(10040);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].ints[0], 1);
  EXPECT_FALSE(g_root);
  EXPECT_TRUE(g_eventSubject.expired());
}

TEST_F(RootTest, ReleaseForgetsTheSubject) {
  ASSERT_EQ(CallIA(0x20260819u), 1.0f);
  ASSERT_FALSE(g_eventSubject.expired());
  ReleaseRoot();
  EXPECT_FALSE(g_root);
  EXPECT_TRUE(g_eventSubject.expired());
}

// The root releases the helper core before the subject: the core's teardown (its last report,
// its stops) runs while the subject it registered with still exists.
TEST_F(RootTest, ReleaseTearsDownTheHelperCoreBeforeTheSubject) {
  ASSERT_EQ(CallIA(0x20260819u), 1.0f);
  g_subjectAliveAtHelperTeardown = false;
  ReleaseRoot();
  EXPECT_TRUE(g_subjectAliveAtHelperTeardown);
}

TEST(ModuleFileVersionTest, NoModuleReadsAsZero) { EXPECT_EQ(ModuleFileVersion(nullptr), "0.0.0.0"); }

}  // namespace

namespace {
// Notes at its destruction whether the subject published before it was made is still there.
class ObservedHelper : public QelHelper {
 public:
  ObservedHelper()
      : QelHelper(QelHelper::BridgeFactory(), QelHelper::ChannelFactory()),
        subject_(g_eventSubject) {}
  ~ObservedHelper() override { g_subjectAliveAtHelperTeardown = !subject_.expired(); }

 private:
  boost::weak_ptr<QelEventSubject> subject_;
};
}  // namespace

// This program's helper core: no overlay bridge and no client channel, so that report 10040 is
// the only traffic on the reporter.
boost::shared_ptr<QelHelper> MakeHelperCore() {
  if (g_helperCoreFails) return boost::shared_ptr<QelHelper>();
  return boost::make_shared<ObservedHelper>();
}
