/*
 * Exercises low-level keyboard hooks, thread message queues and the foreground window of the
 * platform layer, with key_source sending the keys. SendKey offers a key to the installed hooks
 * and tells whether it was delivered. RecordingHook notes each key in g_seen, then passes it on
 * or, with g_swallow set, stops it. HookThread gives a hook a thread with a message loop, and the
 * KeySourceTest fixture empties the record before a test and puts the switches back after it.
 * Hooks, record and switches are shared by the process, so hook threads have to end within the
 * test that started them.
 */
#include "platform/keyboard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "test_util.h"

namespace {

using namespace platform;

// One call of the hook. The event is a copy, so a test can read it after the hook has returned;
// threadId is the thread the hook ran on.
struct Seen {
  uint32_t threadId;
  uintptr_t wParam;
  KeyboardHookEvent event;
};

// Guards g_seen, which hook threads fill while the test thread clears and copies it.
std::mutex g_seenLock;
std::vector<Seen> g_seen;
std::atomic<bool> g_swallow{false};

// Records before deciding, so a swallowed key is in the record too. A nonzero return without
// CallNextHookEx is what swallows it.
intptr_t RecordingHook(int code, uintptr_t wParam, intptr_t lParam) {
  if (code == kHcAction && lParam != 0) {
    // Held for this block alone: the next hook in the chain may be this same function on another
    // thread, and it needs the lock while the call below is still running.
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.push_back(Seen{GetCurrentThreadId(), wParam,
                          *reinterpret_cast<const KeyboardHookEvent*>(lParam)});
  }
  if (g_swallow) return 1;
  return CallNextHookEx(nullptr, code, wParam, lParam);
}

// A keyboard thread as the overlay runs it: queue first, then the hook, then the message loop
// until WM_QUIT.
class HookThread {
 public:
  // Returns once the thread has tried to install its hook, so hooks of objects made one after
  // another are installed in that order. With unhookAtEnd false the hook is left for the thread's
  // end to remove.
  explicit HookThread(bool unhookAtEnd = true) {
    thread_ = std::thread([this, unhookAtEnd] {
      Message m{};
      // Makes the thread's message queue, without taking a message. Posting to a thread that has
      // no queue fails, and Stop would then wait in join for a loop that never got its WM_QUIT.
      PeekMessage(&m, nullptr, kWmUser, kWmUser, kPmNoRemove);
      HookHandle hook = SetWindowsHookEx(kWhKeyboardLL, &RecordingHook, nullptr, 0);
      installed_ = hook != nullptr;
      // Stored last, because the constructor waits for it: by then the queue exists and installed_
      // holds its final value.
      threadId_ = GetCurrentThreadId();
      while (GetMessage(&m, nullptr, 0, 0) > 0) {
        TranslateMessage(&m);
        DispatchMessage(&m);
      }
      if (hook && unhookAtEnd) UnhookWindowsHookEx(hook);
    });
    // EXPECT and not ASSERT, since a fatal assertion returns from the function and does not
    // compile in a constructor.
    EXPECT_TRUE(WaitUntil([this] { return threadId_ != 0; }));
  }
  ~HookThread() { Stop(); }

  // May be called early and again by the destructor: after the join the thread is no longer
  // joinable and the second call does nothing. When it returns, the hook has been removed if the
  // thread was to unhook it.
  void Stop() {
    if (!thread_.joinable()) return;
    EXPECT_TRUE(PostThreadMessage(threadId_, kWmQuit, 0, 0));
    thread_.join();
  }
  bool installed() const { return installed_; }
  uint32_t threadId() const { return threadId_; }

 private:
  std::atomic<uint32_t> threadId_{0};
  std::atomic<bool> installed_{false};
  std::thread thread_;
};

class KeySourceTest : public ::testing::Test {
 protected:
  void SetUp() override { Clear(); }
  // Runs also after a failed ASSERT has left a test halfway, so a switch it had set does not carry
  // over into the next one.
  void TearDown() override {
    g_swallow = false;
    key_source::SetHookInstallFails(false);
    key_source::SetForegroundProcess(GetCurrentProcessId());
  }
  static void Clear() {
    std::lock_guard<std::mutex> guard(g_seenLock);
    g_seen.clear();
  }
  // Hands out a copy and leaves the record as it is; a test that wants a fresh start calls Clear.
  static std::vector<Seen> Taken() {
    std::lock_guard<std::mutex> guard(g_seenLock);
    return g_seen;
  }
};

TEST_F(KeySourceTest, HookSeesEachKindOfEventOnItsOwnThread) {
  HookThread hook;
  ASSERT_TRUE(hook.installed());
  EXPECT_EQ(key_source::InstalledHookCount(), 1u);

  // An injected key shows in the event's flags, not in wParam: the injected press arrives as a
  // plain kWmKeyDown.
  static const struct {
    const char* what;
    bool down, system, injected;
    uintptr_t wParam;
  } cases[] = {
      {"down", true, false, false, kWmKeyDown},
      {"up", false, false, false, kWmKeyUp},
      {"system down", true, true, false, kWmSysKeyDown},
      {"system up", false, true, false, kWmSysKeyUp},
      {"injected down", true, false, true, kWmKeyDown},
  };
  for (const auto& c : cases) {
    Clear();
    // The count runs on across tests, so it is compared with a reading taken just before the key.
    const uint64_t before = key_source::KeysDeliveredToGame();
    EXPECT_TRUE(key_source::SendKey(kVkF2, c.down, c.system, c.injected)) << c.what;
    EXPECT_EQ(key_source::KeysDeliveredToGame(), before + 1) << c.what;
    const auto seen = Taken();  // SendKey returns after the hook ran
    ASSERT_EQ(seen.size(), 1u) << c.what;
    EXPECT_EQ(seen[0].threadId, hook.threadId()) << c.what;
    EXPECT_EQ(seen[0].wParam, c.wParam) << c.what;
    EXPECT_EQ(seen[0].event.vkCode, static_cast<uint32_t>(kVkF2)) << c.what;
    EXPECT_EQ((seen[0].event.flags & kLlkhfInjected) != 0, c.injected) << c.what;
  }
}

TEST_F(KeySourceTest, SwallowedKeyIsNotDelivered) {
  HookThread hook;
  ASSERT_TRUE(hook.installed());
  g_swallow = true;
  const uint64_t before = key_source::KeysDeliveredToGame();
  EXPECT_FALSE(key_source::SendKey(kVkEscape, true));
  EXPECT_EQ(key_source::KeysDeliveredToGame(), before);
  // The key did reach the hook, so it was the hook's answer that kept it from the game.
  EXPECT_EQ(Taken().size(), 1u);
}

// The hooks form a chain, the newest first: a hook that does not pass a key on ends it there, and
// the older hooks never see that key.
TEST_F(KeySourceTest, NewestHookSeesAKeyFirstAndASwallowEndsTheChain) {
  HookThread older;
  HookThread newer;
  ASSERT_TRUE(older.installed() && newer.installed());
  EXPECT_TRUE(key_source::SendKey(kVkF2, true));
  auto seen = Taken();
  // The order in the record is the order of the chain, because each hook records before it passes
  // the key on.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].threadId, newer.threadId());
  EXPECT_EQ(seen[1].threadId, older.threadId());

  Clear();
  // Both hooks share this flag and would both record the key, so a single entry shows that the
  // chain ended at the newer one.
  g_swallow = true;
  EXPECT_FALSE(key_source::SendKey(kVkF2, false));
  seen = Taken();
  ASSERT_EQ(seen.size(), 1u) << "the older hook saw a key the newer one swallowed";
  EXPECT_EQ(seen[0].threadId, newer.threadId());
}

// A hook thread that stops pumping messages holds each key for at most a second.
TEST_F(KeySourceTest, UnresponsiveHookIsSkippedAfterItsBound) {
  // Installed first, so the stuck hook below is the newer one and gets the key before it.
  HookThread pumping;
  std::atomic<bool> installed{false};
  std::atomic<bool> release{false};
  std::thread stuck([&] {
    installed = SetWindowsHookEx(kWhKeyboardLL, &RecordingHook, nullptr, 0) != nullptr;
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitUntil([&] { return installed.load(); }));
  // At this rate the one-second bound takes about 10 ms of real time, while the tick counter still
  // shows the full 1000 ms.
  platform::clock_seam::SetRate(100);
  const auto realStart = std::chrono::steady_clock::now();
  const uint32_t tickStart = GetTickCount();
  // A key that ran into the bound is reported as not delivered, even though the older hook is
  // still called and passes it on.
  EXPECT_FALSE(key_source::SendKey(kVkF2, true));
  EXPECT_GE(GetTickCount() - tickStart, 1000u);
  EXPECT_LT(std::chrono::steady_clock::now() - realStart, std::chrono::seconds(5));
  platform::clock_seam::Reset();
  ASSERT_EQ(Taken().size(), 1u) << "the next hook still sees the key";
  EXPECT_EQ(Taken()[0].threadId, pumping.threadId());
  release = true;
  stuck.join();
  // The stuck thread never unhooks; its hook goes because the thread has ended.
  EXPECT_TRUE(WaitUntil([] { return key_source::InstalledHookCount() == 1; }));
  EXPECT_TRUE(key_source::SendKey(kVkF2, false));
}

TEST_F(KeySourceTest, KeysReachTheGameWithoutHooks) {
  ASSERT_EQ(key_source::InstalledHookCount(), 0u);
  const uint64_t before = key_source::KeysDeliveredToGame();
  EXPECT_TRUE(key_source::SendKey(kVkF2, true));
  EXPECT_TRUE(key_source::SendKey(kVkF2, false));
  EXPECT_EQ(key_source::KeysDeliveredToGame(), before + 2);
}

TEST_F(KeySourceTest, AsyncKeyStateFollowsTheKeys) {
  // Key state outlasts a test, and other tests press these keys without releasing them, so both
  // are released first.
  key_source::SendKey(kVkF2, false);
  key_source::SendKey(kVkEscape, false);
  // The top bit, 0x8000, says that the key is down now; the other bits are masked out.
  EXPECT_EQ(GetAsyncKeyState(kVkF2) & 0x8000, 0);
  key_source::SendKey(kVkF2, true);
  EXPECT_NE(GetAsyncKeyState(kVkF2) & 0x8000, 0);
  EXPECT_EQ(GetAsyncKeyState(kVkEscape) & 0x8000, 0);
  key_source::SendKey(kVkF2, false);
  EXPECT_EQ(GetAsyncKeyState(kVkF2) & 0x8000, 0);
  // Codes outside the range of virtual keys read as not pressed.
  EXPECT_EQ(GetAsyncKeyState(-1), 0);
  EXPECT_EQ(GetAsyncKeyState(100000), 0);
}

TEST_F(KeySourceTest, InstallFailureCanBeForced) {
  key_source::SetHookInstallFails(true);
  {
    // The thread runs its message loop even without a hook, so it can still be stopped by WM_QUIT.
    HookThread hook;
    EXPECT_FALSE(hook.installed());
    EXPECT_EQ(key_source::InstalledHookCount(), 0u);
  }
  key_source::SetHookInstallFails(false);
  HookThread hook;
  EXPECT_TRUE(hook.installed());

  // Only a low-level hook with a procedure, for every thread, is taken (87:
  // ERROR_INVALID_PARAMETER otherwise).
  const struct {
    const char* what;
    int idHook;
    HookProc proc;
    uint32_t threadId;
  } refused[] = {
      {"not low-level", 2, &RecordingHook, 0},
      {"no procedure", kWhKeyboardLL, nullptr, 0},
      {"one thread's", kWhKeyboardLL, &RecordingHook, GetCurrentThreadId()},
  };
  for (const auto& c : refused) {
    // Cleared for each row, so that the 87 of an earlier refusal cannot stand in for this one's.
    platform::SetLastError(0);
    EXPECT_EQ(SetWindowsHookEx(c.idHook, c.proc, nullptr, c.threadId), nullptr) << c.what;
    EXPECT_EQ(platform::GetLastError(), 87u) << c.what;
  }
  // The one hook counted is that of the HookThread above: none of the refused calls left anything
  // behind.
  EXPECT_EQ(key_source::InstalledHookCount(), 1u);
}

TEST_F(KeySourceTest, UnhookAndThreadExitRemoveHooks) {
  HookThread stays;
  {
    HookThread leaves(/*unhookAtEnd=*/false);
    ASSERT_TRUE(leaves.installed());
    EXPECT_EQ(key_source::InstalledHookCount(), 2u);
  }
  EXPECT_EQ(key_source::InstalledHookCount(), 1u) << "the ended thread's hook is still there";
  EXPECT_TRUE(key_source::SendKey(kVkF2, true));
  ASSERT_EQ(Taken().size(), 1u);
  EXPECT_EQ(Taken()[0].threadId, stays.threadId());
  // Stopped by hand so that the count can be checked while the object still exists.
  stays.Stop();
  EXPECT_EQ(key_source::InstalledHookCount(), 0u);
  EXPECT_FALSE(UnhookWindowsHookEx(nullptr));
}

#if defined(_WIN32)
// What the key source holds for a thread with hooks (its handle among it) goes with the thread's
// last hook, while the thread runs on: a module unloaded before the thread ends must not leave
// it behind.
TEST_F(KeySourceTest, LastUnhookLetsGoOfTheThread) {
  {  // the system's own share of a hook, made once
    HookThread warmUp;
    ASSERT_TRUE(warmUp.installed());
  }
  size_t before = 0, after = 0;
  std::thread([&] {
    Message m{};
    // The queue is made before the first count, so whatever it costs in handles does not show up
    // as a difference.
    PeekMessage(&m, nullptr, 0, 0, kPmNoRemove);
    // Ended threads' entries go first (this thread's id may be one of theirs).
    EXPECT_EQ(key_source::InstalledHookCount(), 0u);
    before = qel_test::HandleCount();
    HookHandle first = SetWindowsHookEx(kWhKeyboardLL, &RecordingHook, nullptr, 0);
    HookHandle second = SetWindowsHookEx(kWhKeyboardLL, &RecordingHook, nullptr, 0);
    EXPECT_TRUE(UnhookWindowsHookEx(first));
    // The thread still has a hook, so the key source has to keep its entry for the thread until
    // the second unhook.
    EXPECT_EQ(key_source::InstalledHookCount(), 1u);
    EXPECT_TRUE(UnhookWindowsHookEx(second));
    // Counted while the thread is still running; after its end, the clean-up for ended threads
    // could hide a handle that the last unhook had kept.
    after = qel_test::HandleCount();
  }).join();
  EXPECT_EQ(key_source::InstalledHookCount(), 0u);
  EXPECT_EQ(after, before);
}
#endif

TEST_F(KeySourceTest, HookOnTheSendingThreadRunsInline) {
  Message m{};
  PeekMessage(&m, nullptr, 0, 0, kPmNoRemove);
  HookHandle hook = SetWindowsHookEx(kWhKeyboardLL, &RecordingHook, nullptr, 0);
  ASSERT_NE(hook, nullptr);
  // This thread is busy inside SendKey and reads no messages, so the hook has to be called
  // directly instead of through the queue.
  EXPECT_TRUE(key_source::SendKey(kVkEscape, true));
  ASSERT_EQ(Taken().size(), 1u);
  EXPECT_EQ(Taken()[0].threadId, GetCurrentThreadId());
  EXPECT_TRUE(UnhookWindowsHookEx(hook));
  // The first call used the handle up, so a second one is refused.
  EXPECT_FALSE(UnhookWindowsHookEx(hook));
}

TEST(MessageQueueTest, GetMessageReturnsZeroOnQuit) {
  std::atomic<uint32_t> threadId{0};
  // Plain vectors are enough: the loop thread alone writes them, and they are read after the join.
  std::vector<uint32_t> got;
  std::vector<int> results;
  std::thread loop([&] {
    Message m{};
    PeekMessage(&m, nullptr, kWmUser, kWmUser, kPmNoRemove);
    threadId = GetCurrentThreadId();
    int r;
    do {
      r = GetMessage(&m, nullptr, 0, 0);
      results.push_back(r);
      // Also stores the message that ended the loop, which is why kWmQuit is expected in the list
      // beside the result 0.
      got.push_back(m.message);
    } while (r > 0);
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId != 0; }));
  EXPECT_TRUE(PostThreadMessage(threadId, kWmUser + 1, 7, 8));
  EXPECT_TRUE(PostThreadMessage(threadId, kWmQuit, 0, 0));
  loop.join();
  EXPECT_EQ(results, (std::vector<int>{1, 0}));
  EXPECT_EQ(got, (std::vector<uint32_t>{kWmUser + 1, kWmQuit}));
  EXPECT_FALSE(PostThreadMessage(threadId, kWmUser, 0, 0)) << "the thread has ended";
}

TEST(MessageQueueTest, PostingNeedsAQueue) {
  std::atomic<uint32_t> threadId{0};
  std::atomic<bool> release{false};
  std::thread plain([&] {
    threadId = GetCurrentThreadId();
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  ASSERT_TRUE(WaitUntil([&] { return threadId != 0; }));
  // The thread has made no message call, so it has no queue and the post is refused, although the
  // thread is running.
  EXPECT_FALSE(PostThreadMessage(threadId, kWmQuit, 0, 0));
  release = true;
  plain.join();
}

TEST(MessageQueueTest, PeekFiltersAndRemoves) {
  Message m{};
  // Finds nothing, but gives this thread its queue, which the posts below need.
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPmRemove));
  const uint32_t self = GetCurrentThreadId();
  ASSERT_TRUE(PostThreadMessage(self, kWmUser + 5, 1, 2));
  ASSERT_TRUE(PostThreadMessage(self, kWmUser, 3, 4));

  // The filter has to reach past kWmUser + 5, which was posted first. Nothing is removed, so the
  // next call finds the same message again.
  ASSERT_TRUE(PeekMessage(&m, nullptr, kWmUser, kWmUser, kPmNoRemove));
  EXPECT_EQ(m.message, kWmUser);
  EXPECT_EQ(m.wParam, 3u);
  EXPECT_EQ(m.lParam, 4);
  ASSERT_TRUE(PeekMessage(&m, nullptr, kWmUser, kWmUser, kPmRemove));
  EXPECT_EQ(m.message, kWmUser);
  EXPECT_FALSE(PeekMessage(&m, nullptr, kWmUser, kWmUser, kPmRemove));
  // A range of 0 to 0 means no filter, so the message passed over until now comes out.
  ASSERT_TRUE(PeekMessage(&m, nullptr, 0, 0, kPmRemove));
  EXPECT_EQ(m.message, kWmUser + 5);
  EXPECT_FALSE(PeekMessage(&m, nullptr, 0, 0, kPmRemove));
}

TEST(ForegroundTest, FollowsTheForegroundProcess) {
  uint32_t pid = 0;
  WindowHandle window = nullptr;
#if !defined(_WIN32)
  // On Windows the system's foreground window counts until the key source names a process.
  window = GetForegroundWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_NE(GetWindowThreadProcessId(window, &pid), 0u);
  EXPECT_EQ(pid, GetCurrentProcessId());
#endif

  key_source::SetForegroundProcess(4242);
  window = GetForegroundWindow();
  ASSERT_NE(window, nullptr);
  GetWindowThreadProcessId(window, &pid);
  EXPECT_EQ(pid, 4242u);

  // Process 0 stands for no foreground window at all, hence the null handle.
  key_source::SetForegroundProcess(0);
  EXPECT_EQ(GetForegroundWindow(), nullptr);

  // Puts the usual state back by hand, as this test has no fixture to do it.
  key_source::SetForegroundProcess(GetCurrentProcessId());
  GetWindowThreadProcessId(GetForegroundWindow(), &pid);
  EXPECT_EQ(pid, GetCurrentProcessId());
}

}  // namespace
