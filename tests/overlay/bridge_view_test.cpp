// What the bridge puts on screen: the shown-state machine, page messages, the ready time-out,
// resizes and the library variants without optional exports. Every scenario also checks that,
// once the worker runs, only the worker shows, hides, creates or moves anything.
#include <gtest/gtest.h>

#include <chrono>

#include "fakes/bridge_rig.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/module.h"

namespace {

// Report ids looked up in the recording sender. The position of a value inside `ints` depends on
// the id, so each test indexes it for its own report.
constexpr int32_t kShown = 10042;
constexpr int32_t kReadyResult = 10045;
constexpr int32_t kRectApplied = 10046;
constexpr int32_t kDiagnostic = 10049;

// Views and buttons go through the same MVX_ShowView and MVX_SetViewRect calls and differ only in
// the id in args[0]. The filter does not suit MVX_CreateView, whose args[0] is the x position.
std::vector<FakeOverlayCall> CallsFor(const BridgeRig& rig, const char* name, int32_t id) {
  std::vector<FakeOverlayCall> out;
  for (const FakeOverlayCall& call : rig.control().Calls(name)) {
    if (call.args[0] == id) out.push_back(call);
  }
  return out;
}

// Returns false and leaves `*show` alone when the id was never shown or hidden, so a caller can
// tell "no call" from "hidden", which is 0.
bool LastShow(const BridgeRig& rig, int32_t id, int32_t* show) {
  const auto calls = CallsFor(rig, "MVX_ShowView", id);
  if (calls.empty()) return false;
  *show = calls.back().args[1];
  return true;
}

// Waits until exactly `count` calls of `name` are recorded (and stay so for a moment).
bool WaitForCallCount(const BridgeRig& rig, const char* name, size_t count) {
  if (!WaitUntil([&] { return rig.control().Calls(name).size() >= count; })) return false;
  return !WaitUntil([&] { return rig.control().Calls(name).size() > count; },
                    std::chrono::milliseconds(20));
}

// Draw calls on the start thread are already left out, because a view made during start-up comes
// from there. No draw call at all passes too, so a test that needs the worker to have drawn must
// check that itself.
void ExpectOnlyTheWorkerDraws(const BridgeRig& rig) {
  const std::set<uint32_t> threads = rig.DrawThreadsAfterStart();
  EXPECT_LE(threads.size(), 1u) << "show/hide/create/move calls came from several threads";
  EXPECT_EQ(threads.count(platform::GetCurrentThreadId()), 0u);
}

class BridgeViewTest : public ::testing::Test {
 protected:
  // Runs after the rig in the test body is gone. The steered clock is set through free functions,
  // so a rate left on would carry over into the next test.
  void TearDown() override { platform::clock_seam::Reset(); }
};

TEST_F(BridgeViewTest, ShownStatesFollowReadyAndRequests) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  const int32_t view = rig.View().viewId;
  const int32_t button = rig.View().buttonId;
  ASSERT_GT(button, 0);

  const auto created = rig.control().Calls("MVX_CreateView");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args[4], 0);  // hidden until the page is ready
  EXPECT_EQ(Narrow(created[0].wideText).substr(Narrow(created[0].wideText).size() - 14),
            "game_mode=1090");
  EXPECT_EQ(created[0].threadId, rig.InitThreadId());
  const auto zorder = rig.control().Calls("MVX_SetViewZOrder");
  ASSERT_EQ(zorder.size(), 1u);
  EXPECT_EQ(zorder[0].args[1], 10);
  EXPECT_EQ(Narrow(rig.control().Calls("MVX_CreateButton")[0].wideText),
            rig.folder.directory() + "qel_helper_btn" +
                static_cast<char>(platform::kPathSeparator) + "normal.png");

  // Nothing opens before the page is ready.
  rig.bridge->RequestVisible(true, "button_click");
  EXPECT_EQ(rig.View().wantOpen, 0);

  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(rig.WaitShown(ButtonShown));
  int32_t shown = -1;
  ASSERT_TRUE(LastShow(rig, button, &shown));
  EXPECT_EQ(shown, 1);
  ASSERT_EQ(rig.owner.Requests().size(), 1u);  // "ready" is handed on as well
  EXPECT_EQ(rig.reports.Reports(kReadyResult).size(), 1u);
  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  EXPECT_EQ(rig.owner.Requests().size(), 2u);
  EXPECT_EQ(rig.reports.Reports(kReadyResult).size(), 1u);

  ASSERT_TRUE(rig.control().FireButtonEvent(5));
  ASSERT_TRUE(rig.WaitShown(ViewShown));
  ASSERT_TRUE(LastShow(rig, view, &shown));
  EXPECT_EQ(shown, 1);
  ASSERT_TRUE(LastShow(rig, button, &shown));
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(rig.control().Calls("MVX_SetBrowserFrameRate").back().args[1], 30);
  // Focus follows the shown state, after it is set.
  EXPECT_TRUE(WaitForCallCount(rig, "MVX_SetFocusView", 1));
  ASSERT_TRUE(rig.reports.WaitFor(kShown, 1));
  EXPECT_EQ(rig.reports.Reports(kShown)[0].ints[0], 1);  // by the button

  // Asking again while open only notes the trigger.
  const size_t before = rig.control().CallCount();
  rig.bridge->RequestVisible(true, "other");
  EXPECT_EQ(rig.View().showTrigger, 0);
  EXPECT_EQ(rig.control().CallCount(), before);

  rig.bridge->RequestVisible(false, "hotkey_esc");
  ASSERT_TRUE(rig.WaitShown(ButtonShown));
  ASSERT_TRUE(WaitUntil([&] {
    return !rig.control().Calls("MVX_SetBrowserFrameRate").empty() &&
           rig.control().Calls("MVX_SetBrowserFrameRate").back().args[1] == 2;
  }));
  EXPECT_TRUE(WaitForCallCount(rig, "MVX_ClearFocus", 2));
  ExpectOnlyTheWorkerDraws(rig);
}

// The show, rate and focus calls from the `from`-th recorded call on, as "ShowView(view,1)",
// "SetBrowserFrameRate(view,30)", "SetFocusView(view)", "ClearFocus()".
std::vector<std::string> ShownCalls(const BridgeRig& rig, size_t from) {
  const int32_t view = rig.View().viewId;
  const int32_t button = rig.View().buttonId;
  auto id = [&](int32_t value) {
    return value == view ? std::string("view") : value == button ? "button" : std::to_string(value);
  };
  std::vector<std::string> out;
  const std::vector<FakeOverlayCall> calls = rig.control().Calls();
  for (size_t i = from; i < calls.size(); ++i) {
    const FakeOverlayCall& c = calls[i];
    const std::string name = std::string(c.name).substr(4);  // without "MVX_"
    if (name == "ShowView" || name == "SetBrowserFrameRate") {
      out.push_back(name + "(" + id(c.args[0]) + "," + std::to_string(c.args[1]) + ")");
    } else if (name == "SetFocusView") {
      out.push_back(name + "(" + id(c.args[0]) + ")");
    } else if (name == "ClearFocus") {
      out.push_back(name + "()");
    }
  }
  return out;
}

using Calls = std::vector<std::string>;

// Opening: the shown rate first, the button hidden before the view shows, then the focus.
// Closing: the view hidden first, then the button back, the hidden rate, the focus cleared.
TEST_F(BridgeViewTest, OpeningAndClosingCallTheLibraryInOrder) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.MakePageReady());
  // MakePageReady returns once the shown state is right, but clearing the focus comes after that.
  // Waiting for this last call makes the list below complete.
  ASSERT_TRUE(WaitUntil([&] { return !rig.control().Calls("MVX_ClearFocus").empty(); }));
  // The leading rate of 30 belongs to the creation of the view. The other four calls are the
  // switch to the button, the same four as for closing.
  EXPECT_EQ(ShownCalls(rig, 0),
            (Calls{"SetBrowserFrameRate(view,30)", "ShowView(view,0)", "ShowView(button,1)",
                   "SetBrowserFrameRate(view,2)", "ClearFocus()"}));

  size_t from = rig.control().CallCount();
  rig.bridge->RequestVisible(true, "button_click");
  // Each switch makes four calls of these kinds, so the fourth marks its end. The list is then
  // built afresh, and a fifth call recorded by then would fail the comparison.
  ASSERT_TRUE(WaitUntil([&] { return ShownCalls(rig, from).size() == 4; }));
  EXPECT_EQ(ShownCalls(rig, from), (Calls{"SetBrowserFrameRate(view,30)", "ShowView(button,0)",
                                          "ShowView(view,1)", "SetFocusView(view)"}));

  from = rig.control().CallCount();
  rig.bridge->RequestVisible(false, "hotkey_esc");
  ASSERT_TRUE(WaitUntil([&] { return ShownCalls(rig, from).size() == 4; }));
  EXPECT_EQ(ShownCalls(rig, from), (Calls{"ShowView(view,0)", "ShowView(button,1)",
                                          "SetBrowserFrameRate(view,2)", "ClearFocus()"}));
  ExpectOnlyTheWorkerDraws(rig);
}

// A rate is set only when it changes. Without a button the ready page opens by itself, at the
// 30 frames the view was made with: no second call.
TEST_F(BridgeViewTest, AnUnchangedFrameRateIsNotSetAgain) {
  BridgeRig rig(FakeVariant::kNoButton);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.MakePageReady());
  // The focus call is the last of the opening, so the list is complete once it is there.
  ASSERT_TRUE(WaitUntil([&] { return !rig.control().Calls("MVX_SetFocusView").empty(); }));
  EXPECT_EQ(ShownCalls(rig, 0),
            (Calls{"SetBrowserFrameRate(view,30)", "ShowView(view,1)", "SetFocusView(view)"}));
}

TEST_F(BridgeViewTest, TheViewIsCreatedByTheWorkerWhenTheGameArrivesLater) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartRunning());
  ASSERT_EQ(rig.View().viewId, 0);
  rig.bridge->SetGameMode(123);  // out of range: the default mode
  ASSERT_TRUE(WaitUntil([&] { return rig.View().viewId > 0; }));
  const auto created = rig.control().Calls("MVX_CreateView");
  ASSERT_EQ(created.size(), 1u);
  const std::string url = Narrow(created[0].wideText);
  EXPECT_EQ(url.substr(url.size() - 4), "1090");
  EXPECT_EQ(created[0].args[2], 350);
  ASSERT_TRUE(rig.MakePageReady());
  ExpectOnlyTheWorkerDraws(rig);
  EXPECT_EQ(rig.DrawThreadsAfterStart().size(), 1u);
}

TEST_F(BridgeViewTest, PageCloseInTwoSpellingsOnly) {
  static const struct {
    const char* text;
    bool closes;
  } cases[] = {
      {"{\"type\":\"close\"}", true},
      {"{\"type\": \"close\"}", true},
      {"{\"type\" : \"close\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    BridgeRig rig(FakeVariant::kFull);
    ASSERT_TRUE(rig.StartWithView());
    ASSERT_TRUE(rig.MakePageReady());
    rig.bridge->RequestVisible(true, "hotkey_f2");
    ASSERT_TRUE(rig.WaitShown(ViewShown));
    const size_t handed = rig.owner.Requests().size();

    ASSERT_TRUE(rig.control().PostPageMessage(c.text));
    EXPECT_EQ(rig.View().wantOpen, c.closes ? 0 : 1);
    EXPECT_EQ(rig.owner.Requests().size(), handed + (c.closes ? 0 : 1));
    if (c.closes) {
      EXPECT_TRUE(rig.WaitShown(ButtonShown));
    }
    EXPECT_EQ(rig.View().pageMessageCount, 2);
    ExpectOnlyTheWorkerDraws(rig);
  }
}

TEST_F(BridgeViewTest, PostToViewSendsOnlyWithAViewAndText) {
  BridgeRig rig(FakeVariant::kFull);
  EXPECT_EQ(rig.bridge->PostToView("{\"a\":1}"), 0);
  ASSERT_TRUE(rig.StartRunning());
  EXPECT_EQ(rig.bridge->PostToView("{\"a\":1}"), 0);  // no view yet
  rig.bridge->SetGameMode(1090);
  ASSERT_TRUE(WaitUntil([&] { return rig.View().viewId > 0; }));
  EXPECT_EQ(rig.bridge->PostToView(""), 0);
  EXPECT_EQ(rig.bridge->PostToView("{\"a\":1}"), 1);
  const auto posted = rig.control().Calls("MVX_PostMessageToView");
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_STREQ(posted[0].text, "{\"a\":1}");
  EXPECT_EQ(posted[0].args[0], rig.View().viewId);
}

// While the view is being made, what the host posts is held for it, within bounds: at most 1,024
// texts and 2 MiB, the newest kept, in the order they were posted.
TEST_F(BridgeViewTest, TextsHeldForAViewBeingMadeAreBounded) {
  static const struct {
    const char* name;
    size_t posted;
    size_t textBytes;
    size_t kept;
  } cases[] = {
      {"fewer than the bound", 1000, 16, 1000},
      {"more texts than the bound", 1100, 16, 1024},
      {"more bytes than the bound", 5, 1u << 20, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BridgeRig rig(FakeVariant::kFull);
    rig.control().Reset();
    rig.control().BlockCreateView(true);
    rig.bridge->SetGameMode(1090);
    ASSERT_TRUE(rig.bridge->Start(&rig.owner));
    ASSERT_TRUE(WaitUntil([&] { return rig.control().BlockedCreateViews() == 1; }));
    for (size_t i = 0; i < c.posted; ++i) {
      std::string text = "{\"n\":" + std::to_string(i) + ",\"pad\":\"";
      text.resize(c.textBytes > text.size() + 2 ? c.textBytes - 2 : text.size(), 'x');
      text += "\"}";
      EXPECT_EQ(rig.bridge->PostToView(text), 1);
    }
    rig.control().BlockCreateView(false);
    ASSERT_TRUE(WaitUntil([&] { return rig.View().viewId > 0; }));
    ASSERT_TRUE(WaitForCallCount(rig, "MVX_PostMessageToView", c.kept));
    const auto posted = rig.control().Calls("MVX_PostMessageToView");
    for (size_t i = 0; i < posted.size(); ++i) {
      const std::string expected = "{\"n\":" + std::to_string(c.posted - c.kept + i) + ",";
      ASSERT_EQ(std::string(posted[i].text).compare(0, expected.size(), expected), 0) << i;
      EXPECT_EQ(posted[i].args[0], rig.View().viewId);
    }
    rig.Stop();
  }
}

TEST_F(BridgeViewTest, ReadyTimeOutAfterFifteenSecondsAndALateReady) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  platform::clock_seam::SetRate(100);
  ASSERT_TRUE(rig.reports.WaitFor(kReadyResult, 1));
  auto ready = rig.reports.Reports(kReadyResult);
  EXPECT_EQ(ready[0].ints[0], 1);
  EXPECT_GE(ready[0].ints[1], 15000);
  EXPECT_LT(ready[0].ints[1], 60000);
  ASSERT_TRUE(rig.reports.WaitFor(kDiagnostic, 1));
  EXPECT_EQ(rig.reports.Reports(kDiagnostic)[0].ints[0], 4);  // no page message at all
  EXPECT_EQ(rig.View().shownState, Hidden);
  platform::clock_seam::Reset();

  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(rig.WaitShown(ButtonShown));
  EXPECT_EQ(rig.reports.Reports(kReadyResult).size(), 1u);
  ASSERT_TRUE(rig.reports.WaitFor(kDiagnostic, 2));
  EXPECT_EQ(rig.reports.Reports(kDiagnostic)[1].ints[0], 6);
  ExpectOnlyTheWorkerDraws(rig);
}

TEST_F(BridgeViewTest, ResizesApplyOnlyNewPlausibleSizes) {
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.MakePageReady());
  const int32_t view = rig.View().viewId;
  const int32_t button = rig.View().buttonId;

  rig.bridge->ApplyWindowSize(1920, 1080, 0);  // the size already applied
  rig.bridge->ApplyWindowSize(0, 900, 0);
  rig.bridge->ApplyWindowSize(1600, 0, 0);

  rig.bridge->ApplyWindowSize(2560, 1440, 4);
  ASSERT_TRUE(WaitUntil([&] { return rig.control().Calls("MVX_SetViewRect").size() == 2; }));
  const auto buttonRect = CallsFor(rig, "MVX_SetViewRect", button);
  const auto viewRect = CallsFor(rig, "MVX_SetViewRect", view);
  ASSERT_EQ(buttonRect.size(), 1u);
  ASSERT_EQ(viewRect.size(), 1u);
  EXPECT_EQ((std::vector<int32_t>(buttonRect[0].args + 1, buttonRect[0].args + 5)),
            (std::vector<int32_t>{1664, 0, 301, 48}));
  EXPECT_EQ((std::vector<int32_t>(viewRect[0].args + 1, viewRect[0].args + 5)),
            (std::vector<int32_t>{1620, 0, 466, 933}));
  ASSERT_TRUE(rig.reports.WaitFor(kRectApplied, 1));
  const auto applied = rig.reports.Reports(kRectApplied);
  EXPECT_EQ(applied[0].ints[0], 0);
  EXPECT_EQ(applied[0].ints[2], 2560);
  EXPECT_EQ(applied[0].ints[3], 1440);
  EXPECT_EQ(applied[0].ints[4], 4);

  // The swap chain recheck: a stale generation and an implausible size do nothing.
  const int32_t stale = rig.bridge->NextResizeGeneration();
  const int32_t current = rig.bridge->NextResizeGeneration();
  rig.SetSwapChainSize(1280, 720);
  rig.bridge->RecheckSwapChainSize(stale, 1);
  rig.SetSwapChainSize(7681, 1000);
  rig.bridge->RecheckSwapChainSize(current, 1);
  EXPECT_EQ(rig.View().windowWidth, 2560);

  rig.SetSwapChainSize(1280, 720);
  rig.bridge->RecheckSwapChainSize(current, 1);
  EXPECT_EQ(rig.View().windowWidth, 1280);
  ASSERT_TRUE(WaitUntil([&] { return rig.control().Calls("MVX_SetViewRect").size() == 4; }));
  const auto last = CallsFor(rig, "MVX_SetViewRect", view).back();
  EXPECT_EQ((std::vector<int32_t>(last.args + 1, last.args + 5)),
            (std::vector<int32_t>{810, 0, 233, 466}));
  EXPECT_EQ(rig.control().Calls("MVX_SetViewRect").size(), 4u);
  ExpectOnlyTheWorkerDraws(rig);
}

TEST_F(BridgeViewTest, RecreateOnResizeKeepsANewerSizeDirty) {
  ScopedSettingsFile settings("[Quiren]\nOverlayRecreateOnResize=1\n");
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.View().recreateOnResize);
  ASSERT_TRUE(rig.MakePageReady());
  const int32_t first = rig.View().viewId;
  // Open before the resize: the wish survives the re-creation.
  rig.bridge->RequestVisible(true, "hotkey_f2");
  ASSERT_TRUE(rig.WaitShown(ViewShown));

  // The worker is held inside the re-creation (showing the button) while a newer size arrives.
  rig.control().BlockShowView(true);
  rig.bridge->ApplyWindowSize(2560, 1440, 0);
  ASSERT_TRUE(WaitUntil([&] { return rig.control().BlockedShowViews() == 1; }));
  EXPECT_EQ(rig.View().recreating, 1);
  rig.bridge->ApplyWindowSize(1280, 720, 0);
  rig.control().BlockShowView(false);

  ASSERT_TRUE(WaitUntil([&] { return rig.control().Calls("MVX_CreateView").size() == 3; }));
  ASSERT_TRUE(WaitUntil([&] { return !rig.View().viewRectDirty; }));
  const auto created = rig.control().Calls("MVX_CreateView");
  EXPECT_EQ((std::vector<int32_t>(created[1].args, created[1].args + 5)),
            (std::vector<int32_t>{1620, 0, 466, 933, 0}));
  EXPECT_EQ((std::vector<int32_t>(created[2].args, created[2].args + 5)),
            (std::vector<int32_t>{810, 0, 233, 466, 0}));
  const auto destroyed = rig.control().Calls("MVX_DestroyView");
  ASSERT_EQ(destroyed.size(), 2u);
  EXPECT_EQ(destroyed[0].args[0], first);
  EXPECT_EQ(destroyed[1].args[0], created[1].result);
  EXPECT_EQ(rig.View().viewId, created[2].result);
  EXPECT_EQ(rig.View().appliedViewRect, (OverlayRect{810, 0, 233, 466}));
  ASSERT_TRUE(rig.WaitShown(ButtonShown));
  EXPECT_EQ(rig.View().pageReady, 0);
  ASSERT_TRUE(rig.reports.WaitFor(kRectApplied, 2));
  EXPECT_EQ(rig.reports.Reports(kRectApplied)[0].ints[0], 1);

  // The new page's "ready" ends the re-creation, and the view opens again.
  EXPECT_TRUE(rig.View().wantOpen);
  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  EXPECT_EQ(rig.View().recreating, 0);
  ASSERT_TRUE(rig.WaitShown(ViewShown));
  ExpectOnlyTheWorkerDraws(rig);
}

// A re-creation that fails leaves the bridge running without a view; it is reported as such and
// not tried again until the next load.
TEST_F(BridgeViewTest, AFailedRecreationLeavesNoViewAndIsNotRetried) {
  ScopedSettingsFile settings("[Quiren]\nOverlayRecreateOnResize=1\n");
  BridgeRig rig(FakeVariant::kFull);
  ASSERT_TRUE(rig.StartWithView());
  ASSERT_TRUE(rig.MakePageReady());
  const int32_t first = rig.View().viewId;

  rig.control().FailCreateView(8);
  rig.bridge->ApplyWindowSize(2560, 1440, 2);
  ASSERT_TRUE(rig.reports.WaitFor(kRectApplied, 1));
  const std::vector<int32_t> applied = rig.reports.Reports(kRectApplied)[0].ints;
  ASSERT_EQ(applied.size(), 6u);
  EXPECT_EQ(applied[0], 3);
  EXPECT_EQ((std::vector<int32_t>(applied.begin() + 2, applied.end())),
            (std::vector<int32_t>{2560, 1440, 2, 1}));
  EXPECT_EQ(rig.View().viewId, 0);
  EXPECT_EQ(rig.View().recreating, 0);
  ASSERT_EQ(rig.control().Calls("MVX_DestroyView").size(), 1u);
  EXPECT_EQ(rig.control().Calls("MVX_DestroyView")[0].args[0], first);
  EXPECT_EQ(rig.bridge->PostToView("{\"a\":1}"), 0);

  // Neither a later resize nor a new game mode creates a view again.
  rig.control().FailCreateView(0);
  rig.bridge->ApplyWindowSize(1280, 720, 0);
  rig.bridge->SetGameMode(2000);
  const int32_t button = rig.View().buttonId;
  ASSERT_TRUE(WaitUntil([&] {
    const auto moved = CallsFor(rig, "MVX_SetViewRect", button);
    return !moved.empty() && moved.back().args[3] == 150;
  }));
  EXPECT_EQ(rig.control().Calls("MVX_CreateView").size(), 2u);
  EXPECT_EQ(rig.View().viewId, 0);
  EXPECT_EQ(rig.reports.Reports(kRectApplied).size(), 1u);
  ExpectOnlyTheWorkerDraws(rig);
}

TEST_F(BridgeViewTest, WithoutShowViewTheViewIsShownAtOnceAndNoThreadRuns) {
  BridgeRig rig(FakeVariant::kNoShowView);
  ASSERT_TRUE(rig.StartWithView());
  EXPECT_EQ(rig.View().shownState, ViewShown);
  EXPECT_EQ(rig.View().pageReady, 1);
  EXPECT_EQ(rig.View().wantOpen, 1);
  EXPECT_FALSE(rig.Status().lifecycle.workerRuns);
  EXPECT_FALSE(rig.Status().hotkeys.threadStarted);
  EXPECT_EQ(platform::key_source::InstalledHookCount(), 0u);
  EXPECT_EQ(rig.View().buttonId, 0);
  const auto created = rig.control().Calls("MVX_CreateView");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].args[4], 1);
  const auto shown = rig.reports.Reports(kShown);
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].ints[0], 3);

  // Closing has no effect without a worker.
  rig.bridge->RequestVisible(false, "hotkey_esc");
  EXPECT_EQ(rig.View().shownState, ViewShown);
}

TEST_F(BridgeViewTest, WithoutSetViewRectResizesAreReportedOnceAndIgnored) {
  BridgeRig rig(FakeVariant::kNoSetViewRect);
  ASSERT_TRUE(rig.StartWithView());
  rig.bridge->ApplyWindowSize(2560, 1440, 0);
  ASSERT_TRUE(rig.reports.WaitFor(kRectApplied, 1));
  rig.bridge->ApplyWindowSize(1280, 720, 0);
  ASSERT_TRUE(rig.MakePageReady());
  const auto applied = rig.reports.Reports(kRectApplied);
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].ints[0], 2);
  const OverlayView::Status view = rig.View();
  EXPECT_TRUE(view.viewRectDirty);
  EXPECT_EQ(view.appliedViewRect, (OverlayRect{1215, 0, 350, 700}));
}

TEST_F(BridgeViewTest, WithoutButtonExportsTheViewOpensWhenReadyAndResizesMove) {
  ScopedSettingsFile settings("[Quiren]\nOverlayRecreateOnResize=1\n");
  BridgeRig rig(FakeVariant::kNoButton);
  ASSERT_TRUE(rig.StartWithView());
  EXPECT_FALSE(rig.View().recreateOnResize);
  EXPECT_EQ(rig.View().buttonId, 0);
  EXPECT_TRUE(rig.control().Calls("MVX_SetButtonEventHandler").empty() ||
              rig.control().Calls("MVX_SetButtonEventHandler")[0].args[0] == 0);
  const auto init = rig.reports.Reports(10041);
  ASSERT_EQ(init.size(), 1u);
  EXPECT_EQ(init[0].ints[3], 112);
  EXPECT_EQ(init[0].ints[7], 0);

  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(rig.WaitShown(ViewShown));
  rig.bridge->ApplyWindowSize(2560, 1440, 0);
  ASSERT_TRUE(WaitUntil([&] { return rig.control().Calls("MVX_SetViewRect").size() == 1; }));
  EXPECT_EQ(rig.control().Calls("MVX_CreateView").size(), 1u);
  ExpectOnlyTheWorkerDraws(rig);
}

TEST_F(BridgeViewTest, WithoutTheNormalImageThereIsNoButton) {
  InstallOptions options;
  options.normalImage = false;
  BridgeRig rig(FakeVariant::kFull, options);
  ASSERT_TRUE(rig.StartWithView());
  EXPECT_EQ(rig.View().buttonId, 0);
  EXPECT_TRUE(rig.control().Calls("MVX_CreateButton").empty());
  ASSERT_TRUE(rig.control().PostPageMessage("{\"type\":\"ready\"}"));
  ASSERT_TRUE(rig.WaitShown(ViewShown));
}

}  // namespace
