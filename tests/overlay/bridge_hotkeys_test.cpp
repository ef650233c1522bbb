// Hotkeys and the overlay button, driven end to end: key events go through the process's key
// source to the bridge's keyboard thread, clicks come from the test overlay library, and the
// effect is read from the bridge's wish (wantOpen) and from what the worker put on screen.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "overlay/qel_overlay_bridge.h"
#include "fakes/bridge_rig.h"
#include "platform/clock.h"
#include "platform/keyboard.h"
#include "platform/sync.h"
#include "support/process_counts.h"

#if !defined(_WIN32)
#include "platform/posix/sys/keyboard_sys.h"
#endif

namespace {

using platform::kVkEscape;
using platform::kVkF2;
namespace keys = platform::key_source;

// A press as the game sees it: down, then up; both must reach the game.
void Press(uint32_t key, bool systemKey = false) {
  EXPECT_TRUE(keys::SendKey(key, true, systemKey));
  EXPECT_TRUE(keys::SendKey(key, false, systemKey));
}

class KeysTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys::SetForegroundProcess(platform::GetCurrentProcessId());
    keys::SetHookInstallFails(false);
  }
  void TearDown() override {
    rig_.Stop();
    keys::SetHookInstallFails(false);
#if !defined(_WIN32)
    keys::HoldNewQueues(false);
#endif
    keys::SetForegroundProcess(platform::GetCurrentProcessId());
    platform::clock_seam::Reset();
  }

  // Runs the bridge up to a ready page with the button shown and the keyboard hook installed.
  void StartReady() {
    ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
    ASSERT_TRUE(rig_.MakePageReady());
    ASSERT_TRUE(WaitUntil([] { return keys::InstalledHookCount() == 1; }));
  }

  // The view's wish, as 0 or 1.
  int32_t WantOpen() const { return rig_.View().wantOpen ? 1 : 0; }
  OverlayHotkeys::Status Keys() const { return rig_.Status().hotkeys; }
  bool WaitShown(QelShownState state) { return rig_.WaitShown(state); }

  BridgeRig rig_{FakeVariant::kFull};
};

TEST_F(KeysTest, HeldF2WithAutoRepeatTogglesOnceAndShowsTheView) {
  StartReady();
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(keys::SendKey(kVkF2, true));
  EXPECT_EQ(WantOpen(), 1);
  EXPECT_TRUE(keys::SendKey(kVkF2, false));
  EXPECT_EQ(WantOpen(), 1);
  EXPECT_TRUE(WaitShown(ViewShown));
  EXPECT_EQ(rig_.View().showTrigger, 2);
}

TEST_F(KeysTest, SecondPressTogglesOnlyAfterTheDebounce) {
  static const struct {
    uint32_t gapMs;
    int32_t wantOpenAfterSecond;
  } cases[] = {{300, 0}, {250, 0}, {200, 1}, {0, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gapMs);
    StartReady();
    Press(kVkF2);
    ASSERT_EQ(WantOpen(), 1);
    platform::clock_seam::Advance(c.gapMs);
    Press(kVkF2);
    EXPECT_EQ(WantOpen(), c.wantOpenAfterSecond);
    rig_.Stop();
  }
}

TEST_F(KeysTest, SystemKeyF2TogglesLikeF2) {
  StartReady();
  Press(kVkF2, /*systemKey=*/true);
  EXPECT_EQ(WantOpen(), 1);
  EXPECT_TRUE(WaitShown(ViewShown));
}

// Whether the page view is shown, as the worker last told the library (MVX_ShowView on the id
// MVX_CreateView gave it).
bool LibraryShowsTheView(const FakeOverlayControl& library) {
  const std::vector<FakeOverlayCall> created = library.Calls("MVX_CreateView");
  if (created.empty()) return false;
  bool shown = false;
  for (const FakeOverlayCall& call : library.Calls("MVX_ShowView")) {
    if (call.args[0] == created.back().result) shown = call.args[1] != 0;
  }
  return shown;
}

// A held key acts again only once that key went up, as WM_KEYUP or as WM_SYSKEYUP (Alt pressed or
// released meanwhile); an injected release or the other key's release leaves it held. Every step
// ends with the view open or closed as the library shows it, so a press that the latch holds back
// is followed, within its step, by one that acts: the end of the step tells which of them did.
TEST_F(KeysTest, OnlyTheKeysOwnReleaseLetsItActAgain) {
  enum Op { kDown, kUp, kAltDown, kAltUp, kInjectedUp, kLater };  // kLater: past the debounce
  struct Event {
    Op op;
    uint32_t key;
  };
  struct Step {
    std::vector<Event> events;
    bool open;
  };
  const uint32_t f2 = kVkF2;
  const uint32_t esc = kVkEscape;
  const Event later{kLater, 0};
  const struct {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"F2 up", {{{{kDown, f2}, {kUp, f2}}, true}, {{later, {kDown, f2}, {kUp, f2}}, false}}},
      {"Alt+F2 up",
       {{{{kAltDown, f2}, {kAltUp, f2}}, true}, {{later, {kAltDown, f2}, {kAltUp, f2}}, false}}},
      {"Alt pressed while F2 is held",
       {{{{kDown, f2}, {kAltUp, f2}}, true}, {{later, {kDown, f2}, {kUp, f2}}, false}}},
      {"Alt released while F2 is held",
       {{{{kAltDown, f2}, {kUp, f2}}, true}, {{later, {kAltDown, f2}, {kAltUp, f2}}, false}}},
      {"a held F2 repeats without acting", {{{{kDown, f2}, later, {kDown, f2}}, true}}},
      {"an injected F2 up leaves F2 held",
       {{{{kDown, f2}}, true},
        {{{kInjectedUp, f2}, later, {kDown, f2}, {kUp, f2}, later, {kDown, f2}, {kUp, f2}},
         false}}},
      {"ESC up leaves F2 held",
       {{{{kDown, f2}}, true},
        {{{kUp, esc}, later, {kDown, f2}, {kUp, f2}, later, {kDown, f2}, {kUp, f2}}, false}}},
      {"F2 up leaves ESC held",
       {{{{kDown, f2}, {kUp, f2}}, true},
        {{{kDown, esc}}, false},
        {{later, {kDown, f2}, {kUp, f2}}, true},
        {{{kUp, f2}, {kDown, esc}, later, {kDown, f2}, {kUp, f2}}, false}}},
      {"Alt+ESC up",
       {{{{kDown, f2}, {kUp, f2}}, true},
        {{{kAltDown, esc}, {kAltUp, esc}}, false},
        {{later, {kDown, f2}, {kUp, f2}}, true},
        {{{kAltDown, esc}, {kAltUp, esc}}, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StartReady();
    int index = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE(index++);
      for (const Event& e : step.events) {
        if (e.op == kLater) {
          platform::clock_seam::Advance(300);
          continue;
        }
        const bool down = e.op == kDown || e.op == kAltDown;
        const bool alt = e.op == kAltDown || e.op == kAltUp;
        EXPECT_TRUE(keys::SendKey(e.key, down, alt, e.op == kInjectedUp)) << "the game lost it";
      }
      ASSERT_TRUE(WaitUntil([&] { return LibraryShowsTheView(rig_.control()) == step.open; }))
          << "the view should be " << (step.open ? "open" : "closed");
    }
    rig_.Stop();
  }
}

TEST_F(KeysTest, InjectedF2IsPassedOnButIgnored) {
  StartReady();
  EXPECT_TRUE(keys::SendKey(kVkF2, true, false, /*injected=*/true));
  EXPECT_TRUE(keys::SendKey(kVkF2, false, false, /*injected=*/true));
  EXPECT_EQ(WantOpen(), 0);
  // Nor did it latch the key: the next real press acts at once.
  Press(kVkF2);
  EXPECT_EQ(WantOpen(), 1);
}

TEST_F(KeysTest, EscClosesOnlyAnOpenView) {
  StartReady();
  const uint64_t delivered = keys::KeysDeliveredToGame();
  Press(kVkEscape);
  EXPECT_EQ(keys::KeysDeliveredToGame(), delivered + 2);
  EXPECT_EQ(WantOpen(), 0);
  EXPECT_EQ(rig_.View().shownState, ButtonShown);

  Press(kVkF2);
  ASSERT_TRUE(WaitShown(ViewShown));
  // ESC has no debounce: right after the F2 it still closes.
  Press(kVkEscape);
  EXPECT_EQ(WantOpen(), 0);
  EXPECT_TRUE(WaitShown(ButtonShown));
}

TEST_F(KeysTest, KeysWhileAnotherWindowIsInFrontDoNothing) {
  static const uint32_t others[] = {platform::GetCurrentProcessId() + 1, 0};
  for (uint32_t other : others) {
    SCOPED_TRACE(other);
    StartReady();
    Press(kVkF2);
    ASSERT_EQ(WantOpen(), 1);
    platform::clock_seam::Advance(1000);

    keys::SetForegroundProcess(other);
    Press(kVkF2);
    Press(kVkEscape);
    EXPECT_EQ(WantOpen(), 1);

    // The ignored presses were released, so the game window's next ESC acts.
    keys::SetForegroundProcess(platform::GetCurrentProcessId());
    Press(kVkEscape);
    EXPECT_EQ(WantOpen(), 0);
    rig_.Stop();
  }
}

TEST_F(KeysTest, HotkeysBeforeThePageIsReadyDoNothing) {
  ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(WaitUntil([] { return keys::InstalledHookCount() == 1; }));
  Press(kVkF2);
  EXPECT_EQ(WantOpen(), 0);
  EXPECT_EQ(Keys().lastToggleTick, 0u);
}

TEST_F(KeysTest, OnlyButtonEventFiveOpensAReadyPage) {
  static const struct {
    int32_t event;
    int32_t wantOpen;
  } cases[] = {{4, 0}, {6, 0}, {0, 0}, {5, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    StartReady();
    EXPECT_TRUE(rig_.control().FireButtonEvent(c.event));
    EXPECT_EQ(WantOpen(), c.wantOpen);
    if (c.wantOpen != 0) {
      EXPECT_TRUE(WaitShown(ViewShown));
      EXPECT_EQ(rig_.View().showTrigger, 1);
      // A click while open changes nothing: the button never closes the view.
      EXPECT_TRUE(rig_.control().FireButtonEvent(5));
      EXPECT_EQ(WantOpen(), 1);
    }
    rig_.Stop();
  }
}

TEST_F(KeysTest, ButtonClickBeforeThePageIsReadyDoesNothing) {
  ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
  EXPECT_TRUE(rig_.control().FireButtonEvent(5));
  EXPECT_EQ(WantOpen(), 0);
  // A handler call without a context is ignored rather than followed.
  OverlayView::ButtonEventThunk(0, 5, nullptr);
}

TEST_F(KeysTest, FirstF2AfterStopAndStartIsAcceptedAtOnce) {
  StartReady();
  Press(kVkF2);
  ASSERT_EQ(WantOpen(), 1);
  rig_.Stop();
  EXPECT_EQ(Keys().lastToggleTick, 0u);
  EXPECT_FALSE(Keys().f2Down);

  // No time passes: only a cleared debounce lets this press through.
  StartReady();
  Press(kVkF2);
  EXPECT_EQ(WantOpen(), 1);
}

TEST_F(KeysTest, StopReleasesAKeyHeldDown) {
  StartReady();
  ASSERT_TRUE(keys::SendKey(kVkF2, true));
  ASSERT_TRUE(Keys().f2Down);
  rig_.Stop();
  EXPECT_FALSE(Keys().f2Down);
  EXPECT_EQ(keys::InstalledHookCount(), 0u);
  EXPECT_TRUE(keys::SendKey(kVkF2, false));
}

// Polling takes over when the hook cannot be installed; it sees the async key state, so it cannot
// tell injected input and toggles on the rising edge of the state.
TEST_F(KeysTest, PollingTakesOverWhenTheHookFails) {
  keys::SetHookInstallFails(true);
  ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(rig_.MakePageReady());
  ASSERT_TRUE(WaitUntil([this] { return Keys().threadId != 0; }));
  EXPECT_EQ(keys::InstalledHookCount(), 0u);

  EXPECT_TRUE(keys::SendKey(kVkF2, true));
  EXPECT_TRUE(WaitUntil([this] { return WantOpen() == 1; }));
  EXPECT_TRUE(WaitShown(ViewShown));
  EXPECT_TRUE(keys::SendKey(kVkEscape, true));
  EXPECT_TRUE(WaitUntil([this] { return WantOpen() == 0; }));
  EXPECT_TRUE(keys::SendKey(kVkEscape, false));
  EXPECT_TRUE(keys::SendKey(kVkF2, false));
  // Polling keeps no latches of its own.
  EXPECT_FALSE(Keys().f2Down);
}

// The keyboard thread ends on the quit message (hook) or the stop event (polling); the 2-second
// fallback that gives up on it must not be what ends it.
TEST_F(KeysTest, StopEndsTheKeyboardThreadWithinItsBound) {
  for (bool hookFails : {false, true}) {
    SCOPED_TRACE(hookFails);
    keys::SetHookInstallFails(hookFails);
    ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
    ASSERT_TRUE(WaitUntil([this] { return Keys().threadId != 0; }));
    if (!hookFails) {
      ASSERT_TRUE(WaitUntil([] { return keys::InstalledHookCount() == 1; }));
    }
    const uint32_t before = platform::GetTickCount();
    rig_.Stop();
    EXPECT_LT(platform::GetTickCount() - before, 2000u);
    EXPECT_FALSE(rig_.Status().lifecycle.threadGivenUp);
    EXPECT_FALSE(Keys().threadStarted);
    EXPECT_EQ(Keys().threadId, 0u);
    EXPECT_FALSE(Keys().hookInstalled);
    EXPECT_EQ(keys::InstalledHookCount(), 0u);
    EXPECT_EQ(OverlayHotkeys::Published(), nullptr);
  }
}

#if !defined(_WIN32)
// The stop posts the quit message for a while only. A keyboard thread that gets its message queue
// after that (on a loaded machine) must end on the stop event, not wait for a quit that never
// comes: POSIX cannot end a thread given up on, so it would be left running for good, its hook
// installed. (Windows terminates such a thread.)
TEST_F(KeysTest, AKeyboardThreadLateForTheStopEndsByItself) {
  const size_t threadsBefore = process_counts::BaselineThreadCount();
  keys::HoldNewQueues(true);
  ASSERT_TRUE(rig_.StartWithView(BridgeRig::ViewBy::kWorker));
  ASSERT_TRUE(WaitUntil([this] { return Keys().threadId != 0; }));
  // The posting and the 2-second bound pass twenty times as fast.
  platform::clock_seam::SetRate(20);
  rig_.Stop();
  platform::clock_seam::SetRate(1);
  ASSERT_TRUE(rig_.Status().lifecycle.threadGivenUp) << "the thread was not late after all";
  keys::HoldNewQueues(false);
  EXPECT_EQ(process_counts::SettleTo(threadsBefore, process_counts::ThreadCount), threadsBefore);
  EXPECT_EQ(keys::InstalledHookCount(), 0u);
}
#endif

// While no part receives the process's keys (a stop has taken the part out but its keyboard
// thread still runs), the hook passes every key on and acts on none, nor latches it.
TEST_F(KeysTest, KeysPassWhenNoPartReceivesThem) {
  struct Target : OverlayToggleTarget {
    bool PageReady() const override { return true; }
    bool WantOpen() const override { return false; }
    void RequestVisible(bool, const char*) override { ++requests; }
    std::atomic<int> requests{0};
  } target;
  OverlayHotkeys hotkeys(target, {});
  const std::shared_ptr<platform::Event> stop(platform::Event::Create(true, false));
  ASSERT_TRUE(stop);
  hotkeys.Publish();
  hotkeys.StartThread(stop);
  ASSERT_TRUE(WaitUntil([] { return keys::InstalledHookCount() == 1; }));
  Press(kVkF2);
  EXPECT_EQ(target.requests.load(), 1);

  hotkeys.Withdraw();
  EXPECT_EQ(OverlayHotkeys::Published(), nullptr);
  platform::clock_seam::Advance(1000);  // past the debounce
  const uint64_t delivered = keys::KeysDeliveredToGame();
  EXPECT_TRUE(keys::SendKey(kVkF2, true));
  EXPECT_FALSE(hotkeys.GetStatus().f2Down);
  EXPECT_TRUE(keys::SendKey(kVkF2, false));
  EXPECT_EQ(keys::KeysDeliveredToGame(), delivered + 2);
  EXPECT_EQ(target.requests.load(), 1);

  stop->Set();
  hotkeys.StopThread();
  EXPECT_EQ(keys::InstalledHookCount(), 0u);
}

}  // namespace
