// A library that runs threads of its own and ends them from its DllMain, under the loader lock,
// as the plug-in does. The test hands in a record of its own memory, which outlives the library.
#include "unload_lib.h"

#include <atomic>
#include <boost/thread/thread.hpp>
#include <memory>

#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "test_export.h"

namespace {

constexpr unsigned long kProcessDetach = 0;  // DLL_PROCESS_DETACH
UnloadRecord* g_record = nullptr;
std::unique_ptr<platform::Event> g_stop;
boost::thread g_worker;  // ends when told to
boost::thread g_stuck;   // never ends by itself

void StopThreads() {
  g_stop->Set();
  uint32_t start = platform::GetTickCount();
  g_record->workerEnded = platform::JoinFor(g_worker, platform::kInfinite) ? 1 : 0;
  g_record->workerJoinMs = platform::GetTickCount() - start;
  if (!g_record->workerEnded) platform::AbandonThread(g_worker, 7);
  if (g_stuck.joinable()) {
    start = platform::GetTickCount();
    g_record->stuckEnded = platform::JoinFor(g_stuck, platform::kInfinite) ? 1 : 0;
    g_record->stuckJoinMs = platform::GetTickCount() - start;
    if (!g_record->stuckEnded) platform::AbandonThread(g_stuck, 7);
  }
  g_record->detached = 1;
}

}  // namespace

constexpr uint32_t kSlowExitMs = 300;

// Starts the threads, as `mode` says (unload_lib.h). `rate` speeds up the tick counter (the
// program's, which this module follows) before any thread starts.
QEL_TEST_EXPORT int qel_unload_start(UnloadRecord* record, int mode, unsigned rate) {
  const int stuck = mode == 1 ? 1 : 0;
  platform::clock_seam::SetRate(rate);
  g_record = record;
  g_stop = platform::Event::Create(true, false);
  auto running = std::shared_ptr<platform::Semaphore>(platform::Semaphore::Create(0, 2));
  if (!g_stop || !running) return 0;
  const bool slowExit = mode == 2;
  g_worker = boost::thread([running, slowExit] {
    if (slowExit) {
      // Runs after the function has returned, and after the platform's own note that it has
      // (callbacks run newest first, and that note is made at the thread's first wait).
      boost::this_thread::at_thread_exit([] {
        platform::Sleep(kSlowExitMs);
        g_record->slowExitDone = 1;
      });
    }
    running->Release();
    platform::WaitForSingleObject(*g_stop, platform::kInfinite);
  });
  if (stuck != 0) {
    g_stuck = boost::thread([running] {
      running->Release();
      for (;;) platform::Sleep(1);
    });
  }
  // Both threads run their function before this returns: a thread that is still starting up
  // waits for the loader lock too, and is a case of its own.
  for (int i = 0; i < (stuck != 0 ? 2 : 1); ++i) {
    if (platform::WaitForSingleObject(*running, 10000) != 0) return 0;
  }
  return 1;
}

extern "C" int __stdcall DllMain(void* module, unsigned long reason, void* reserved) {
  if (reason == kProcessDetach && g_record != nullptr) {
    if (reserved != nullptr) {
      // The process ends with the threads still running: nothing may wait.
      platform::SetUnloadState(platform::UnloadState::kProcessExit);
    } else {
      platform::SetUnloadState(platform::UnloadState::kLibraryUnload);
    }
    StopThreads();
  }
  return 1;
}
