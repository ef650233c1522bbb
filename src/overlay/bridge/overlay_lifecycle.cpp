// The overlay bridge's life: start thread, library load and unload, the worker, the bounded stop
// (overlay_lifecycle.h).
#include "overlay/bridge/overlay_lifecycle.h"

#include <boost/make_shared.hpp>
#include <boost/thread/exceptions.hpp>
#include <boost/thread/mutex.hpp>

#include "host/host_functions.h"
#include "overlay/overlay_settings.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/thread.h"

namespace {

constexpr uint32_t kSwapChainPollMs = 300;
constexpr uint32_t kSwapChainPollLimitMs = 300000;
constexpr uint32_t kReadyTimeoutMs = 15000;
constexpr uint32_t kThreadStopBoundMs = 2000;
constexpr uint32_t kLockRetryMs = 10;
constexpr int32_t kReportContextKind = 26;
constexpr uint32_t kTerminatedExitCode = 1;
// 10041 codes.
constexpr int32_t kInitSucceeded = 0;
constexpr int32_t kInitNoSwapChain = -1;
constexpr int32_t kInitLoadFailed = -2;
constexpr int32_t kInitExportMissing = -3;
constexpr int32_t kInitInitializeFailed = -4;
constexpr int32_t kInitGivenUpEarlier = -6;

}  // namespace

OverlayLifecycle::OverlayLifecycle(OverlayView& view, OverlayHotkeys& hotkeys,
                                   OverlayDiagnostics& diagnostics,
                                   boost::function<void()> keepOwnerForGood)
    : view_(view),
      hotkeys_(hotkeys),
      diagnostics_(diagnostics),
      keepOwnerForGood_(std::move(keepOwnerForGood)) {}

bool OverlayLifecycle::Wake() {
  std::shared_ptr<platform::Event> wake = std::atomic_load(&wakeEvent_);
  if (!wake) return false;
  wake->Set();
  return true;
}

OverlayLifecycle::Status OverlayLifecycle::GetStatus() const {
  Status status;
  status.closing = closing_.load();
  status.workerRuns = workerStarted_.load();
  status.threadGivenUp = threadAbandoned_.load();
  return status;
}

void OverlayLifecycle::ReportInitResult(int32_t code, int32_t error) {
  diagnostics_.ReportInitResult(code, error, MissingFunctionMask(api_), view_.ButtonId() > 0,
                                view_.RecreateOnResize());
}

bool OverlayLifecycle::Start(IQelPageOwner* helper) {
  if (helper == nullptr) return false;
  boost::mutex::scoped_lock lock(lifecycleLock_);
  if (closing_.load() || retired_.load()) return false;
  if (running_.load() || starting_.load()) return true;
  boost::shared_ptr<boost::thread> previous;
  {
    boost::mutex::scoped_lock handle(initThreadLock_);
    previous.swap(initThread_);
  }
  // starting is false, so the old start thread has done its work and is about to end.
  if (previous && previous->joinable()) previous->join();
  helper_.store(helper);
  view_.SetPageOwner(helper);
  diagnostics_.BeginStart();
  initStopRequested_.store(false);
  starting_.store(true);
  boost::shared_ptr<boost::thread> thread;
  try {
    thread = boost::make_shared<boost::thread>(platform::StartThread([this] { InitThreadMain(); }));
  } catch (...) {
    thread.reset();
    initStopRequested_.store(true);
    starting_.store(false);
  }
  boost::mutex::scoped_lock handle(initThreadLock_);
  initThread_ = thread;
  return thread != nullptr;
}

void OverlayLifecycle::InitThreadMain() {
  try {
    uint32_t elapsed = 0;
    while (!initStopRequested_.load()) {
      void* swapChain = GetSwapChain();
      if (swapChain != nullptr) {
        LoadOverlay(helper_.load(), swapChain);
        break;
      }
      if (elapsed >= kSwapChainPollLimitMs) {
        ReportInitResult(kInitNoSwapChain, 0);
        break;
      }
      platform::Sleep(kSwapChainPollMs);
      elapsed += kSwapChainPollMs;
    }
  } catch (...) {
    // Nothing may leave the start thread; the bridge stays idle and a later Start tries again.
  }
  starting_.store(false);
}

bool OverlayLifecycle::LoadOverlay(IQelPageOwner* helper, void* swapChain) {
  boost::mutex::scoped_lock lock(lifecycleLock_);
  if (closing_.load() || retired_.load()) return false;
  if (running_.load()) return true;
  if (helper == nullptr || swapChain == nullptr) return false;
  // A Stop that gives this thread up while it is out in a call cannot unload what it has loaded
  // so far (it holds lifecycleLock_); the thread undoes that itself when the call returns.
  platform::UndoScope undo;

  helper_.store(helper);
  view_.SetPageOwner(helper);
  const std::string reportContext = helper->RunId();
  diagnostics_.BeginLoad(reportContext);

  const std::u16string path = OverlayLibraryPath();
  // A library that an earlier stop in this process gave up on (by this or an earlier load of the
  // plug-in) may still be running the call it was left in, its shutdown among them, and may hold
  // its own locks for good: it is not loaded or initialised again.
  if (platform::GivenUpForProcess(path)) {
    ReportInitResult(kInitGivenUpEarlier, 0);
    return false;
  }
  library_ = platform::LoadLibrary(path);
  if (library_ == nullptr) {
    ReportInitResult(kInitLoadFailed, static_cast<int32_t>(platform::GetLastError()));
    return false;
  }
  libraryPath_ = path;
  libraryLoaded_.store(true);

  undo.Set({platform::UndoStep::FreeLibrary(library_)});
  api_ = BindOverlayApi(library_);
  if (api_.Initialize == nullptr || api_.Shutdown == nullptr || api_.CreateView == nullptr) {
    ReportInitResult(kInitExportMissing, static_cast<int32_t>(platform::GetLastError()));
    Unload();
    return false;
  }

  view_.Attach(api_, api_.DestroyView != nullptr && ReadRecreateOnResize());

  if (api_.SetReportContext != nullptr) {
    api_.SetReportContext(reportContext.empty() ? nullptr : reportContext.c_str(), 0, 0,
                          kReportContextKind, 0);
  }
  undo.Set({platform::UndoStep::Call(api_.Shutdown.get(), /*onlyAfterSuccess=*/true),
            platform::UndoStep::FreeLibrary(library_)});
  const int32_t initialized = api_.Initialize(swapChain);
  SetUnloadUndo(undo, true);
  if (initialized == 0) {
    ReportInitResult(kInitInitializeFailed, static_cast<int32_t>(platform::GetLastError()));
    Unload();
    return false;
  }
  if (api_.SetWebView2EnvHandler != nullptr) {
    api_.SetWebView2EnvHandler(&OverlayView::WebViewEnvThunk, &view_);
  }
  if (api_.SetWebMessageHandler != nullptr) {
    api_.SetWebMessageHandler(&OverlayView::WebMessageThunk, &view_);
  }

  view_.Prepare();

  if (view_.GameActive() && !view_.EnsureView(true)) {
    Unload();
    return false;
  }

  // A Stop gave up on this thread while it was in here: undo the load rather than run on.
  if (retired_.load()) {
    Unload();
    return false;
  }
  ReportInitResult(kInitSucceeded, 0);
  running_.store(true);

  if (StartThreads()) {
    Wake();
  } else {
    view_.ShowWithoutWorker();
  }
  return true;
}

void OverlayLifecycle::SetUnloadUndo(platform::UndoScope& undo, bool shutDown) const {
  undo.Set({platform::UndoStep::ClearHandler(api_.SetWebMessageHandler.get()),
            platform::UndoStep::ClearHandler(api_.SetWebView2EnvHandler.get()),
            platform::UndoStep::ClearHandler(api_.SetButtonEventHandler.get()),
            platform::UndoStep::Call(shutDown ? api_.Shutdown.get() : nullptr),
            platform::UndoStep::FreeLibrary(library_)});
}

void OverlayLifecycle::ShutDownLibrary(bool shutDown) {
  // Given up on in one of these calls, the thread finishes the unload itself: each step once.
  platform::UndoScope undo;
  SetUnloadUndo(undo, true);
  if (api_.SetWebMessageHandler != nullptr) api_.SetWebMessageHandler(nullptr, nullptr);
  if (api_.SetWebView2EnvHandler != nullptr) api_.SetWebView2EnvHandler(nullptr, nullptr);
  if (api_.SetButtonEventHandler != nullptr) api_.SetButtonEventHandler(nullptr, nullptr);
  SetUnloadUndo(undo, false);
  if (shutDown && api_.Shutdown != nullptr) api_.Shutdown();
  undo.Set({});
}

void OverlayLifecycle::Unload() {
  running_.store(false);
  std::shared_ptr<std::atomic<int32_t>> teardown;
  teardown.swap(workerTeardown_);
  if (library_ != nullptr) {
    // Done by the worker, or begun by it and given up on with it; else it is done here. Given up
    // on inside the teardown, the worker left the library half shut down: it stays loaded. When
    // the loader held the worker at its start-up (the unload came as the overlay started), no
    // thread can bound the library's Shutdown: only the handlers go back, so that the library
    // calls nothing of a plug-in that is going away, and the library stays initialised.
    int32_t taken = kAsked;
    const bool workerTookIt =
        teardown && !teardown->compare_exchange_strong(taken, kTakenBack) && taken != kTeardownNone;
    if (workerTookIt && taken == kStarted) {
      // Given up on inside the library's teardown, which may never end.
      libraryInUse_.store(true);
      MarkLibraryGivenUp();
    }
    if (!workerTookIt) ShutDownLibrary(!workerNeverRan_);
    workerNeverRan_ = false;
    // A thread that Stop gave up on may still run the bridge's code and call the library; its
    // code must stay mapped. (One that ends on its return holds a reference of its own.)
    if (!libraryInUse_.load()) platform::FreeLibrary(library_);
    library_ = nullptr;
  }
  libraryLoaded_.store(false);

  api_ = OverlayApi();
  view_.ResetForUnload();
  diagnostics_.ResetForUnload();
}

bool OverlayLifecycle::StartThreads() {
  if (api_.ShowView == nullptr) return false;

  if (!std::atomic_load(&stopEvent_)) {
    std::shared_ptr<platform::Event> stop(platform::Event::Create(true, false));
    std::atomic_store(&stopEvent_, stop);
  }
  if (!std::atomic_load(&wakeEvent_)) {
    std::shared_ptr<platform::Event> wake(platform::Event::Create(false, false));
    std::atomic_store(&wakeEvent_, wake);
  }
  std::shared_ptr<platform::Event> stop = std::atomic_load(&stopEvent_);
  std::shared_ptr<platform::Event> wake = std::atomic_load(&wakeEvent_);
  if (!stop || !wake) return false;
  std::shared_ptr<std::atomic<int32_t>> teardown;
  try {
    teardown = std::make_shared<std::atomic<int32_t>>(kTeardownNone);
  } catch (...) {
    return false;
  }

  hotkeys_.Publish();

  try {
    if (!workerThread_) {
      workerThread_ = boost::make_shared<boost::thread>(platform::StartThread(
          [this, stop, wake, teardown] { WorkerLoop(stop, wake, teardown); }));
      workerTeardown_ = teardown;
      workerStarted_.store(true);
    }
    hotkeys_.StartThread(stop);
  } catch (...) {
    return false;
  }
  return true;
}

void OverlayLifecycle::WorkerLoop(const std::shared_ptr<platform::Event>& stop,
                                  const std::shared_ptr<platform::Event>& wake,
                                  const std::shared_ptr<std::atomic<int32_t>>& teardown) {
  if (!stop || !wake) return;
  try {
    for (;;) {
      const bool awaitReady = view_.AwaitingReady();
      platform::WaitObject* objects[2] = {stop.get(), wake.get()};
      const uint32_t result = platform::WaitForMultipleObjects(
          objects, 2, awaitReady ? kReadyTimeoutMs : platform::kInfinite);
      if (result == 1) {
        view_.ApplyState();
      } else if (result == platform::kWaitTimeout) {
        view_.OnReadyTimeout();
      } else {
        int32_t asked = kAsked;
        if (result == 0 && teardown && teardown->compare_exchange_strong(asked, kStarted)) {
          ShutDownLibrary(true);
          teardown->store(kDone);
        }
        return;
      }
    }
  } catch (...) {
    // Nothing may leave the worker; without it the view keeps its last state.
  }
}

void OverlayLifecycle::OnGameMode() {
  if (workerStarted_.load() && Wake()) return;  // the worker creates the view
  // LoadOverlay marks the bridge running before it starts the worker. A game mode in between
  // must not take the path for a bridge without a worker (the view shown at once, from this
  // thread, before its page is ready): wait until a load in progress has decided, then look
  // again. LoadOverlay itself creates the view or wakes the worker for a game already active.
  // The host's thread never waits for a load, though (it may wait long on the library, the
  // host's own functions or the system's loader): a load in progress holds the lock and takes
  // care of the active game itself, so a busy lock ends this call.
  bool withoutWorker = false;
  {
    boost::unique_lock<boost::mutex> lock(lifecycleLock_, boost::try_to_lock);
    withoutWorker = lock.owns_lock() && running_.load() && !workerStarted_.load();
  }
  if (!withoutWorker) {
    if (workerStarted_.load()) Wake();
    return;
  }
  view_.EnsureView(false);
  view_.ShowWithoutWorker();
}

void OverlayLifecycle::RecheckSwapChainSize(int32_t generation, int32_t mode) {
  if (!running_.load() || closing_.load() || generation != resizeGeneration_.load()) return;
  int32_t width = 0;
  int32_t height = 0;
  if (QuerySwapChainSize(&width, &height) && IsPlausibleSwapChainSize(width, height)) {
    view_.ApplyWindowSize(width, height, mode);
  }
}

void OverlayLifecycle::Stop() {
  closing_.store(true);
  ++resizeGeneration_;
  platform::GiveUp startThread = platform::GiveUp::kEnded;
  boost::unique_lock<boost::mutex> lock(lifecycleLock_, boost::defer_lock);
  if (StopInitThread(&startThread)) {
    lock.lock();
  } else if (!lock.try_lock()) {
    // The start thread was given up on inside LoadOverlay, which holds lifecycleLock_ throughout.
    if (startThread == platform::GiveUp::kEndsOnReturn) {
      // Out in a call: it undoes its own load when the call returns, and keeps the lock.
      closing_.store(false);
      return;
    }
    if (startThread == platform::GiveUp::kRunsOn) {
      // It may still get on and leave LoadOverlay, and then the lock is ours; if not, it finds
      // the bridge retired when it gets on and undoes its load itself.
      const uint32_t start = platform::GetTickCount();
      while (!lock.try_lock() &&
             platform::TimeLeftMs(platform::GetTickCount(), start, kThreadStopBoundMs) != 0) {
        platform::Sleep(kLockRetryMs);
      }
      if (!lock.owns_lock()) {
        closing_.store(false);
        return;
      }
    }
    // Terminated in there, it never gives the lock back, and nothing else takes it while the
    // host unloads the plug-in: the unload goes on without it.
  }
  AskWorkerToShutDownLibrary();
  StopThreads();
  Unload();
  closing_.store(false);
}

// Under the loader lock (Windows) a library that waits in Shutdown for a thread of its own to end
// waits for good: such a thread cannot end while the lock is held. Run on the worker, the
// teardown is bounded by StopThreads' wait for the worker; one that does not end in time is given
// up on with the worker, and the library stays loaded.
void OverlayLifecycle::AskWorkerToShutDownLibrary() {
  if (platform::UnloadHoldsLoaderLock() && library_ != nullptr && workerTeardown_) {
    workerTeardown_->store(kAsked);
  }
}

bool OverlayLifecycle::StopInitThread(platform::GiveUp* givenUp) {
  initStopRequested_.store(true);
  boost::shared_ptr<boost::thread> thread;
  {
    // Not lifecycleLock_: LoadOverlay holds that while it waits for the host, the library or the
    // system's loader, and an unloading host holds the loader's lock while it waits for us.
    boost::mutex::scoped_lock lock(initThreadLock_);
    thread.swap(initThread_);
  }
  bool ended = true;
  if (thread && thread->joinable()) {
    // It notices the request within one poll, or once a LoadOverlay in progress is done.
    // While the module unloads the join is bounded (platform/thread.h).
    if (thread->get_id() == boost::this_thread::get_id()) {
      thread->detach();
    } else if (!platform::JoinFor(*thread, platform::kInfinite)) {
      // Inside LoadOverlay a thread out in a call undoes its own load when the call returns.
      *givenUp = platform::AbandonThread(*thread, kTerminatedExitCode);
      if (*givenUp == platform::GiveUp::kRunsOn) libraryInUse_.store(true);
      // Past the library's load it may have been left inside the library.
      if (libraryLoaded_.load()) MarkLibraryGivenUp();
      // The thread may still come back into this bridge: it is kept, never starts again, and
      // hands no page request to the owner that is going away.
      retired_.store(true);
      helper_.store(nullptr);
      view_.SetPageOwner(nullptr);
      KeepAliveForAbandonedThread();
      ended = false;
    }
  }
  starting_.store(false);
  return ended;
}

void OverlayLifecycle::MarkLibraryGivenUp() {
  if (libraryLoaded_.load()) platform::MarkGivenUpForProcess(libraryPath_);
}

void OverlayLifecycle::KeepAliveForAbandonedThread() {
  threadAbandoned_.store(true);
  if (keptForGood_.exchange(true)) return;
  if (keepOwnerForGood_) keepOwnerForGood_();
}

void OverlayLifecycle::StopThreads() {
  hotkeys_.Withdraw();
  if (std::shared_ptr<platform::Event> stop = std::atomic_load(&stopEvent_)) stop->Set();

  hotkeys_.StopThread();

  if (workerThread_) {
    if (!platform::JoinFor(*workerThread_, kThreadStopBoundMs)) {
      // Typically inside a library call: it holds the library until that returns. Or held by the
      // loader at its start-up, under the unload's loader lock, before it ran any of its routine.
      workerNeverRan_ = platform::HeldUntilTheUnloadEnds(*workerThread_);
      if (platform::AbandonThread(*workerThread_, kTerminatedExitCode, library_) ==
          platform::GiveUp::kRunsOn) {
        libraryInUse_.store(true);
      }
      // Left inside a library call, it may never come back out (a thread that never ran left
      // nothing in there).
      if (!workerNeverRan_) MarkLibraryGivenUp();
      KeepAliveForAbandonedThread();
    }
    workerThread_.reset();
  }
  workerStarted_.store(false);

  std::atomic_store(&wakeEvent_, std::shared_ptr<platform::Event>());
  std::atomic_store(&stopEvent_, std::shared_ptr<platform::Event>());

  hotkeys_.ResetLatches();
}
