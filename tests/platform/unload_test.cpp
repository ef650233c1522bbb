// Unloading a library whose threads run, on Windows: its DllMain runs under the loader lock,
// where no thread can finish exiting. The joins of its stop must still end, and quickly for a
// thread that has done its work; at process exit nothing may wait.
#include <gtest/gtest.h>
#include <process.h>

#include <chrono>
#include <filesystem>

#include "platform/clock.h"
#include "platform/module.h"
#include "platform/thread.h"
#include "test_lib/unload_lib.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

UnloadStart StartOf(platform::ModuleHandle lib) {
  return reinterpret_cast<UnloadStart>(platform::GetProcAddress(lib, "qel_unload_start"));
}

TEST(UnloadTest, AThreadDoneWithTheLibraryIsNotWaitedForUnderTheLoaderLock) {
  UnloadRecord record;
  platform::ModuleHandle lib = platform::LoadLibrary(fs::path(QEL_TEST_UNLOAD_LIB).u16string());
  ASSERT_NE(lib, nullptr);
  ASSERT_NE(StartOf(lib), nullptr);
  ASSERT_EQ(StartOf(lib)(&record, 0, 1), 1);
  const auto start = Clock::now();
  platform::FreeLibrary(lib);
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(record.detached, 1);
  EXPECT_EQ(record.workerEnded, 1);
  EXPECT_LT(record.workerJoinMs, platform::kUnloadJoinBoundMs) << "the join waited out its bound";
}

// The runtime's thread exit runs module code after the thread's function has returned; a thread
// let go while it is still in there runs into the unmapped module once the loader lock is free.
TEST(UnloadTest, AThreadStillLeavingTheLibraryIsWaitedForUntilItIsOut) {
  UnloadRecord record;
  platform::ModuleHandle lib = platform::LoadLibrary(fs::path(QEL_TEST_UNLOAD_LIB).u16string());
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(StartOf(lib)(&record, 2, 1), 1);
  platform::FreeLibrary(lib);
  // This process would be gone by now had the library been unmapped under the thread.
  EXPECT_EQ(record.workerEnded, 1);
  EXPECT_EQ(record.slowExitDone, 1) << "let go before it was out of the library";
  EXPECT_GE(record.workerJoinMs, 300u);
  EXPECT_LT(record.workerJoinMs, platform::kUnloadJoinBoundMs);
}

TEST(UnloadTest, AThreadThatNeverEndsIsGivenUpAfterTheBound) {
  UnloadRecord record;
  const std::u16string path = fs::path(QEL_TEST_UNLOAD_LIB).u16string();
  platform::ModuleHandle lib = platform::LoadLibrary(path);
  ASSERT_NE(lib, nullptr);
  // The tick counter runs 100 times faster: the library's 2 s bound takes 20 ms.
  ASSERT_EQ(StartOf(lib)(&record, 1, 100), 1);
  platform::FreeLibrary(lib);
  platform::clock_seam::Reset();
  EXPECT_EQ(record.detached, 1);
  EXPECT_EQ(record.workerEnded, 1);
  EXPECT_EQ(record.stuckEnded, 0);
  EXPECT_GE(record.stuckJoinMs, platform::kUnloadJoinBoundMs);
  // The terminated thread took nothing with it: the library loads and unloads again.
  UnloadRecord again;
  lib = platform::LoadLibrary(path);
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(StartOf(lib)(&again, 0, 1), 1);
  platform::FreeLibrary(lib);
  EXPECT_EQ(again.workerEnded, 1);
}

TEST(UnloadTest, ProcessExitWithRunningThreadsDoesNotWait) {
  const std::wstring program = fs::path(QEL_TEST_CHILD).wstring();
  const std::wstring lib = fs::path(QEL_TEST_UNLOAD_LIB).wstring();
  const auto start = Clock::now();
  const intptr_t child = _wspawnl(_P_NOWAIT, program.c_str(), program.c_str(), L"--exit-running",
                                  lib.c_str(), nullptr);
  ASSERT_NE(child, -1);
  int code = -1;
  ASSERT_NE(_cwait(&code, child, 0), -1);
  EXPECT_EQ(code, 0);
  // Waiting for the stuck thread would take the 2 s bound or, unbounded, forever.
  EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));
}

}  // namespace
