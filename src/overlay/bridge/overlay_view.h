// OverlayView: what the overlay puts on screen and the page traffic both ways. The button and
// the helper page's view, where they are wanted and where they were last put, what is shown and
// what decides it, the page's readiness and its 15-second time-out, the page's messages to the
// helper core and the helper core's texts to the page.
//
// State, all its own:
// - the library's table, as bound at the load (Attach), and the re-create-on-resize setting;
// - the view and button ids, the frame rate last set, the window size and resize mode applied;
// - under rectLock_: the wanted and applied rectangles of view and button and their dirty flags;
// - the wishes and facts of the shown-state machine: wantOpen, pageReady, recreating, the shown
//   state, the trigger of the last opening, the game mode and whether one came, the ready
//   time-out's once-flag, the view's creation tick and attempt flag, the page message count;
// - under requestLock_: page messages not yet handed to the page owner; under heldPostsLock_:
//   texts posted while a view is being made, held until its id is known (holdingPosts_), at
//   most kMaxHeldPosts texts and kMaxHeldPostBytes bytes (the oldest go first);
// - the page owner that requests go to.
// Flags, ids, counts and the setting are atomics changed by interlocked operations; the table is
// plain, written by the start thread before any other thread may use it.
//
// Threads: Attach, Prepare and ResetForUnload come from the start or stopping thread, under the
// bridge's lifecycle; ApplyState, ApplyRects (through it), RecreateView and OnReadyTimeout run on
// the worker, or, without a worker, ShowWithoutWorker and ApplyRects on the caller's thread;
// EnsureView on the start, worker or host thread; SetGameMode and ApplyWindowSize on the host
// thread (ApplyWindowSize also on the reporter's); PostToView and DrainRequests on the host
// thread or a library thread (answers posted from within the page owner); the page, button and
// environment handlers on the library's threads; RequestVisible on the keyboard and library
// threads; status reads on any. Once the worker runs, only it shows, hides, creates or moves
// anything; the other threads set wishes and wake it. This part's locks are held only to copy; no
// library call and no call of the page owner is made under one (the lifecycle holds its own lock
// around Prepare and the start-up's EnsureView).
//
// Handed at construction: the diagnostics part (the reports it sends) and its host, the
// lifecycle, which says whether the library runs or is closing and wakes the worker. It calls
// the library through its table, the page owner, the host's GetWindowSize, the settings file
// (page address) and the clock seam.
#pragma once

#include <boost/thread/mutex.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>

#include "overlay/bridge/overlay_diagnostics.h"
#include "overlay/bridge/overlay_geometry.h"
#include "overlay/bridge/overlay_hotkeys.h"
#include "overlay/overlay_api.h"
#include "overlay/qel_page_owner.h"

enum QelShownState : int32_t { Hidden = 0, ButtonShown = 1, ViewShown = 2 };

// What the view needs of the bridge's lifecycle. Any thread.
class OverlayViewHost {
 public:
  virtual ~OverlayViewHost() = default;
  virtual bool Running() const = 0;  // the library is loaded and initialised
  virtual bool Closing() const = 0;  // a stop is in progress
  virtual bool Wake() = 0;           // wakes the worker; false when there is none
};

class OverlayView : public OverlayToggleTarget {
 public:
  OverlayView(OverlayDiagnostics& diagnostics, OverlayViewHost& host);
  OverlayView(const OverlayView&) = delete;
  OverlayView& operator=(const OverlayView&) = delete;

  // The load bound the library (recreateOnResize already false without MVX_DestroyView).
  void Attach(const OverlayApi& api, bool recreateOnResize);
  void SetPageOwner(IQelPageOwner* owner);
  // The load's layout for the host's window size: the button (made here when it can be), the
  // wanted rectangles, nothing shown, and the view wanted open when nothing could show it.
  void Prepare();
  // Everything of this load goes; the game mode, the re-create setting and what diagnostics
  // keeps survive.
  void ResetForUnload();

  // The game mode for the page address; true for the first one of this part's life.
  void SetGameMode(int32_t mode);
  bool GameActive() const;

  // Creates the view once per load (isStartUp: failures are start-up failures, 10041 -5).
  bool EnsureView(bool isStartUp);
  // No worker: the view shown at once, for good.
  void ShowWithoutWorker();
  // Worker: brings the library in line with the wishes until nothing changes.
  void ApplyState();
  // Worker: whether it should wait for the page's "ready" with the time-out, and the time-out.
  bool AwaitingReady() const;
  void OnReadyTimeout();
  void ApplyWindowSize(int32_t width, int32_t height, int32_t mode);

  int PostToView(const std::string& text);
  void DrainRequests();

  // OverlayToggleTarget; RequestVisible is the one way to open or close the view.
  bool PageReady() const override;
  bool WantOpen() const override;
  void RequestVisible(bool open, const char* name) override;

  // 10049 with this view's facts; 10049 reason 2 when no view was ever tried.
  void RequestDiagnostic(int32_t reason);
  void CheckViewCreated();

  // The handlers registered with the library; the context is the view. A null context is ignored.
  static void WebMessageThunk(intptr_t ignored, const char* message, void* context);
  static void WebViewEnvThunk(int32_t a, int32_t b, int32_t c, const char* text, void* context);
  static void ButtonEventThunk(intptr_t ignored, int32_t event, void* context);

  // Read-only, for the status reports and tests. Each value is read on its own; the rectangles
  // are copied under rectLock_.
  struct Status {
    int32_t viewId = 0;
    int32_t buttonId = 0;
    bool pageReady = false;
    bool wantOpen = false;
    bool recreating = false;
    QelShownState shownState = Hidden;
    int32_t showTrigger = 0;
    int32_t pageMessageCount = 0;
    int32_t windowWidth = 0;
    int32_t windowHeight = 0;
    bool recreateOnResize = false;
    bool hasPageOwner = false;
    OverlayRect appliedViewRect;
    bool viewRectDirty = false;
  };
  Status GetStatus() const;
  int32_t ViewId() const;
  int32_t ButtonId() const;
  QelShownState ShownState() const;
  bool RecreateOnResize() const;

 private:
  bool CreateHelperButton(const OverlayRect& rect);
  QelShownState DesiredState() const;
  void SetShownState(QelShownState state, int32_t trigger);
  void SetFrameRate(int32_t rate);
  void ApplyRects();
  bool RecreateView(const OverlayRect& rect);
  void OnWebMessage(const char* text);
  void OnPageReady();
  void OnButtonEvent(int32_t event);
  void ReportInitResult(int32_t code, int32_t error);
  OverlayDiagnosticFacts Facts() const;
  // Around an MVX_CreateView: its page may load and ask before the call returns the view's id,
  // so texts posted meanwhile are held and go to the new view once its id is known (or are
  // dropped when the creation failed). End runs on the creating thread. A creation that takes
  // long while the host goes on posting must not grow the game's process: past the bounds the
  // oldest held texts go, as the page would miss them behind a library that lags.
  static constexpr size_t kMaxHeldPosts = 1024;
  static constexpr size_t kMaxHeldPostBytes = 2u << 20;
  void BeginHoldingPosts();
  void EndHoldingPosts(int32_t view);
  bool HoldPost(const std::string& text);

  OverlayDiagnostics& diagnostics_;
  OverlayViewHost& host_;

  OverlayApi api_;
  std::atomic<bool> recreateOnResize_{false};
  std::atomic<IQelPageOwner*> owner_{nullptr};
  std::atomic<int32_t> viewId_{0};
  std::atomic<int32_t> buttonId_{0};
  std::atomic<int32_t> frameRate_{0};
  std::atomic<int32_t> windowWidth_{0};
  std::atomic<int32_t> windowHeight_{0};
  std::atomic<int32_t> resizeMode_{-1};

  mutable boost::mutex rectLock_;
  OverlayRect wantedViewRect_, wantedButtonRect_, appliedViewRect_, appliedButtonRect_;
  bool viewRectDirty_ = false;
  bool buttonRectDirty_ = false;

  std::atomic<int32_t> recreating_{0};
  std::atomic<int32_t> wantOpen_{0};
  std::atomic<int32_t> gameActive_{0};
  std::atomic<int32_t> gameMode_{0};
  std::atomic<int32_t> pageReady_{0};
  std::atomic<int32_t> readyTimeoutReported_{0};
  std::atomic<int32_t> shownState_{Hidden};
  std::atomic<int32_t> showTrigger_{0};
  std::atomic<int32_t> pageMessageCount_{0};
  std::atomic<uint32_t> viewCreatedTick_{0};
  std::atomic<int32_t> viewCreateAttempted_{0};

  boost::mutex requestLock_;
  std::deque<std::string> pendingRequests_;
  boost::mutex heldPostsLock_;
  std::atomic<bool> holdingPosts_{false};
  std::deque<std::string> heldPosts_;
  size_t heldPostBytes_ = 0;  // guarded by heldPostsLock_
};
