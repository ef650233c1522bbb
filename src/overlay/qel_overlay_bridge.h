// QelOverlayBridge: loads the overlay library once the game's swap chain exists, creates the
// button and the helper page view, keeps what is shown in line with what is wanted, carries page
// messages both ways, watches the hotkeys and reports how the overlay fares.
//
// Threads that enter the bridge: the host's delivering thread (Start, SetGameMode,
// ApplyWindowSize, PostToView, DrainRequests, Stop), the start thread (InitThreadMain), the
// worker thread (WorkerMain: every show, hide, create and move call once it runs), the keyboard
// thread (HookThreadMain), the library's callback threads (OnWebMessage, OnButtonEvent,
// OnWebViewEnvEvent) and the reporter thread (RecheckSwapChainSize, diagnostics).
// Locks: lifecycleLock around Start, LoadOverlay and the unload in Stop (SetGameMode takes it
// briefly, without calling the library, when no worker is known to run); rectLock and
// requestLock only for copying; no library call under a lock outside LoadOverlay and Unload.
//
// The implementation is split by concern: qel_overlay_bridge.cpp (lifecycle, worker, resize),
// page_view.cpp (rectangles, page address, view, button, page messages), keyboard.cpp (hotkeys),
// diagnostics.cpp (reports and status).
#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "overlay/iqel_overlay_bridge.h"
#include "overlay/overlay_api.h"
#include "platform/call_out.h"
#include "platform/keyboard.h"
#include "platform/module.h"
#include "platform/sync.h"
#include "platform/thread.h"

struct OverlayRect {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const OverlayRect& o) const {
    return x == o.x && y == o.y && width == o.width && height == o.height;
  }
  bool operator!=(const OverlayRect& o) const { return !(*this == o); }
};

enum QelShownState : int32_t { Hidden = 0, ButtonShown = 1, ViewShown = 2 };

// Geometry and page address (page_view.cpp); free of bridge state.
float ScaleFactor(uint32_t height);
int32_t ScaledLength(float base, float scale);
OverlayRect ComputeButtonRect(uint32_t width, uint32_t height);
OverlayRect ComputeViewRect(uint32_t width, uint32_t height);
std::u16string BuildPageUrl(int32_t gameMode);
int32_t ClampGameMode(int32_t mode);
bool IsPlausibleSwapChainSize(int32_t width, int32_t height);
// True when `text` contains "type":"<name>" or "type": "<name>" (plain substring search).
bool MessageHasType(const char* text, const char* name);

class QelOverlayBridge : public IQelOverlayBridge,
                         public boost::enable_shared_from_this<QelOverlayBridge> {
 public:
  QelOverlayBridge();
  ~QelOverlayBridge() override;

  // IQelOverlayBridge
  bool Start(IQelPageOwner* owner) override;
  void Stop() override;
  bool IsRunning() const override { return running.load(); }
  bool IsStarting() const override { return starting.load(); }
  void SetGameMode(int32_t mode) override;
  int32_t NextResizeGeneration() override { return ++resizeGeneration; }
  void ApplyWindowSize(int32_t width, int32_t height, int32_t mode) override;
  void RecheckSwapChainSize(int32_t generation, int32_t mode) override;
  int PostToView(const std::string& text) override;
  void DrainRequests() override;
  void ReportOverlayDiagnostics(int32_t delayMs) override;
  void CheckViewCreated() override;
  void GetStatus(int32_t status[8]) override;

  // Lifecycle (qel_overlay_bridge.cpp)
  void InitThreadMain();
  bool LoadOverlay(IQelPageOwner* helper, void* swapChain);
  void Unload();
  // The steps that finish an unload, for a thread given up on while it loads or unloads:
  // handlers back, MVX_Shutdown when `shutDown`, the library freed.
  void SetUnloadUndo(platform::UndoScope& undo, bool shutDown) const;
  bool StartThreads();
  void WorkerMain();
  // The library's teardown, handed by a Stop under the loader lock to the worker, so that its
  // wait for the worker bounds it: Stop asks (kAsked); the worker, when it ends on the stop event,
  // takes it (kStarted) and finishes it (kDone); Unload takes back one the worker never took
  // (kTakenBack) and runs it itself. One per worker, like its events.
  enum TeardownState : int32_t { kTeardownNone, kAsked, kStarted, kDone, kTakenBack };
  // The worker's loop on the events it was started with: a worker that Stop gave up on still
  // holds them after the bridge dropped its own.
  void WorkerLoop(const std::shared_ptr<platform::Event>& stop,
                  const std::shared_ptr<platform::Event>& wake,
                  const std::shared_ptr<std::atomic<int32_t>>& teardown);
  // Takes the three handlers back and, when `shutDown`, shuts the library down (the first half
  // of Unload).
  void ShutDownLibrary(bool shutDown);
  // Hands the library's teardown to the worker, when the unload holds the loader lock and there
  // is a worker (see Stop).
  void AskWorkerToShutDownLibrary();
  // Signals wakeEvent when it exists; false when it does not. Any thread.
  bool SignalWake();
  void ApplyState();
  QelShownState DesiredState() const;
  void SetShownState(QelShownState state, int32_t trigger);
  void SetFrameRate(int32_t rate);
  void ShowWithoutWorker();
  void ApplyRects();
  bool RecreateView(const OverlayRect& rect);
  // False when the start thread did not end in time and was given up on (the bridge retires);
  // *givenUp then says how.
  bool StopInitThread(platform::GiveUp* givenUp);
  void StopThreads();
  // A thread of this bridge was given up on: keeps the bridge and its library for good.
  void KeepAliveForAbandonedThread();
  // A thread was given up on while it may have been inside the library: the library is not
  // loaded again in this process (platform::MarkGivenUpForProcess).
  void MarkLibraryGivenUp();

  // Page view and messages (page_view.cpp)
  bool EnsureView(bool isStartUp);
  bool CreateHelperButton(const OverlayRect& rect);
  void OnWebMessage(const char* text);
  void OnPageReady();
  void RequestVisible(bool open, const char* name);
  void OnReadyTimeout();
  void OnWebViewEnvEvent(int32_t a, int32_t b, int32_t c, const char* text);
  // Around an MVX_CreateView: its page may load and ask before the call returns the view's id,
  // so texts posted meanwhile are held and go to the new view once its id is known (or are
  // dropped when the creation failed). End runs on the creating thread.
  void BeginHoldingPosts();
  void EndHoldingPosts(int32_t view);
  bool HoldPost(const std::string& text);

  // Hotkeys (keyboard.cpp)
  // On the stop event it was started with, as the worker: a thread that Stop gave up on still
  // holds it after the bridge dropped its own.
  void HookThreadMain(const std::shared_ptr<platform::Event>& stop);
  void PollKeys(const std::shared_ptr<platform::Event>& stop);
  void OnF2();
  void OnEsc();
  void ToggleView(const char* name);
  static intptr_t KeyboardProc(int code, uintptr_t wParam, intptr_t lParam);
  static bool IsOwnWindowForeground();

  // Diagnostics (diagnostics.cpp)
  int32_t MissingFunctionMask() const;
  void ReportInitResult(int32_t code, int32_t error);
  void ReportShown(int32_t trigger, int32_t previous);
  void ReportReadyResult(int32_t kind, int32_t value);
  void ReportRectApplied(int32_t kind, int32_t ms);
  void ReportWebViewEnv(int32_t a, int32_t b, int32_t c, const std::string& text);
  void RequestDiagnostic(int32_t reason);
  struct DiagnosticSnapshot {
    int32_t values[9];
  };
  static void SendDiagnostic(const DiagnosticSnapshot& snapshot);
  // The overlay process check (CheckOverlayProcesses), called through this pointer so that tests
  // can see on which thread it runs. Called on the reporter thread only.
  using ProcessCheckFn = int32_t (*)(int32_t* hostPid, int32_t* engineCount);
  static std::atomic<ProcessCheckFn> processCheck;

  // Handlers registered with the library; context is the bridge.
  static void WebMessageThunk(intptr_t ignored, const char* message, void* context);
  static void ButtonEventThunk(intptr_t ignored, int32_t event, void* context);
  static void WebViewEnvThunk(int32_t a, int32_t b, int32_t c, const char* text, void* context);
  void OnButtonEvent(int32_t event);

  // Milliseconds since `startTick`, 0 when it is 0.
  static uint32_t ElapsedSince(uint32_t startTick);

  // State. Atomic members change only by interlocked operations; the plain ones are written by
  // the threads named in the header comment and read without a lock.
  std::atomic<IQelPageOwner*> owner{nullptr};
  platform::ModuleHandle library = nullptr;
  // The loaded library's path; written by LoadOverlay before libraryLoaded is set, read after.
  std::u16string libraryPath;
  std::atomic<bool> libraryLoaded{false};
  std::atomic<int32_t> viewId{0};
  std::atomic<int32_t> buttonId{0};
  std::atomic<bool> running{false};
  OverlayApi api;
  boost::mutex lifecycleLock;
  std::atomic<bool> closing{false};
  // Written by the start, host and reporter threads, read by the worker's reports.
  std::atomic<int32_t> windowWidth{0};
  std::atomic<int32_t> windowHeight{0};
  std::atomic<int32_t> resizeMode{-1};
  std::atomic<int32_t> resizeGeneration{0};
  boost::mutex rectLock;
  OverlayRect wantedViewRect, wantedButtonRect, appliedViewRect, appliedButtonRect;
  bool viewRectDirty = false;
  bool buttonRectDirty = false;
  std::atomic<int32_t> frameRate{0};
  bool recreateOnResize = false;
  std::atomic<int32_t> recreating{0};
  std::atomic<bool> initStopRequested{true};
  std::atomic<bool> starting{false};
  boost::shared_ptr<boost::thread> initThread;  // guarded by initThreadLock
  boost::mutex initThreadLock;                   // held only to set or take initThread
  // A Stop gave up on the start thread: the bridge never starts again and is kept for good.
  std::atomic<bool> retired{false};
  std::atomic<int32_t> wantOpen{0};
  std::atomic<int32_t> gameActive{0};
  std::atomic<int32_t> gameMode{0};
  std::atomic<int32_t> pageReady{0};
  std::atomic<uint32_t> gameStartTick{0};
  std::atomic<int32_t> readyTimeoutReported{0};
  std::atomic<int32_t> shownState{Hidden};
  std::atomic<uint32_t> lastToggleTick{0};
  std::atomic<int32_t> f2Down{0};
  std::atomic<int32_t> escDown{0};
  // Read and replaced only with std::atomic_load / std::atomic_store: library and keyboard threads
  // signal wakeEvent while Stop may be dropping it.
  std::shared_ptr<platform::Event> wakeEvent;
  std::shared_ptr<platform::Event> stopEvent;
  // The running worker's TeardownState; set by StartThreads, taken by Unload. Start and stopping
  // threads only.
  std::shared_ptr<std::atomic<int32_t>> workerTeardown;
  std::atomic<platform::HookHandle> keyboardHook{nullptr};
  // The module that holds KeyboardProc, for the hook; set by StartThreads before the thread runs.
  platform::ModuleHandle hookModule = nullptr;
  std::atomic<uint32_t> hookThreadId{0};
  boost::shared_ptr<boost::thread> workerThread;
  // The worker runs (set by StartThreads, cleared by StopThreads); read on any thread instead of
  // workerThread, which only the start and stopping threads touch.
  std::atomic<bool> workerStarted{false};
  // Stop gave up on a thread; the bridge is kept for good (KeepAliveForAbandonedThread).
  std::atomic<bool> threadAbandoned{false};
  std::atomic<bool> keptForGood{false};
  // ... and that thread may still run the bridge's code and call the library: it stays mapped.
  std::atomic<bool> libraryInUse{false};
  // The worker was given up on while the loader held it at its start-up (an unload under the
  // loader lock); until the next Unload. Stopping thread only.
  bool workerNeverRan = false;
  boost::shared_ptr<boost::thread> hookThread;
  std::deque<std::string> pendingRequests;
  boost::mutex requestLock;
  // Set while a view is being created; heldPosts guarded by heldPostsLock.
  std::atomic<bool> holdingPosts{false};
  std::deque<std::string> heldPosts;
  boost::mutex heldPostsLock;
  std::atomic<int32_t> showCount{0};
  std::atomic<int32_t> buttonShowCount{0};
  std::atomic<int32_t> f2ShowCount{0};
  std::atomic<uint32_t> visibleMs{0};
  std::atomic<uint32_t> visibleSinceTick{0};
  std::atomic<int32_t> rectApplyCount{0};
  std::atomic<int32_t> noRectFunctionReported{0};
  std::atomic<int32_t> lastProcessCheck{1};
  std::atomic<int32_t> showTrigger{0};
  std::atomic<int32_t> initReported{0};
  std::atomic<int32_t> readyReported{0};
  std::atomic<int32_t> envReported{0};
  std::atomic<int32_t> diagnosticReasonsSent{0};
  std::atomic<int32_t> pageMessageCount{0};
  std::atomic<uint32_t> startTick{0};
  std::atomic<uint32_t> viewCreatedTick{0};
  std::atomic<int32_t> viewCreateAttempted{0};
  std::atomic<int32_t> fileMask{0};
  std::string reportContext;
};

// The bridge that receives hotkeys; null when none. Written by StartThreads and StopThreads.
extern std::atomic<QelOverlayBridge*> g_hookTarget;
