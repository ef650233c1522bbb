// What the helper core tests share: a scripted host, a reporter sender, a subject, and the
// fixture of the page-traffic cases that run against every bridge harness.
#pragma once

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/qel_event.h"
#include "core/qel_helper.h"
#include "fakes/frozen_clock.h"
#include "fakes/recording_channel.h"
#include "fakes/recording_qos_sender.h"
#include "helper_bridge_harness.h"
#include "host/host_functions.h"
#include "platform/clock.h"
#include "support/wait.h"

namespace helper_test {

constexpr int32_t kTeamReport = 10043;
constexpr int32_t kStatusReport = 10047;

inline constexpr char kInitEmpty[] =
    "{\"armyUnits\":[],\"benchItems\":[],\"traits\":[],\"type\":\"init\"}\n";
inline constexpr char kTicketFailed[] =
    "{\"success\":false,\"ticket\":\"\",\"type\":\"loginTicketResult\"}\n";

// What the host's team functions answer, and what they were given. The functions may be called
// on the library thread, hence the lock.
struct HostScript {
  enum AddAnswer { kId, kEmpty, kNull };
  AddAnswer addAnswer = kId;
  std::u16string addId = u"T42";
  uint8_t deleteAnswer = 1;
  uint32_t hostCallMs = 0;  // how long a call takes on the tick counter
  std::u16string lastName, lastCode, lastId;
  int calls = 0;
};
inline boost::mutex g_hostLock;
inline HostScript g_host;

inline QelHostText ScriptedAddTeam(QelHostText name, QelHostText code) {
  boost::mutex::scoped_lock lock(g_hostLock);
  ++g_host.calls;
  g_host.lastName = name;
  g_host.lastCode = code;
  if (g_host.hostCallMs != 0) platform::clock_seam::Advance(g_host.hostCallMs);
  switch (g_host.addAnswer) {
    case HostScript::kId:
      return g_host.addId.c_str();
    case HostScript::kEmpty:
      return u"";
    case HostScript::kNull:
      return nullptr;
  }
  return nullptr;
}

inline uint8_t ScriptedDeleteTeam(QelHostText id) {
  boost::mutex::scoped_lock lock(g_hostLock);
  ++g_host.calls;
  g_host.lastId = id;
  return g_host.deleteAnswer;
}

// The reporter's thread takes a turn every 200 ms of the tick counter. Under a FrozenClock every
// step must be at least one turn, or the reporter sleeps through it.
constexpr uint32_t kReporterTurnMs = 200;


// Makes the reporter's due tasks run: moves the tick counter on and waits until a marker task
// scheduled after everything else due by then has run on the reporter thread. Tasks due in the
// same turn run in the order they were scheduled, so everything due before has run too.
inline bool AdvanceAndSettle(uint32_t ms) {
  auto ran = std::make_shared<std::atomic<bool>>(false);
  QelQosReporter::Instance().RunOnce(ms, [ran] { *ran = true; });
  platform::clock_seam::Advance(ms);
  return WaitUntil([ran] { return ran->load(); });
}

inline QelGameInfo GameInfo(int64_t gameId, int32_t gameMode) {
  QelGameInfo info;
  info.gameId = gameId;
  info.gameMode = gameMode;
  return info;
}

// Host slots, reporter sender and subject for one test; the helper is made by the test.
class HelperTestBase {
 protected:
  HelperTestBase() : subject_(boost::make_shared<QelEventSubject>()) {
    {
      boost::mutex::scoped_lock lock(g_hostLock);
      g_host = HostScript();
    }
    HostFunctionTable().AddTeam = &ScriptedAddTeam;
    HostFunctionTable().DeleteTeam = &ScriptedDeleteTeam;
  }
  ~HelperTestBase() {
    helper_.reset();
    HostFunctionTable() = QelHostFunctions{};
  }

  QelHelper::ChannelFactory ChannelFactory() {
    return [this]() -> boost::shared_ptr<IQelClientChannel> {
      channel_ = boost::make_shared<RecordingChannel>();
      return channel_;
    };
  }

  std::vector<int32_t> LastStatusInts() {
    const std::vector<DecodedReport> status = reports_.Reports(kStatusReport);
    return status.empty() ? std::vector<int32_t>() : status.back().ints;
  }

  // Steered waits must begin after the clock seam is in use, so it is entered before the
  // reporter's thread starts, and left after it has stopped.
  struct ClockSeamInUse {
    ClockSeamInUse() { platform::clock_seam::Advance(0); }
    ~ClockSeamInUse() { platform::clock_seam::Reset(); }
  } clockSeam_;
  RecordingQosSender reports_;
  boost::shared_ptr<QelEventSubject> subject_;
  boost::shared_ptr<RecordingChannel> channel_;
  boost::shared_ptr<QelHelper> helper_;
};

// Page traffic. The cases (helper_page_test.cpp) run against every bridge that has a harness:
// each test program that compiles them instantiates the suite with its harnesses.
class HelperPageTest : public HelperTestBase, public ::testing::TestWithParam<BridgeHarnessMaker> {
 protected:
  HelperPageTest() : harness_(GetParam()()) {}
  // The helper, and with it its bridge, goes before the harness that the bridge may rely on.
  ~HelperPageTest() override { helper_.reset(); }

  // A fresh, initialised helper whose page is ready to talk.
  void StartHelper(bool withChannel = true) {
    helper_.reset();
    helper_ = boost::make_shared<QelHelper>(
        harness_->Factory(), withChannel ? ChannelFactory() : QelHelper::ChannelFactory());
    ASSERT_TRUE(helper_->Init(subject_));
    subject_->OnGameInfo(GameInfo(42, 1));
    ASSERT_TRUE(harness_->WaitReady());
  }

  // Sends one request and returns the one answer it must produce.
  std::string Ask(const std::string& request) {
    const size_t before = harness_->Received().size();
    harness_->SendFromPage(request);
    if (!harness_->WaitReceived(before + 1)) return "<no answer>";
    const std::vector<std::string> received = harness_->Received();
    return received.size() == before + 1 ? received.back() : "<more than one answer>";
  }

  std::unique_ptr<BridgeHarness> harness_;
};

}  // namespace helper_test
