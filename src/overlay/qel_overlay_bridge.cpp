// Lifecycle of the overlay bridge: start thread, library load and unload, the worker and its
// shown-state machine, resize handling and the bounded stop.
//
// Threads: Start, SetGameMode, ApplyWindowSize and Stop come from the host thread;
// InitThreadMain and LoadOverlay run on the start thread; WorkerMain, ApplyState, ApplyRects and
// RecreateView on the worker once it runs (ApplyRects on the caller's thread without a worker);
// RecheckSwapChainSize on the reporter thread. Once the worker runs, every call that shows, hides,
// creates or moves the view or the button is made by it; the other threads only set atomic wishes
// and signal wakeEvent.
#include "overlay/qel_overlay_bridge.h"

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
constexpr int kQuitPostAttempts = 50;
constexpr uint32_t kQuitPostRetryMs = 10;
constexpr int32_t kShownFrameRate = 30;
constexpr int32_t kHiddenFrameRate = 2;
constexpr int32_t kReportContextKind = 26;
constexpr int32_t kMinGameMode = 1000;
constexpr int32_t kMaxGameMode = 7000;
constexpr int32_t kDefaultGameMode = 1090;
constexpr uint32_t kTerminatedExitCode = 1;
constexpr int32_t kInitGivenUpEarlier = -6;

}  // namespace

int32_t ClampGameMode(int32_t mode) {
  return mode >= kMinGameMode && mode <= kMaxGameMode ? mode : kDefaultGameMode;
}

bool IsPlausibleSwapChainSize(int32_t width, int32_t height) {
  return width >= 640 && width <= 7680 && height >= 480 && height <= 4320;
}

QelOverlayBridge::QelOverlayBridge() = default;

QelOverlayBridge::~QelOverlayBridge() {
  try {
    Stop();
  } catch (...) {
    // A destructor reached from the host's unload must not throw.
  }
}

bool QelOverlayBridge::SignalWake() {
  std::shared_ptr<platform::Event> wake = std::atomic_load(&wakeEvent);
  if (!wake) return false;
  wake->Set();
  return true;
}

bool QelOverlayBridge::Start(IQelPageOwner* helper) {
  if (helper == nullptr) return false;
  boost::mutex::scoped_lock lock(lifecycleLock);
  if (closing.load() || retired.load()) return false;
  if (running.load() || starting.load()) return true;
  boost::shared_ptr<boost::thread> previous;
  {
    boost::mutex::scoped_lock handle(initThreadLock);
    previous.swap(initThread);
  }
  // starting is false, so the old start thread has done its work and is about to end.
  if (previous && previous->joinable()) previous->join();
  owner.store(helper);
  startTick.store(platform::GetTickCount());
  initReported.store(0);
  fileMask.store(FilePresenceMask());
  initStopRequested.store(false);
  starting.store(true);
  boost::shared_ptr<boost::thread> thread;
  try {
    thread = boost::make_shared<boost::thread>(platform::StartThread([this] { InitThreadMain(); }));
  } catch (...) {
    thread.reset();
    initStopRequested.store(true);
    starting.store(false);
  }
  boost::mutex::scoped_lock handle(initThreadLock);
  initThread = thread;
  return thread != nullptr;
}

void QelOverlayBridge::InitThreadMain() {
  try {
    uint32_t elapsed = 0;
    while (!initStopRequested.load()) {
      void* swapChain = GetSwapChain();
      if (swapChain != nullptr) {
        LoadOverlay(owner.load(), swapChain);
        break;
      }
      if (elapsed >= kSwapChainPollLimitMs) {
        ReportInitResult(-1, 0);
        break;
      }
      platform::Sleep(kSwapChainPollMs);
      elapsed += kSwapChainPollMs;
    }
  } catch (...) {
    // Nothing may leave the start thread; the bridge stays idle and a later Start tries again.
  }
  starting.store(false);
}

bool QelOverlayBridge::LoadOverlay(IQelPageOwner* helper, void* swapChain) {
  boost::mutex::scoped_lock lock(lifecycleLock);
  if (closing.load() || retired.load()) return false;
  if (running.load()) return true;
  if (helper == nullptr || swapChain == nullptr) return false;
  // A Stop that gives this thread up while it is out in a call cannot unload what it has loaded
  // so far (it holds lifecycleLock); the thread undoes that itself when the call returns.
  platform::UndoScope undo;

  owner.store(helper);
  reportContext = helper->RunId();

  const std::u16string path = OverlayLibraryPath();
  fileMask.store(FilePresenceMask());
  // A library that an earlier stop in this process gave up on (by this or an earlier load of the
  // plug-in) may still be running the call it was left in, its shutdown among them, and may hold
  // its own locks for good: it is not loaded or initialised again.
  if (platform::GivenUpForProcess(path)) {
    ReportInitResult(kInitGivenUpEarlier, 0);
    return false;
  }
  library = platform::LoadLibrary(path);
  if (library == nullptr) {
    ReportInitResult(-2, static_cast<int32_t>(platform::GetLastError()));
    return false;
  }
  libraryPath = path;
  libraryLoaded.store(true);

  undo.Set({platform::UndoStep::FreeLibrary(library)});
  api = BindOverlayApi(library);
  if (api.Initialize == nullptr || api.Shutdown == nullptr || api.CreateView == nullptr) {
    ReportInitResult(-3, static_cast<int32_t>(platform::GetLastError()));
    Unload();
    return false;
  }

  recreateOnResize = api.DestroyView != nullptr && ReadRecreateOnResize();

  if (api.SetReportContext != nullptr) {
    api.SetReportContext(reportContext.empty() ? nullptr : reportContext.c_str(), 0, 0,
                         kReportContextKind, 0);
  }
  undo.Set({platform::UndoStep::Call(api.Shutdown.get(), /*onlyAfterSuccess=*/true),
            platform::UndoStep::FreeLibrary(library)});
  const int32_t initialized = api.Initialize(swapChain);
  SetUnloadUndo(undo, true);
  if (initialized == 0) {
    ReportInitResult(-4, static_cast<int32_t>(platform::GetLastError()));
    Unload();
    return false;
  }
  if (api.SetWebView2EnvHandler != nullptr) api.SetWebView2EnvHandler(&WebViewEnvThunk, this);
  if (api.SetWebMessageHandler != nullptr) api.SetWebMessageHandler(&WebMessageThunk, this);

  int32_t width = 1920;
  int32_t height = 1080;
  GetWindowSize(&width, &height);
  const OverlayRect viewRect =
      ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const OverlayRect buttonRect =
      ComputeButtonRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));

  CreateHelperButton(buttonRect);

  windowWidth.store(width);
  windowHeight.store(height);
  {
    boost::mutex::scoped_lock rects(rectLock);
    wantedViewRect = viewRect;
    wantedButtonRect = buttonRect;
    appliedViewRect = OverlayRect();
    appliedButtonRect = buttonRect;
    viewRectDirty = false;
    buttonRectDirty = false;
  }

  wantOpen.store(api.ShowView == nullptr ? 1 : 0);
  SetShownState(Hidden, 0);

  if (gameActive.load() != 0 && !EnsureView(true)) {
    Unload();
    return false;
  }

  // A Stop gave up on this thread while it was in here: undo the load rather than run on.
  if (retired.load()) {
    Unload();
    return false;
  }
  ReportInitResult(0, 0);
  running.store(true);

  if (StartThreads()) {
    SignalWake();
  } else {
    ShowWithoutWorker();
  }
  return true;
}

void QelOverlayBridge::SetUnloadUndo(platform::UndoScope& undo, bool shutDown) const {
  undo.Set({platform::UndoStep::ClearHandler(api.SetWebMessageHandler.get()),
            platform::UndoStep::ClearHandler(api.SetWebView2EnvHandler.get()),
            platform::UndoStep::ClearHandler(api.SetButtonEventHandler.get()),
            platform::UndoStep::Call(shutDown ? api.Shutdown.get() : nullptr),
            platform::UndoStep::FreeLibrary(library)});
}

void QelOverlayBridge::ShutDownLibrary(bool shutDown) {
  // Given up on in one of these calls, the thread finishes the unload itself: each step once.
  platform::UndoScope undo;
  SetUnloadUndo(undo, true);
  if (api.SetWebMessageHandler != nullptr) api.SetWebMessageHandler(nullptr, nullptr);
  if (api.SetWebView2EnvHandler != nullptr) api.SetWebView2EnvHandler(nullptr, nullptr);
  if (api.SetButtonEventHandler != nullptr) api.SetButtonEventHandler(nullptr, nullptr);
  SetUnloadUndo(undo, false);
  if (shutDown && api.Shutdown != nullptr) api.Shutdown();
  undo.Set({});
}

void QelOverlayBridge::Unload() {
  running.store(false);
  std::shared_ptr<std::atomic<int32_t>> teardown;
  teardown.swap(workerTeardown);
  if (library != nullptr) {
    // Done by the worker, or begun by it and given up on with it; else it is done here. Given up
    // on inside the teardown, the worker left the library half shut down: it stays loaded. When
    // the loader held the worker at its start-up (the unload came as the overlay started), no
    // thread can bound the library's Shutdown: only the handlers go back, so that the library
    // calls nothing of a plug-in that is going away, and the library stays initialised.
    int32_t taken = kAsked;
    const bool workerTookIt = teardown &&
                              !teardown->compare_exchange_strong(taken, kTakenBack) &&
                              taken != kTeardownNone;
    if (workerTookIt && taken == kStarted) {
      // Given up on inside the library's teardown, which may never end.
      libraryInUse.store(true);
      MarkLibraryGivenUp();
    }
    if (!workerTookIt) ShutDownLibrary(!workerNeverRan);
    workerNeverRan = false;
    // A thread that Stop gave up on may still run the bridge's code and call the library; its
    // code must stay mapped. (One that ends on its return holds a reference of its own.)
    if (!libraryInUse.load()) platform::FreeLibrary(library);
    library = nullptr;
  }
  libraryLoaded.store(false);

  api = OverlayApi();
  viewId.store(0);
  buttonId.store(0);
  owner.store(nullptr);
  windowWidth.store(0);
  windowHeight.store(0);

  wantOpen.store(0);
  pageReady.store(0);
  readyTimeoutReported.store(0);
  recreating.store(0);
  viewCreateAttempted.store(0);
  SetShownState(Hidden, 0);
  frameRate.store(0);

  initReported.store(0);
  readyReported.store(0);
  diagnosticReasonsSent.store(0);
  pageMessageCount.store(0);
  showTrigger.store(0);
  viewCreatedTick.store(0);

  {
    boost::mutex::scoped_lock rects(rectLock);
    wantedViewRect = wantedButtonRect = appliedViewRect = appliedButtonRect = OverlayRect();
    viewRectDirty = false;
    buttonRectDirty = false;
  }
  std::deque<std::string> dropped;
  {
    boost::mutex::scoped_lock requests(requestLock);
    dropped.swap(pendingRequests);
  }
  std::deque<std::string> unsent;
  {
    boost::mutex::scoped_lock held(heldPostsLock);
    unsent.swap(heldPosts);
    holdingPosts.store(false);
  }
}

bool QelOverlayBridge::StartThreads() {
  if (api.ShowView == nullptr) return false;

  if (!std::atomic_load(&stopEvent)) {
    std::shared_ptr<platform::Event> stop(platform::Event::Create(true, false));
    std::atomic_store(&stopEvent, stop);
  }
  if (!std::atomic_load(&wakeEvent)) {
    std::shared_ptr<platform::Event> wake(platform::Event::Create(false, false));
    std::atomic_store(&wakeEvent, wake);
  }
  std::shared_ptr<platform::Event> stop = std::atomic_load(&stopEvent);
  std::shared_ptr<platform::Event> wake = std::atomic_load(&wakeEvent);
  if (!stop || !wake) return false;
  std::shared_ptr<std::atomic<int32_t>> teardown;
  try {
    teardown = std::make_shared<std::atomic<int32_t>>(kTeardownNone);
  } catch (...) {
    return false;
  }

  g_hookTarget.store(this);
  // Found here, not on the keyboard thread: a thread that asks the loader while the host unloads
  // the plug-in waits for the loader's lock, which the unloading thread holds while it waits for
  // the keyboard thread to end.
  if (hookModule == nullptr) {
    hookModule = g_moduleHandle != nullptr
                     ? g_moduleHandle
                     : platform::ModuleFromAddress(
                           reinterpret_cast<const void*>(&QelOverlayBridge::KeyboardProc));
  }

  try {
    if (!workerThread) {
      workerThread = boost::make_shared<boost::thread>(platform::StartThread(
          [this, stop, wake, teardown] { WorkerLoop(stop, wake, teardown); }));
      workerTeardown = teardown;
      workerStarted.store(true);
    }
    if (!hookThread) {
      hookThread = boost::make_shared<boost::thread>(
          platform::StartThread([this, stop] { HookThreadMain(stop); }));
    }
  } catch (...) {
    return false;
  }
  return true;
}

void QelOverlayBridge::WorkerMain() {
  WorkerLoop(std::atomic_load(&stopEvent), std::atomic_load(&wakeEvent), workerTeardown);
}

void QelOverlayBridge::WorkerLoop(const std::shared_ptr<platform::Event>& stop,
                                  const std::shared_ptr<platform::Event>& wake,
                                  const std::shared_ptr<std::atomic<int32_t>>& teardown) {
  if (!stop || !wake) return;
  try {
    for (;;) {
      const bool awaitReady = viewId.load() > 0 && pageReady.load() == 0 &&
                              readyTimeoutReported.load() == 0;
      platform::WaitObject* objects[2] = {stop.get(), wake.get()};
      const uint32_t result = platform::WaitForMultipleObjects(
          objects, 2, awaitReady ? kReadyTimeoutMs : platform::kInfinite);
      if (result == 1) {
        ApplyState();
      } else if (result == platform::kWaitTimeout) {
        OnReadyTimeout();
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

void QelOverlayBridge::ApplyState() {
  for (;;) {
    if (viewId.load() <= 0 && gameActive.load() != 0) EnsureView(false);
    ApplyRects();

    const QelShownState desired = DesiredState();
    const auto show = api.ShowView;
    const int32_t view = viewId.load();
    if (desired == shownState.load() || show == nullptr || view <= 0) return;

    const int32_t button = buttonId.load();
    if (desired == ViewShown) {
      SetFrameRate(kShownFrameRate);
      if (button > 0) show(button, 0);
      show(view, 1);
    } else {
      show(view, 0);
      if (button > 0) show(button, desired == ButtonShown ? 1 : 0);
      SetFrameRate(kHiddenFrameRate);
    }
    SetShownState(desired, showTrigger.load());

    if (shownState.load() == ViewShown) {
      if (const auto focus = api.SetFocusView) focus(view);
    } else {
      if (const auto clear = api.ClearFocus) clear();
    }
  }
}

QelShownState QelOverlayBridge::DesiredState() const {
  const bool hasButton = buttonId.load() > 0;
  if (recreating.load() != 0) return hasButton ? ButtonShown : Hidden;
  if (pageReady.load() == 0) return Hidden;
  if (wantOpen.load() != 0) return ViewShown;
  return hasButton ? ButtonShown : ViewShown;
}

void QelOverlayBridge::SetShownState(QelShownState state, int32_t trigger) {
  const int32_t previous = shownState.load();
  if (state == previous) return;
  const uint32_t now = platform::GetTickCount();
  shownState.store(state);
  if (previous == ViewShown) {
    const uint32_t since = visibleSinceTick.exchange(0);
    if (since != 0) visibleMs.fetch_add(now - since);
  }
  if (state == ViewShown) {
    visibleSinceTick.store(now);
    ReportShown(trigger, previous);
  }
}

void QelOverlayBridge::SetFrameRate(int32_t rate) {
  const auto setRate = api.SetBrowserFrameRate;
  const int32_t view = viewId.load();
  if (setRate == nullptr || view <= 0 || rate == frameRate.load()) return;
  setRate(view, rate);
  frameRate.store(rate);
}

void QelOverlayBridge::ShowWithoutWorker() {
  wantOpen.store(1);
  if (viewId.load() <= 0 && gameActive.load() != 0) EnsureView(false);
  const int32_t view = viewId.load();
  if (view <= 0) {
    SetShownState(Hidden, 0);
    return;
  }
  pageReady.store(1);
  if (const auto show = api.ShowView) {
    const int32_t button = buttonId.load();
    if (button > 0) show(button, 0);
    show(view, 1);
  }
  SetShownState(ViewShown, 3);
}

void QelOverlayBridge::SetGameMode(int32_t mode) {
  gameMode.store(ClampGameMode(mode));
  if (gameActive.exchange(1) == 0) {
    uint32_t unset = 0;
    gameStartTick.compare_exchange_strong(unset, platform::GetTickCount());
  }
  if (workerStarted.load() && SignalWake()) return;  // the worker creates the view
  // LoadOverlay marks the bridge running before it starts the worker. A game mode in between
  // must not take the path for a bridge without a worker (the view shown at once, from this
  // thread, before its page is ready): wait until a load in progress has decided, then look
  // again. LoadOverlay itself creates the view or wakes the worker for a game already active.
  // The host's thread never waits for a load, though (it may wait long on the library, the
  // host's own functions or the system's loader): a load in progress holds the lock and takes
  // care of the active game itself, so a busy lock ends this call.
  bool withoutWorker = false;
  {
    boost::unique_lock<boost::mutex> lock(lifecycleLock, boost::try_to_lock);
    withoutWorker = lock.owns_lock() && running.load() && !workerStarted.load();
  }
  if (!withoutWorker) {
    if (workerStarted.load()) SignalWake();
    return;
  }
  EnsureView(false);
  ShowWithoutWorker();
}

void QelOverlayBridge::ApplyWindowSize(int32_t width, int32_t height, int32_t mode) {
  if (!running.load() || width == 0 || height == 0) return;
  if (width == windowWidth.load() && height == windowHeight.load()) return;
  windowWidth.store(width);
  windowHeight.store(height);
  resizeMode.exchange(mode);

  const OverlayRect viewRect =
      ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const OverlayRect buttonRect =
      ComputeButtonRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  {
    boost::mutex::scoped_lock lock(rectLock);
    wantedViewRect = viewRect;
    wantedButtonRect = buttonRect;
    viewRectDirty = wantedViewRect != appliedViewRect;
    buttonRectDirty = wantedButtonRect != appliedButtonRect;
  }
  if (!SignalWake()) ApplyRects();
}

void QelOverlayBridge::RecheckSwapChainSize(int32_t generation, int32_t mode) {
  if (!running.load() || closing.load() || generation != resizeGeneration.load()) return;
  int32_t width = 0;
  int32_t height = 0;
  if (QuerySwapChainSize(&width, &height) && IsPlausibleSwapChainSize(width, height)) {
    ApplyWindowSize(width, height, mode);
  }
}

void QelOverlayBridge::ApplyRects() {
  if (!running.load()) return;
  OverlayRect viewRect;
  OverlayRect buttonRect;
  bool viewDirty = false;
  bool buttonDirty = false;
  {
    boost::mutex::scoped_lock lock(rectLock);
    viewRect = wantedViewRect;
    buttonRect = wantedButtonRect;
    viewDirty = viewRectDirty;
    buttonDirty = buttonRectDirty;
  }
  if (!viewDirty && !buttonDirty) return;

  const auto setRect = api.SetViewRect;
  if (setRect == nullptr) {
    if (noRectFunctionReported.exchange(1) == 0) ReportRectApplied(2, 0);
    return;
  }

  bool buttonApplied = false;
  if (buttonDirty) {
    const int32_t button = buttonId.load();
    if (button > 0) {
      setRect(button, buttonRect.x, buttonRect.y, buttonRect.width, buttonRect.height);
    }
    buttonApplied = true;
  }

  bool viewApplied = false;
  const int32_t view = viewId.load();
  if (viewDirty && view > 0) {
    const uint32_t t0 = platform::GetTickCount();
    if (recreateOnResize) {
      viewApplied = RecreateView(viewRect);
      ReportRectApplied(viewApplied ? 1 : 3,
                        static_cast<int32_t>(platform::GetTickCount() - t0));
    } else {
      setRect(view, viewRect.x, viewRect.y, viewRect.width, viewRect.height);
      ReportRectApplied(0, static_cast<int32_t>(platform::GetTickCount() - t0));
      viewApplied = true;
    }
  }

  boost::mutex::scoped_lock lock(rectLock);
  if (buttonApplied) {
    appliedButtonRect = buttonRect;
    if (wantedButtonRect == buttonRect) buttonRectDirty = false;
  }
  if (viewApplied) {
    appliedViewRect = viewRect;
    if (wantedViewRect == viewRect) viewRectDirty = false;
  }
}

bool QelOverlayBridge::RecreateView(const OverlayRect& rect) {
  const auto create = api.CreateView;
  const auto destroy = api.DestroyView;
  if (create == nullptr || destroy == nullptr) return false;

  const int32_t old = viewId.exchange(0);
  pageReady.store(0);
  recreating.store(1);
  destroy(old);

  const std::u16string url = BuildPageUrl(gameMode.load());
  BeginHoldingPosts();
  const int32_t newId = create(url.c_str(), rect.x, rect.y, rect.width, rect.height, 0);
  if (newId <= 0) {
    EndHoldingPosts(0);
    recreating.store(0);
    return false;
  }

  viewId.store(newId);
  frameRate.store(0);
  if (api.SetViewBackgroundColor != nullptr) api.SetViewBackgroundColor(newId, 0);
  if (api.SetViewInputExclusive != nullptr) api.SetViewInputExclusive(newId, 1);
  SetFrameRate(kShownFrameRate);
  EndHoldingPosts(newId);

  const int32_t button = buttonId.load();
  if (button > 0 && api.ShowView != nullptr) {
    api.ShowView(button, 1);
    SetShownState(ButtonShown, 0);
  } else {
    SetShownState(Hidden, 0);
  }
  return true;
}

void QelOverlayBridge::Stop() {
  closing.store(true);
  ++resizeGeneration;
  platform::GiveUp startThread = platform::GiveUp::kEnded;
  boost::unique_lock<boost::mutex> lock(lifecycleLock, boost::defer_lock);
  if (StopInitThread(&startThread)) {
    lock.lock();
  } else if (!lock.try_lock()) {
    // The start thread was given up on inside LoadOverlay, which holds lifecycleLock throughout.
    if (startThread == platform::GiveUp::kEndsOnReturn) {
      // Out in a call: it undoes its own load when the call returns, and keeps the lock.
      closing.store(false);
      return;
    }
    if (startThread == platform::GiveUp::kRunsOn) {
      // It may still get on and leave LoadOverlay, and then the lock is ours; if not, it finds
      // the bridge retired when it gets on and undoes its load itself.
      const uint32_t start = platform::GetTickCount();
      while (!lock.try_lock() && platform::GetTickCount() - start < kThreadStopBoundMs) {
        platform::Sleep(kQuitPostRetryMs);
      }
      if (!lock.owns_lock()) {
        closing.store(false);
        return;
      }
    }
    // Terminated in there, it never gives the lock back, and nothing else takes it while the
    // host unloads the plug-in: the unload goes on without it.
  }
  AskWorkerToShutDownLibrary();
  StopThreads();
  Unload();
  closing.store(false);
}

// Under the loader lock (Windows) a library that waits in Shutdown for a thread of its own to end
// waits for good: such a thread cannot end while the lock is held. Run on the worker, the
// teardown is bounded by StopThreads' wait for the worker; one that does not end in time is given
// up on with the worker, and the library stays loaded.
void QelOverlayBridge::AskWorkerToShutDownLibrary() {
  if (platform::UnloadHoldsLoaderLock() && library != nullptr && workerTeardown) {
    workerTeardown->store(kAsked);
  }
}

bool QelOverlayBridge::StopInitThread(platform::GiveUp* givenUp) {
  initStopRequested.store(true);
  boost::shared_ptr<boost::thread> thread;
  {
    // Not lifecycleLock: LoadOverlay holds that while it waits for the host, the library or the
    // system's loader, and an unloading host holds the loader's lock while it waits for us.
    boost::mutex::scoped_lock lock(initThreadLock);
    thread.swap(initThread);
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
      if (*givenUp == platform::GiveUp::kRunsOn) libraryInUse.store(true);
      // Past the library's load it may have been left inside the library.
      if (libraryLoaded.load()) MarkLibraryGivenUp();
      // The thread may still come back into this bridge: it is kept, never starts again, and
      // hands no page request to the owner that is going away.
      retired.store(true);
      owner.store(nullptr);
      KeepAliveForAbandonedThread();
      ended = false;
    }
  }
  starting.store(false);
  return ended;
}

void QelOverlayBridge::MarkLibraryGivenUp() {
  if (libraryLoaded.load()) platform::MarkGivenUpForProcess(libraryPath);
}

void QelOverlayBridge::KeepAliveForAbandonedThread() {
  threadAbandoned.store(true);
  if (keptForGood.exchange(true)) return;
  // Empty when the last owner is already destroying the bridge (a Stop from the destructor):
  // owners stop the bridge before they release it, so that does not happen with a live thread.
  boost::shared_ptr<QelOverlayBridge> self = weak_from_this().lock();
  if (!self) return;
  // A thread that was running the bridge's own code may go on in it, and one out in a call may
  // hold its lifecycleLock until it ends: the bridge is never freed, a small leak in a rare
  // failure instead of a thread running in freed memory.
  try {
    platform::KeepForGood(new boost::shared_ptr<QelOverlayBridge>(std::move(self)));
  } catch (...) {
    // Out of memory: the bridge goes with its owner after all.
  }
}

void QelOverlayBridge::StopThreads() {
  QelOverlayBridge* self = this;
  g_hookTarget.compare_exchange_strong(self, nullptr);
  if (std::shared_ptr<platform::Event> stop = std::atomic_load(&stopEvent)) stop->Set();

  if (hookThread) {
    for (int attempt = 0; attempt < kQuitPostAttempts; ++attempt) {
      const uint32_t threadId = hookThreadId.load();
      if (threadId != 0 && platform::PostThreadMessage(threadId, platform::kWmQuit, 0, 0)) break;
      // Held by the loader until the unload is over, it can take no message: the join below
      // gives it up.
      if (platform::HeldUntilTheUnloadEnds(*hookThread)) break;
      platform::Sleep(kQuitPostRetryMs);
    }
    if (!platform::JoinFor(*hookThread, kThreadStopBoundMs)) {
      platform::AbandonThread(*hookThread, kTerminatedExitCode);  // it never calls the library
      KeepAliveForAbandonedThread();
      platform::HookHandle hook = keyboardHook.exchange(nullptr);
      if (hook != nullptr) platform::UnhookWindowsHookEx(hook);
    }
    hookThread.reset();
    hookThreadId.store(0);
  }

  if (workerThread) {
    if (!platform::JoinFor(*workerThread, kThreadStopBoundMs)) {
      // Typically inside a library call: it holds the library until that returns. Or held by the
      // loader at its start-up, under the unload's loader lock, before it ran any of its routine.
      workerNeverRan = platform::HeldUntilTheUnloadEnds(*workerThread);
      if (platform::AbandonThread(*workerThread, kTerminatedExitCode, library) ==
          platform::GiveUp::kRunsOn) {
        libraryInUse.store(true);
      }
      // Left inside a library call, it may never come back out (a thread that never ran left
      // nothing in there).
      if (!workerNeverRan) MarkLibraryGivenUp();
      KeepAliveForAbandonedThread();
    }
    workerThread.reset();
  }
  workerStarted.store(false);

  std::atomic_store(&wakeEvent, std::shared_ptr<platform::Event>());
  std::atomic_store(&stopEvent, std::shared_ptr<platform::Event>());

  f2Down.store(0);
  escDown.store(0);
  lastToggleTick.store(0);
}
