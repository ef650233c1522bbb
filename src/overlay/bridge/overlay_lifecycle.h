// OverlayLifecycle: the bridge's life. The start thread that waits for the game's swap chain
// and loads, binds and initialises the overlay library; the worker thread that runs the view's
// state machine; the bounded stop, the library's teardown (handed to the worker when the unload
// holds the loader lock), the threads given up on and what is kept alive for them.
//
// State, all its own:
// - written under lifecycleLock_ (held for the whole of Start and LoadOverlay and around the
//   unload in Stop; OnGameMode only tries it): the loaded library, its bound table and path, the
//   worker's thread object and teardown hand-off, workerNeverRan_. The start thread reads them
//   without it before its load, the stopping thread after it joined or gave up the start thread;
// - under initThreadLock_ (held only to set or take it): the start thread object;
// - atomics: running, starting, closing, the start thread's stop request, retired (a stop gave
//   up on the start thread: never starts again), the resize generation, the helper that started
//   it, the library's loaded and in-use flags, whether the worker runs, whether a thread was
//   given up on and the bridge kept for good;
// - the worker's wake and stop events, read and replaced with std::atomic_load/atomic_store:
//   library and keyboard threads signal the wake event while a stop may be dropping it.
//
// Threads: Start, OnGameMode and Stop come from the host thread (Stop also from the unloading
// thread); RecheckSwapChainSize from the reporter's; Running, Closing, Wake and the status reads
// from any. The start thread runs LoadOverlay; the worker waits on its events and calls the view.
// Library calls made here: the load and its undo steps, MVX_SetReportContext, MVX_Initialize,
// the handlers' registration and removal, MVX_Shutdown; all inside LoadOverlay or the unload.
//
// Handed at construction: the view (made and shown through its operations; this part is its
// OverlayViewHost), the hotkeys (published and started with the worker, stopped before it), the
// diagnostics (10041) and a callback that keeps the owner alive for good once a thread of it was
// given up on. It calls the host's GetSwapChain and QuerySwapChainSize, the settings, the loader
// and the platform's threads.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "overlay/bridge/overlay_diagnostics.h"
#include "overlay/bridge/overlay_hotkeys.h"
#include "overlay/bridge/overlay_view.h"
#include "overlay/overlay_api.h"
#include "overlay/qel_page_owner.h"
#include "platform/call_out.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/thread.h"

class OverlayLifecycle : public OverlayViewHost {
 public:
  OverlayLifecycle(OverlayView& view, OverlayHotkeys& hotkeys, OverlayDiagnostics& diagnostics,
                   boost::function<void()> keepOwnerForGood);
  OverlayLifecycle(const OverlayLifecycle&) = delete;
  OverlayLifecycle& operator=(const OverlayLifecycle&) = delete;

  bool Start(IQelPageOwner* helper);
  void Stop();
  bool IsRunning() const { return running_.load(); }
  bool IsStarting() const { return starting_.load(); }
  // A game mode arrived (the view has taken it): the worker makes the view; without a worker the
  // view is made and shown here.
  void OnGameMode();
  int32_t NextResizeGeneration() { return ++resizeGeneration_; }
  void RecheckSwapChainSize(int32_t generation, int32_t mode);
  // A thread of the bridge was given up on: the owner is kept for good (the hotkeys' callback).
  void KeepAliveForAbandonedThread();

  // OverlayViewHost
  bool Running() const override { return running_.load(); }
  bool Closing() const override { return closing_.load(); }
  bool Wake() override;

  // Read-only, for tests.
  struct Status {
    bool closing = false;
    bool workerRuns = false;
    bool threadGivenUp = false;
  };
  Status GetStatus() const;

 private:
  // The library's teardown, handed by a Stop under the loader lock to the worker, so that its
  // wait for the worker bounds it: Stop asks (kAsked); the worker, when it ends on the stop event,
  // takes it (kStarted) and finishes it (kDone); Unload takes back one the worker never took
  // (kTakenBack) and runs it itself. One per worker, like its events.
  enum TeardownState : int32_t { kTeardownNone, kAsked, kStarted, kDone, kTakenBack };

  void InitThreadMain();
  bool LoadOverlay(IQelPageOwner* helper, void* swapChain);
  void Unload();
  // The steps that finish an unload, for a thread given up on while it loads or unloads:
  // handlers back, MVX_Shutdown when `shutDown`, the library freed.
  void SetUnloadUndo(platform::UndoScope& undo, bool shutDown) const;
  bool StartThreads();
  // The worker's loop on the events it was started with: a worker that Stop gave up on still
  // holds them after the lifecycle dropped its own.
  void WorkerLoop(const std::shared_ptr<platform::Event>& stop,
                  const std::shared_ptr<platform::Event>& wake,
                  const std::shared_ptr<std::atomic<int32_t>>& teardown);
  // Takes the three handlers back and, when `shutDown`, shuts the library down (the first half
  // of Unload).
  void ShutDownLibrary(bool shutDown);
  void AskWorkerToShutDownLibrary();
  // False when the start thread did not end in time and was given up on (the bridge retires);
  // *givenUp then says how.
  bool StopInitThread(platform::GiveUp* givenUp);
  void StopThreads();
  // A thread was given up on while it may have been inside the library: the library is not
  // loaded again in this process (platform::MarkGivenUpForProcess).
  void MarkLibraryGivenUp();
  void ReportInitResult(int32_t code, int32_t error);

  OverlayView& view_;
  OverlayHotkeys& hotkeys_;
  OverlayDiagnostics& diagnostics_;
  const boost::function<void()> keepOwnerForGood_;

  boost::mutex lifecycleLock_;
  std::atomic<IQelPageOwner*> helper_{nullptr};
  platform::ModuleHandle library_ = nullptr;
  OverlayApi api_;
  // The loaded library's path; written by LoadOverlay before libraryLoaded_ is set, read after.
  std::u16string libraryPath_;
  std::atomic<bool> libraryLoaded_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> closing_{false};
  std::atomic<int32_t> resizeGeneration_{0};
  std::atomic<bool> initStopRequested_{true};
  std::atomic<bool> starting_{false};
  boost::mutex initThreadLock_;
  boost::shared_ptr<boost::thread> initThread_;
  // A Stop gave up on the start thread: the bridge never starts again and is kept for good.
  std::atomic<bool> retired_{false};

  std::shared_ptr<platform::Event> wakeEvent_;
  std::shared_ptr<platform::Event> stopEvent_;
  // The running worker's TeardownState; set by StartThreads, taken by Unload. Start and stopping
  // threads only.
  std::shared_ptr<std::atomic<int32_t>> workerTeardown_;
  boost::shared_ptr<boost::thread> workerThread_;
  // The worker runs (set by StartThreads, cleared by StopThreads); read on any thread instead of
  // workerThread_, which only the start and stopping threads touch.
  std::atomic<bool> workerStarted_{false};
  // Stop gave up on a thread; the owner is kept for good (KeepAliveForAbandonedThread).
  std::atomic<bool> threadAbandoned_{false};
  std::atomic<bool> keptForGood_{false};
  // ... and that thread may still run the bridge's code and call the library: it stays mapped.
  std::atomic<bool> libraryInUse_{false};
  // The worker was given up on while the loader held it at its start-up (an unload under the
  // loader lock); until the next Unload. Stopping thread only.
  bool workerNeverRan_ = false;
};
