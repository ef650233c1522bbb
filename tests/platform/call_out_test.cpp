// Calls out of the module and giving up on a thread that is out in one (POSIX: the thread ends
// in libqelsys when the call returns). The threads here are the test program's own, so the test
// sees directly that a thread given up on never comes back to its caller: what follows its call
// never runs, its undo steps do, and the thread is gone from the process.
#include "platform/call_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "support/environment.h"
#include "support/mapped_code.h"
#include "support/temp_folder.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

bool ThreadAlive(uint32_t id) { return fs::exists("/proc/self/task/" + std::to_string(id)); }

bool Mapped(const std::string& path) { return test_util::CodeMapped(path); }

// Foreign code that does not come back until released.
std::atomic<bool> g_hold{false};
std::atomic<int32_t> g_held{0};
std::atomic<int32_t> g_answer{1};
int32_t HeldCall(void*) {
  ++g_held;
  while (g_hold.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  --g_held;
  return g_answer.load();
}

std::atomic<int> g_undone{0};
void Undo() { ++g_undone; }

// A thread that calls out to HeldCall with an undo step and notes whether the call came back.
struct Caller {
  std::atomic<uint32_t> id{0};
  std::atomic<bool> returned{false};
  boost::thread thread;

  explicit Caller(bool onlyAfterSuccess)
      : thread([this, onlyAfterSuccess] {
          id = platform::GetCurrentThreadId();
          platform::UndoScope undo({platform::UndoStep::Call(&Undo, onlyAfterSuccess)});
          platform::CallOut(&HeldCall, nullptr);
          returned = true;
        }) {}
};

class CallOutTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_hold = true;
    g_undone = 0;
    g_answer = 1;
  }
  void TearDown() override {
    g_hold = false;
    platform::clock_seam::Reset();
  }
};

TEST_F(CallOutTest, AThreadGivenUpInACallEndsWhenItReturnsAndUndoes) {
  static const struct {
    int32_t answer;
    bool onlyAfterSuccess;
    int undone;
  } cases[] = {{1, false, 1}, {0, false, 1}, {1, true, 1}, {0, true, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE("answer " + std::to_string(c.answer) +
                 (c.onlyAfterSuccess ? ", after success" : ""));
    g_hold = true;
    g_undone = 0;
    g_answer = c.answer;
    Caller caller(c.onlyAfterSuccess);
    ASSERT_TRUE(WaitUntil([] { return g_held.load() == 1; }));
    const uint32_t id = caller.id;
    EXPECT_EQ(platform::AbandonThread(caller.thread, 1), platform::GiveUp::kEndsOnReturn);
    EXPECT_FALSE(caller.thread.joinable());
    g_hold = false;
    EXPECT_TRUE(WaitUntil([id] { return !ThreadAlive(id); })) << "the thread runs on";
    EXPECT_EQ(g_undone.load(), c.undone);
    EXPECT_FALSE(caller.returned) << "the call came back to its caller";
  }
}

TEST_F(CallOutTest, AThreadInItsOwnCodeIsWaitedForWithinTheBoundThenLeftToRunOn) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  boost::thread thread([release, finished] {
    while (!*release) boost::this_thread::sleep_for(boost::chrono::milliseconds(1));
    *finished = true;
  });
  platform::clock_seam::SetRate(100);  // the 2 s bound passes in 20 ms
  const uint32_t start = platform::GetTickCount();
  EXPECT_EQ(platform::AbandonThread(thread, 1), platform::GiveUp::kRunsOn);
  EXPECT_GE(platform::GetTickCount() - start, platform::kUnloadJoinBoundMs);
  EXPECT_FALSE(thread.joinable());
  *release = true;
  EXPECT_TRUE(WaitUntil([&] { return finished->load(); }));

  // One that ends within the bound is joined.
  boost::thread ending([] { boost::this_thread::sleep_for(boost::chrono::milliseconds(5)); });
  platform::clock_seam::SetRate(1);
  EXPECT_EQ(platform::AbandonThread(ending, 1), platform::GiveUp::kEnded);
}

TEST_F(CallOutTest, ALibraryAGivenUpThreadMayBeInStaysLoadedUntilItReturns) {
  platform::ModuleHandle library = platform::LoadLibrary(fs::path(QEL_TEST_PLAIN_LIB).u16string());
  ASSERT_NE(library, nullptr);
  Caller caller(false);
  ASSERT_TRUE(WaitUntil([] { return g_held.load() == 1; }));
  const uint32_t id = caller.id;
  EXPECT_EQ(platform::AbandonThread(caller.thread, 1, library), platform::GiveUp::kEndsOnReturn);
  platform::FreeLibrary(library);
  EXPECT_TRUE(Mapped(QEL_TEST_PLAIN_LIB)) << "unloaded under the thread";
  g_hold = false;
  EXPECT_TRUE(WaitUntil([id] { return !ThreadAlive(id); }));
  EXPECT_TRUE(WaitUntil([] { return !Mapped(QEL_TEST_PLAIN_LIB); })) << "the thread kept it";
}

// While another thread's library load holds the loader's lock, every loader call waits; a thread
// given up on there ends when the loader lets it go.
TEST_F(CallOutTest, AThreadWaitingForTheLoaderIsGivenUpThere) {
  const TempFolder folder("call-out-gate");
  const fs::path gate = folder.path() / "gate";
  const ScopedEnvironment gateVariable("QEL_TEST_GATE", gate.string());
  boost::thread loader([] { platform::LoadLibrary(fs::path(QEL_TEST_GATED_LIB).u16string()); });
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(gate.string() + ".entered"); }));

  std::atomic<uint32_t> id{0};
  std::atomic<bool> returned{false};
  boost::thread asking([&] {
    id = platform::GetCurrentThreadId();
    platform::ModuleFromAddress(reinterpret_cast<const void*>(&HeldCall));
    returned = true;
  });
  ASSERT_TRUE(WaitUntil([&] { return id.load() != 0; }));
  EXPECT_EQ(platform::AbandonThread(asking, 1), platform::GiveUp::kEndsOnReturn);
  std::ofstream(gate).put('1');
  loader.join();
  const uint32_t asker = id;
  EXPECT_TRUE(WaitUntil([asker] { return !ThreadAlive(asker); }));
  EXPECT_FALSE(returned) << "the loader call came back to its caller";
}

}  // namespace
