// Start, load failures, stop and restart of the bridge against the test overlay library. Long
// waits run on the platform clock: the 300 s start limit sped up, the 2 s stop bound stopped and
// moved by hand.
#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "fakes/bridge_rig.h"
#include "fakes/frozen_clock.h"
#include "platform/clock.h"
#include "platform/keyboard.h"

namespace {

constexpr int32_t kInitResult = 10041;

TEST(BridgeStartTest, NullHelperIsRefused) {
  BridgeRig rig(FakeVariant::kFull);
  EXPECT_FALSE(rig.bridge->Start(nullptr));
  EXPECT_FALSE(rig.bridge->IsStarting());
}

TEST(BridgeStartTest, WaitsForTheSwapChainThenLoads) {
  BridgeRig rig(FakeVariant::kFull);
  rig.SetSwapChain(false);
  platform::clock_seam::SetRate(20);
  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  EXPECT_TRUE(rig.bridge->IsStarting());
  // A second start while starting creates nothing new.
  EXPECT_TRUE(rig.bridge->Start(&rig.owner));
  // Several polls go by without a swap chain.
  const uint32_t t0 = platform::GetTickCount();
  ASSERT_TRUE(WaitUntil([&] { return platform::GetTickCount() - t0 > 3000; }));
  EXPECT_FALSE(rig.bridge->IsRunning());
  EXPECT_TRUE(rig.control().Calls("MVX_Initialize").empty());

  rig.SetSwapChain(true);
  ASSERT_TRUE(WaitUntil([&] { return rig.bridge->IsRunning() && !rig.bridge->IsStarting(); }));
  ASSERT_EQ(rig.control().Calls("MVX_Initialize").size(), 1u);
  EXPECT_EQ(rig.control().Calls("MVX_Initialize")[0].args[0], 1);
  const auto context = rig.control().Calls("MVX_SetReportContext");
  ASSERT_EQ(context.size(), 1u);
  EXPECT_STREQ(context[0].text, "4242-777");
  EXPECT_EQ(context[0].args[2], 26);

  const auto init = rig.reports.Reports(kInitResult);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].ints[0], 0);
  EXPECT_EQ(init[0].ints[3], 0);   // nothing missing
  EXPECT_EQ(init[0].ints[4], 7);   // all three files present
  EXPECT_EQ(init[0].ints[7], 1);   // a button
  // Without a game there is no view yet, and the button waits for the page.
  EXPECT_EQ(rig.View().viewId, 0);
  EXPECT_EQ(rig.control().Calls("MVX_CreateButton").size(), 1u);
  EXPECT_EQ(rig.View().shownState, Hidden);
}

TEST(BridgeStartTest, GivesUpAfterFiveMinutesWithoutSwapChainAndTriesAgainOnStart) {
  BridgeRig rig(FakeVariant::kFull);
  rig.SetSwapChain(false);
  platform::clock_seam::SetRate(1000);
  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  ASSERT_TRUE(WaitUntil([&] { return !rig.bridge->IsStarting(); }));
  auto init = rig.reports.Reports(kInitResult);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].ints[0], -1);
  EXPECT_EQ(init[0].ints[2], 0);
  EXPECT_EQ(init[0].ints[3], 127);  // nothing bound yet
  EXPECT_GE(static_cast<uint32_t>(init[0].ints[1]), 300000u);
  EXPECT_FALSE(rig.bridge->IsRunning());

  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  ASSERT_TRUE(WaitUntil([&] { return !rig.bridge->IsStarting(); }));
  EXPECT_EQ(rig.reports.Reports(kInitResult).size(), 2u);
}

TEST(BridgeStartTest, EachLoadFailureIsReportedAndLeavesTheBridgeIdle) {
  static const struct {
    const char* name;
    FakeVariant variant;
    bool libraryFile;
    uint32_t initializeError;
    uint32_t createViewError;
    int32_t code;
    int32_t error;
  } cases[] = {
      {"missing file", FakeVariant::kFull, false, 0, 0, -2, 126},
      {"missing export", FakeVariant::kNoCreateView, true, 0, 0, -3, 127},
      {"initialize fails", FakeVariant::kFull, true, 1455, 0, -4, 1455},
      {"first view fails", FakeVariant::kFull, true, 0, 8, -5, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InstallOptions options;
    options.overlayLibrary = c.libraryFile;
    BridgeRig rig(c.variant, options);
    if (c.libraryFile) {
      ASSERT_TRUE(rig.control().loaded());
      rig.control().FailInitialize(c.initializeError);
      rig.control().FailCreateView(c.createViewError);
    }
    rig.bridge->SetGameMode(1090);
    ASSERT_TRUE(rig.bridge->Start(&rig.owner));
    ASSERT_TRUE(WaitUntil([&] { return !rig.bridge->IsStarting(); }));
    EXPECT_FALSE(rig.bridge->IsRunning());
    const auto init = rig.reports.Reports(kInitResult);
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0].ints[0], c.code);
    EXPECT_EQ(init[0].ints[2], c.error);
    EXPECT_EQ(rig.View().viewId, 0);
    if (c.libraryFile) {
      EXPECT_FALSE(rig.View().hasPageOwner);
      // Unloaded: the library was shut down and its handlers removed.
      EXPECT_FALSE(rig.control().Initialized());
      EXPECT_EQ(rig.control().Calls("MVX_Shutdown").size(), 1u);
    }
  }
}

// The first game information may come at any moment of the start-up, also after the library
// runs but before the worker does. It must never take the path meant for a bridge without a
// worker, which shows the view at once, before the page is ready, from the host's thread.
TEST(BridgeStartTest, AGameModeDuringStartUpLeavesTheViewToTheWorker) {
  BridgeRig rig(FakeVariant::kFull);
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    rig.bridge = boost::make_shared<QelOverlayBridge>();
    ASSERT_TRUE(rig.bridge->Start(&rig.owner));
    const QelOverlayBridge& bridge = *rig.bridge;
    auto workerRuns = [&] {
      return bridge.IsRunning() && bridge.PartsStatus().lifecycle.workerRuns;
    };
    // Game modes back to back, so that one lands between the library's start and the worker's.
    ASSERT_TRUE(WaitUntil([&] {
      for (int i = 0; i < 100000 && !workerRuns(); ++i) rig.bridge->SetGameMode(1090);
      return workerRuns();
    }));
    rig.bridge->SetGameMode(1090);  // also when the start-up was over before the first one
    ASSERT_TRUE(WaitUntil([&] { return rig.View().viewId > 0; }));
    const OverlayView::Status view = rig.View();
    EXPECT_FALSE(view.pageReady);
    EXPECT_FALSE(view.wantOpen);
    EXPECT_EQ(view.shownState, Hidden);
    EXPECT_TRUE(rig.reports.Reports(10042).empty());
    rig.Stop();
  }
  EXPECT_EQ(rig.DrawThreadsAfterStart().count(platform::GetCurrentThreadId()), 0u);
}

TEST(BridgeStopTest, StopTwiceThenStartAfresh) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.MakePageReady());
  ASSERT_TRUE(WaitUntil([] { return platform::key_source::InstalledHookCount() == 1; }));

  rig.bridge->Stop();
  EXPECT_FALSE(rig.bridge->IsRunning());
  EXPECT_EQ(rig.View().viewId, 0);
  EXPECT_EQ(rig.View().shownState, Hidden);
  EXPECT_EQ(OverlayHotkeys::Published(), nullptr);
  EXPECT_EQ(platform::key_source::InstalledHookCount(), 0u);
  EXPECT_FALSE(rig.control().Initialized());
  // The handlers were removed before the library was shut down.
  const auto calls = rig.control().Calls();
  size_t shutdownAt = 0, lastHandlerRemoval = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (std::strcmp(calls[i].name, "MVX_Shutdown") == 0) shutdownAt = i;
    if (std::strstr(calls[i].name, "Handler") != nullptr && calls[i].args[0] == 0) {
      lastHandlerRemoval = i;
    }
  }
  EXPECT_LT(lastHandlerRemoval, shutdownAt);
  rig.bridge->Stop();
  EXPECT_EQ(rig.control().Calls("MVX_Shutdown").size(), 1u);

  // A fresh start: polls, loads, reports again and creates a new view for the active game.
  ASSERT_TRUE(rig.StartRunning());
  EXPECT_EQ(rig.reports.Reports(kInitResult).size(), 2u);
  EXPECT_GT(rig.View().viewId, 0);
  EXPECT_EQ(rig.View().pageReady, 0);
  EXPECT_EQ(rig.control().Calls("MVX_CreateView").size(), 2u);
}

TEST(BridgeStopTest, AWorkerStuckInTheLibraryIsGivenUpAfterTwoSeconds) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  rig.control().BlockShowView(true);
  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(WaitUntil([&] { return rig.control().BlockedShowViews() == 1; }));

  ASSERT_TRUE(WaitUntil([] { return platform::key_source::InstalledHookCount() == 1; }));

  // The counter moves only when the test moves it. The keyboard thread goes first and at once
  // (its quit message takes no time on the counter); then the stop waits for the worker for
  // 2000 ms on the counter, not one less, and gives up on it.
  std::atomic<bool> stopped{false};
  {
    const FrozenClock frozen;
    std::thread stopper([&] {
      rig.bridge->Stop();
      stopped.store(true);
    });
    EXPECT_TRUE(WaitUntil([&] { return rig.Status().hotkeys.threadId == 0; }));
    platform::clock_seam::Advance(1999);
    EXPECT_FALSE(WaitUntil([&] { return stopped.load(); }, std::chrono::seconds(1)))
        << "gave up before 2 s";
    platform::clock_seam::Advance(1);
    EXPECT_TRUE(WaitUntil([&] { return stopped.load(); })) << "still waiting after 2 s";
    platform::clock_seam::Advance(60000);  // ends a wait that went on too long
    stopper.join();
  }
  EXPECT_FALSE(rig.bridge->IsRunning());
  EXPECT_TRUE(rig.Status().lifecycle.threadGivenUp);

  rig.control().BlockShowView(false);
#if defined(_WIN32)
  // Windows terminates a thread given up on: the worker never comes back out of the library,
  // so its call stays counted as blocked however long the library is left unblocked. A worker
  // that lived on would leave the call within a millisecond of the unblocking.
  EXPECT_FALSE(WaitUntil([&] { return rig.control().BlockedShowViews() != 1; },
                         std::chrono::seconds(2)))
      << "the worker came back out of the library";
#else
  // POSIX gives the worker up where it is, in the library: its call comes back into the
  // platform's call out, which ends the thread there.
  ASSERT_TRUE(WaitUntil([&] { return rig.control().BlockedShowViews() == 0; }));
#endif

  // A library given up on is not loaded again in this process, and the start-up says why.
  ASSERT_TRUE(rig.bridge->Start(&rig.owner));
  ASSERT_TRUE(WaitUntil([&] { return !rig.bridge->IsStarting(); }));
  EXPECT_FALSE(rig.bridge->IsRunning());
  const auto init = rig.reports.Reports(kInitResult);
  ASSERT_EQ(init.size(), 2u);
  EXPECT_EQ((std::vector<int32_t>{init[1].ints[0], init[1].ints[2], init[1].ints[3]}),
            (std::vector<int32_t>{-6, 0, 127}));
  EXPECT_EQ(rig.control().Calls("MVX_Initialize").size(), 1u);
}

}  // namespace
