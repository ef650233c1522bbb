// The button, the page view and the page traffic (overlay_view.h).
#include "overlay/bridge/overlay_view.h"

#include <cstring>

#include "host/host_functions.h"
#include "overlay/overlay_settings.h"
#include "platform/clock.h"
#include "platform/last_error.h"

namespace {

constexpr int32_t kButtonZOrder = 10;
constexpr int32_t kCreatedFrameRate = 30;
constexpr int32_t kShownFrameRate = 30;
// ApplyState drops to this rate after hiding the view and goes back to kShownFrameRate before
// showing it.
constexpr int32_t kHiddenFrameRate = 2;
// OnButtonEvent ignores button events with another value.
constexpr int32_t kButtonClicked = 5;
// Trigger recorded when the view is shown without a button or hotkey request: by
// ShowWithoutWorker, or by EnsureView when the library has no ShowView.
constexpr int32_t kTriggerShownDirectly = 3;
// 10041 and 10046 codes this part sends.
constexpr int32_t kInitFirstViewFailed = -5;
// Outcomes ApplyRects reports for the view: moved in place, destroyed and made anew, or not made
// anew.
constexpr int32_t kRectSet = 0;
constexpr int32_t kRectRecreated = 1;
constexpr int32_t kRectRecreationFailed = 3;

}  // namespace

OverlayView::OverlayView(OverlayDiagnostics& diagnostics, OverlayViewHost& host)
    : diagnostics_(diagnostics), host_(host) {}

void OverlayView::Attach(const OverlayApi& api, bool recreateOnResize) {
  api_ = api;
  recreateOnResize_.store(recreateOnResize);
}

void OverlayView::SetPageOwner(IQelPageOwner* owner) { owner_.store(owner); }

void OverlayView::Prepare() {
  // The layout falls back to 1920 by 1080 if GetWindowSize leaves these values alone.
  int32_t width = 1920;
  int32_t height = 1080;
  GetWindowSize(&width, &height);
  const OverlayRect viewRect =
      ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const OverlayRect buttonRect =
      ComputeButtonRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));

  CreateHelperButton(buttonRect);

  windowWidth_.store(width);
  windowHeight_.store(height);
  {
    boost::mutex::scoped_lock rects(rectLock_);
    wantedViewRect_ = viewRect;
    wantedButtonRect_ = buttonRect;
    // No view exists yet, so its applied rectangle is empty until EnsureView fills it in. The
    // button was just made at buttonRect, so that one already counts as applied.
    appliedViewRect_ = OverlayRect();
    appliedButtonRect_ = buttonRect;
    viewRectDirty_ = false;
    buttonRectDirty_ = false;
  }

  wantOpen_.store(api_.ShowView == nullptr ? 1 : 0);
  SetShownState(Hidden, 0);
}

void OverlayView::ResetForUnload() {
  api_ = OverlayApi();
  viewId_.store(0);
  buttonId_.store(0);
  owner_.store(nullptr);
  windowWidth_.store(0);
  windowHeight_.store(0);

  wantOpen_.store(0);
  pageReady_.store(0);
  readyTimeoutReported_.store(0);
  recreating_.store(0);
  // Gives the next load its one creation attempt. gameActive_ is left set, so that load can make
  // the view without waiting for another game mode.
  viewCreateAttempted_.store(0);
  SetShownState(Hidden, 0);
  frameRate_.store(0);

  pageMessageCount_.store(0);
  showTrigger_.store(0);
  viewCreatedTick_.store(0);

  {
    boost::mutex::scoped_lock rects(rectLock_);
    wantedViewRect_ = wantedButtonRect_ = appliedViewRect_ = appliedButtonRect_ = OverlayRect();
    viewRectDirty_ = false;
    buttonRectDirty_ = false;
  }
  // The queue is swapped out under the lock, and its strings are freed only when the function
  // returns, after the lock is released.
  std::deque<std::string> dropped;
  {
    boost::mutex::scoped_lock requests(requestLock_);
    dropped.swap(pendingRequests_);
  }
  std::deque<std::string> unsent;
  {
    boost::mutex::scoped_lock held(heldPostsLock_);
    unsent.swap(heldPosts_);
    heldPostBytes_ = 0;
    // Cleared under heldPostsLock_, where HoldPost checks it again, so no late text lands in the
    // queue just emptied.
    holdingPosts_.store(false);
  }
}

void OverlayView::SetGameMode(int32_t mode) {
  // Stored before gameActive_ is set: a thread that sees a game as active then builds the page
  // address from a mode already clamped.
  gameMode_.store(ClampGameMode(mode));
  // The exchange lets only the first mode note the game start; later modes just replace gameMode_.
  if (gameActive_.exchange(1) == 0) diagnostics_.NoteGameStart();
}

bool OverlayView::GameActive() const { return gameActive_.load() != 0; }

void OverlayView::ReportInitResult(int32_t code, int32_t error) {
  diagnostics_.ReportInitResult(code, error, MissingFunctionMask(api_), buttonId_.load() > 0,
                                recreateOnResize_.load());
}

// Returns true whenever a view exists, including one made earlier. False means that no game mode
// has come, the library cannot create views, a stop is in progress, the one attempt is used up, or
// the creation failed.
bool OverlayView::EnsureView(bool isStartUp) {
  if (viewId_.load() > 0) return true;
  const auto create = api_.CreateView;
  if (gameActive_.load() == 0 || create == nullptr || host_.Closing()) return false;
  int32_t notTried = 0;
  // The start, worker and host threads can arrive here together, and the exchange lets one
  // through. The others get false even while that one is still creating. Only ResetForUnload
  // clears the flag, so a failed creation is not tried again in the same load.
  if (!viewCreateAttempted_.compare_exchange_strong(notTried, 1)) return false;

  OverlayRect rect;
  {
    boost::mutex::scoped_lock lock(rectLock_);
    rect = wantedViewRect_;
  }
  if (rect.width <= 0 || rect.height <= 0) {
    int32_t width = 1920;
    int32_t height = 1080;
    GetWindowSize(&width, &height);
    rect = ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    boost::mutex::scoped_lock lock(rectLock_);
    // Recorded as wanted, so that the comparison after the creation finds the rectangle the view
    // was really made with.
    wantedViewRect_ = rect;
  }

  const bool noShow = api_.ShowView == nullptr;
  const std::u16string url = BuildPageUrl(gameMode_.load());
  // Must come before the create call, and each way out after it must pass through EndHoldingPosts;
  // otherwise PostToView would go on queueing texts that nobody sends.
  BeginHoldingPosts();
  const int32_t id = create(url.c_str(), rect.x, rect.y, rect.width, rect.height, noShow ? 1 : 0);
  if (id <= 0) {
    // Read before any other call, since taking a lock or sending a report could overwrite the
    // thread's last error.
    const int32_t error = static_cast<int32_t>(platform::GetLastError());
    EndHoldingPosts(0);
    // A start-up failure goes out as an initialisation result; a later one as a ready result with
    // a diagnostic.
    if (isStartUp) {
      ReportInitResult(kInitFirstViewFailed, error);
    } else {
      diagnostics_.ReportReadyResult(1, 0, viewCreatedTick_.load(), viewId_.load());
      RequestDiagnostic(1);
    }
    return false;
  }

  viewId_.store(id);
  viewCreatedTick_.store(platform::GetTickCount());
  // No rate has been set on the new view. Zero makes the SetFrameRate call below reach the library
  // even if the previous view ran at the same rate; that call also needs viewId_ already stored.
  frameRate_.store(0);
  {
    boost::mutex::scoped_lock lock(rectLock_);
    appliedViewRect_ = rect;
    // The window may have changed size while the library was creating the view. If the wanted
    // rectangle is now another one, the flag stays set and the next ApplyRects moves the view.
    if (wantedViewRect_ == rect) viewRectDirty_ = false;
  }
  if (api_.SetViewBackgroundColor != nullptr) api_.SetViewBackgroundColor(id, 0);
  if (api_.SetViewInputExclusive != nullptr) api_.SetViewInputExclusive(id, 1);
  SetFrameRate(kCreatedFrameRate);
  // Comes after viewId_ is stored: once the hold ends, PostToView sends directly and needs the id.
  EndHoldingPosts(id);

  if (noShow) {
    // Nothing could show it later, so it was created visible and the page is not waited for.
    wantOpen_.store(1);
    pageReady_.store(1);
    SetShownState(ViewShown, kTriggerShownDirectly);
  }
  return true;
}

bool OverlayView::CreateHelperButton(const OverlayRect& rect) {
  // Without ShowView the button could not be hidden while the view is open, so none is made.
  if (api_.CreateButton == nullptr || api_.ShowView == nullptr) return false;
  const std::u16string dir = ButtonImageDirectory();
  if (dir.empty()) return false;
  const std::u16string normal = dir + u"normal.png";
  if (!FileExists(normal)) return false;
  const std::u16string hover = dir + u"hover.png";
  const std::u16string clicked = dir + u"clicked.png";

  // Registered before the button exists, so that its first click already finds a handler.
  if (api_.SetButtonEventHandler != nullptr) api_.SetButtonEventHandler(&ButtonEventThunk, this);
  const int32_t id = api_.CreateButton(rect.x, rect.y, rect.width, rect.height, normal.c_str(),
                                       hover.c_str(), clicked.c_str(), 0);
  if (id <= 0) {
    // With no button id, DesiredState keeps a ready view shown, as nothing on screen could reopen
    // it.
    buttonId_.store(0);
    return false;
  }
  buttonId_.store(id);
  if (api_.SetViewZOrder != nullptr) api_.SetViewZOrder(id, kButtonZOrder);
  return true;
}

void OverlayView::ShowWithoutWorker() {
  wantOpen_.store(1);
  if (viewId_.load() <= 0 && gameActive_.load() != 0) EnsureView(false);
  const int32_t view = viewId_.load();
  if (view <= 0) {
    SetShownState(Hidden, 0);
    return;
  }
  // No worker waits for the page here, so it is taken as ready. A "ready" that arrives later finds
  // the flag set, and OnPageReady returns without a report.
  pageReady_.store(1);
  if (const auto show = api_.ShowView) {
    const int32_t button = buttonId_.load();
    if (button > 0) show(button, 0);
    show(view, 1);
  }
  SetShownState(ViewShown, kTriggerShownDirectly);
}

// Each pass makes a missing view, applies the rectangles and compares the desired state with the
// shown one. It loops because another thread may change a wish during the library calls. Opening
// from the button takes two passes: the first hides the button, shows the view and focuses it; the
// second finds both states equal and returns.
void OverlayView::ApplyState() {
  for (;;) {
    if (viewId_.load() <= 0 && gameActive_.load() != 0) EnsureView(false);
    ApplyRects();

    const QelShownState desired = DesiredState();
    const auto show = api_.ShowView;
    const int32_t view = viewId_.load();
    if (desired == shownState_.load() || show == nullptr || view <= 0) return;

    const int32_t button = buttonId_.load();
    if (desired == ViewShown) {
      // The rate goes up before the view appears and down only after it is hidden, so a visible
      // page does not run at the hidden rate of 2.
      SetFrameRate(kShownFrameRate);
      if (button > 0) show(button, 0);
      show(view, 1);
    } else {
      show(view, 0);
      if (button > 0) show(button, desired == ButtonShown ? 1 : 0);
      SetFrameRate(kHiddenFrameRate);
    }
    SetShownState(desired, showTrigger_.load());

    if (shownState_.load() == ViewShown) {
      if (const auto focus = api_.SetFocusView) focus(view);
    } else {
      if (const auto clear = api_.ClearFocus) clear();
    }
  }
}

// The order of the tests matters. During a re-creation pageReady_ is 0 as well, so testing
// recreating_ first keeps the button on screen instead of hiding everything. With the page ready
// and wantOpen_ 0, button id 7 gives ButtonShown, while button id 0 gives ViewShown.
QelShownState OverlayView::DesiredState() const {
  const bool hasButton = buttonId_.load() > 0;
  if (recreating_.load() != 0) return hasButton ? ButtonShown : Hidden;
  if (pageReady_.load() == 0) return Hidden;
  if (wantOpen_.load() != 0) return ViewShown;
  return hasButton ? ButtonShown : ViewShown;
}

void OverlayView::SetShownState(QelShownState state, int32_t trigger) {
  const int32_t previous = shownState_.load();
  // Diagnostics hears of real changes only; a repeated state is dropped together with its trigger.
  if (state == previous) return;
  const uint32_t now = platform::GetTickCount();
  shownState_.store(state);
  diagnostics_.ShownStateChanged(previous, state, trigger, now);
}

void OverlayView::SetFrameRate(int32_t rate) {
  const auto setRate = api_.SetBrowserFrameRate;
  const int32_t view = viewId_.load();
  // frameRate_ holds the last rate sent, so repeated passes cost no library call.
  if (setRate == nullptr || view <= 0 || rate == frameRate_.load()) return;
  setRate(view, rate);
  frameRate_.store(rate);
}

bool OverlayView::AwaitingReady() const {
  // Turns false once the time-out is reported, so the worker stops timing the wait; a late "ready"
  // is still handled by OnPageReady.
  return viewId_.load() > 0 && pageReady_.load() == 0 && readyTimeoutReported_.load() == 0;
}

void OverlayView::ApplyWindowSize(int32_t width, int32_t height, int32_t mode) {
  if (!host_.Running() || width == 0 || height == 0) return;
  if (width == windowWidth_.load() && height == windowHeight_.load()) return;
  windowWidth_.store(width);
  windowHeight_.store(height);
  resizeMode_.exchange(mode);

  const OverlayRect viewRect =
      ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  const OverlayRect buttonRect =
      ComputeButtonRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
  {
    boost::mutex::scoped_lock lock(rectLock_);
    wantedViewRect_ = viewRect;
    wantedButtonRect_ = buttonRect;
    // Compared with what was applied, not with the previous wish: a window that goes from 1920 to
    // 2560 wide and back before the worker runs ends up clean, and nothing is moved.
    viewRectDirty_ = wantedViewRect_ != appliedViewRect_;
    buttonRectDirty_ = wantedButtonRect_ != appliedButtonRect_;
  }
  // Wake returns false when there is no worker; the rectangles are then applied on the calling
  // thread.
  if (!host_.Wake()) ApplyRects();
}

// Copies wishes and flags under rectLock_, calls the library without it, then takes it again to
// record what was applied.
void OverlayView::ApplyRects() {
  if (!host_.Running()) return;
  OverlayRect viewRect;
  OverlayRect buttonRect;
  bool viewDirty = false;
  bool buttonDirty = false;
  {
    boost::mutex::scoped_lock lock(rectLock_);
    viewRect = wantedViewRect_;
    buttonRect = wantedButtonRect_;
    viewDirty = viewRectDirty_;
    buttonDirty = buttonRectDirty_;
  }
  if (!viewDirty && !buttonDirty) return;

  const auto setRect = api_.SetViewRect;
  if (setRect == nullptr) {
    diagnostics_.ReportNoRectFunctionOnce(windowWidth_.load(), windowHeight_.load(),
                                          resizeMode_.load());
    return;
  }

  bool buttonApplied = false;
  if (buttonDirty) {
    const int32_t button = buttonId_.load();
    if (button > 0) {
      setRect(button, buttonRect.x, buttonRect.y, buttonRect.width, buttonRect.height);
    }
    // Set even without a button: there is nothing to move, and the flag must be cleared or each
    // later pass would come back here.
    buttonApplied = true;
  }

  bool viewApplied = false;
  const int32_t view = viewId_.load();
  // Without a view the flag stays set; EnsureView creates the view at the wanted rectangle and
  // clears it.
  if (viewDirty && view > 0) {
    const uint32_t t0 = platform::GetTickCount();
    if (recreateOnResize_.load()) {
      viewApplied = RecreateView(viewRect);
      // The unsigned difference stays right when the tick counter wraps: from 4294967290 to 10 it
      // gives 16.
      diagnostics_.ReportRectApplied(viewApplied ? kRectRecreated : kRectRecreationFailed,
                                     static_cast<int32_t>(platform::GetTickCount() - t0),
                                     windowWidth_.load(), windowHeight_.load(), resizeMode_.load());
    } else {
      setRect(view, viewRect.x, viewRect.y, viewRect.width, viewRect.height);
      diagnostics_.ReportRectApplied(kRectSet, static_cast<int32_t>(platform::GetTickCount() - t0),
                                     windowWidth_.load(), windowHeight_.load(), resizeMode_.load());
      viewApplied = true;
    }
  }

  boost::mutex::scoped_lock lock(rectLock_);
  if (buttonApplied) {
    appliedButtonRect_ = buttonRect;
    // A resize may have replaced the wish while the lock was free. The flag is then left set, so
    // that the newer rectangle is applied on a later pass.
    if (wantedButtonRect_ == buttonRect) buttonRectDirty_ = false;
  }
  if (viewApplied) {
    appliedViewRect_ = viewRect;
    if (wantedViewRect_ == viewRect) viewRectDirty_ = false;
  }
}

bool OverlayView::RecreateView(const OverlayRect& rect) {
  const auto create = api_.CreateView;
  const auto destroy = api_.DestroyView;
  if (create == nullptr || destroy == nullptr) return false;

  // The id is taken away before the view is destroyed, so other threads that read it from now on
  // find no view instead of a dying one.
  const int32_t old = viewId_.exchange(0);
  pageReady_.store(0);
  // Keeps DesiredState on the button until the new page reports ready. wantOpen_ is left alone, so
  // a view that was open is shown again after that.
  recreating_.store(1);
  destroy(old);

  const std::u16string url = BuildPageUrl(gameMode_.load());
  BeginHoldingPosts();
  const int32_t newId = create(url.c_str(), rect.x, rect.y, rect.width, rect.height, 0);
  if (newId <= 0) {
    EndHoldingPosts(0);
    recreating_.store(0);
    return false;
  }

  viewId_.store(newId);
  frameRate_.store(0);
  if (api_.SetViewBackgroundColor != nullptr) api_.SetViewBackgroundColor(newId, 0);
  if (api_.SetViewInputExclusive != nullptr) api_.SetViewInputExclusive(newId, 1);
  SetFrameRate(kShownFrameRate);
  EndHoldingPosts(newId);

  const int32_t button = buttonId_.load();
  if (button > 0 && api_.ShowView != nullptr) {
    // The new view is created hidden, so the shown state is brought in line with the screen here.
    // ApplyState compares against it next; a leftover ViewShown would keep it from showing the new
    // view.
    api_.ShowView(button, 1);
    SetShownState(ButtonShown, 0);
  } else {
    SetShownState(Hidden, 0);
  }
  return true;
}

// Returns 1 for a text taken into the hold, even if it is dropped later, 0 when nothing can be
// sent, and otherwise the library's own result.
int OverlayView::PostToView(const std::string& text) {
  if (text.empty()) return 0;
  // The answer to a page that spoke while its view was being made waits for the view's id.
  if (holdingPosts_.load() && HoldPost(text)) return 1;
  if (!host_.Running()) return 0;
  const auto post = api_.PostMessageToView;
  const int32_t view = viewId_.load();
  if (post == nullptr || view <= 0) return 0;
  return post(view, text.c_str());
}

void OverlayView::BeginHoldingPosts() {
  boost::mutex::scoped_lock lock(heldPostsLock_);
  holdingPosts_.store(true);
}

bool OverlayView::HoldPost(const std::string& text) {
  boost::mutex::scoped_lock lock(heldPostsLock_);
  // The caller's check was made without the lock, and the hold may have ended since. False sends
  // the text down the direct path.
  if (!holdingPosts_.load()) return false;
  heldPosts_.push_back(text);
  heldPostBytes_ += text.size();
  // The new text counts too: the 1025th pushes out the first, and a single text above 2097152
  // bytes is itself dropped. The loop ends at the latest with an empty queue, which counts 0
  // bytes.
  while (heldPosts_.size() > kMaxHeldPosts || heldPostBytes_ > kMaxHeldPostBytes) {
    heldPostBytes_ -= heldPosts_.front().size();
    heldPosts_.pop_front();
  }
  return true;
}

void OverlayView::EndHoldingPosts(int32_t view) {
  const auto post = api_.PostMessageToView;
  // Texts posted while the held ones go out are held too, so that all keep their order; the
  // hold ends once none is left.
  for (;;) {
    std::deque<std::string> taken;
    {
      boost::mutex::scoped_lock lock(heldPostsLock_);
      // The empty check and the end of the hold share one lock, so no text can be queued between
      // them and left behind.
      if (heldPosts_.empty()) {
        holdingPosts_.store(false);
        return;
      }
      taken.swap(heldPosts_);
      heldPostBytes_ = 0;
    }
    // Goes round again instead of returning, so that texts queued meanwhile are dropped too and
    // the hold is ended.
    if (view <= 0 || post == nullptr) continue;
    for (const std::string& text : taken) post(view, text.c_str());
  }
}

void OverlayView::OnWebMessage(const char* text) {
  if (text == nullptr) return;
  pageMessageCount_.fetch_add(1);
  // "close" is consumed here. "ready" is handled and then still queued for the page owner like
  // other messages.
  if (MessageHasType(text, "close")) {
    RequestVisible(false, "web_close");
    return;
  }
  if (MessageHasType(text, "ready")) OnPageReady();
  {
    boost::mutex::scoped_lock lock(requestLock_);
    // Queued as a copy, so the library's buffer is not needed after this call.
    pendingRequests_.emplace_back(text);
  }
  DrainRequests();
}

void OverlayView::DrainRequests() {
  // Every host delivery drains, and nearly always finds nothing: look before making room for a
  // batch (an empty deque already allocates).
  boost::mutex::scoped_lock lock(requestLock_);
  if (pendingRequests_.empty()) return;
  std::deque<std::string> taken;
  // The whole batch leaves the queue under the lock, so two threads draining at once cannot
  // deliver the same message twice. The lock is released before the page owner runs, as its work
  // may take long or lead back here.
  taken.swap(pendingRequests_);
  lock.unlock();
  for (const std::string& text : taken) {
    IQelPageOwner* helper = owner_.load();
    // Messages already taken are dropped when there is no page owner.
    if (helper != nullptr) helper->HandleRequest(text);
  }
}

void OverlayView::OnPageReady() {
  recreating_.store(0);
  // Only the first "ready" goes on; a repeat reports nothing. RecreateView clears the flag, so the
  // page of a re-created view passes again.
  if (pageReady_.exchange(1) == 1) return;
  // Read before the report below, so that it can only speak of an earlier one.
  const bool late = diagnostics_.ReadyReported();
  diagnostics_.ReportReadyResult(0, static_cast<int32_t>(diagnostics_.MsSinceGameStart()),
                                 viewCreatedTick_.load(), viewId_.load());
  if (late) RequestDiagnostic(6);
  host_.Wake();
}

bool OverlayView::PageReady() const { return pageReady_.load() != 0; }

bool OverlayView::WantOpen() const { return wantOpen_.load() != 0; }

void OverlayView::RequestVisible(bool open, const char* name) {
  // Before the page is ready a request is dropped, not remembered: a hotkey pressed too early does
  // not open the view later.
  if (!host_.Running() || viewId_.load() <= 0 || pageReady_.load() == 0) return;
  if (open && name != nullptr) {
    int32_t trigger = 0;
    if (std::strcmp(name, "button_click") == 0) trigger = 1;
    if (std::strcmp(name, "hotkey_f2") == 0) trigger = 2;
    // Stored before wantOpen_, so that a worker acting on the new wish finds its trigger. Names
    // other than the two above give 0.
    showTrigger_.store(trigger);
  }
  // Asking for what is already wanted does not wake the worker.
  if (wantOpen_.exchange(open ? 1 : 0) == (open ? 1 : 0)) return;
  host_.Wake();
}

void OverlayView::OnReadyTimeout() {
  if (pageReady_.load() != 0 || viewId_.load() <= 0) return;
  // Reported once per load; ResetForUnload rearms it.
  if (readyTimeoutReported_.exchange(1) == 1) return;
  diagnostics_.ReportReadyResult(1, static_cast<int32_t>(ElapsedSince(viewCreatedTick_.load())),
                                 viewCreatedTick_.load(), viewId_.load());
  // Reason 3 means no message handler could be registered, 4 that one could but no message came,
  // and 5 that messages came but none made the page ready.
  int32_t reason = 4;
  if (api_.SetWebMessageHandler == nullptr) {
    reason = 3;
  } else if (pageMessageCount_.load() > 0) {
    reason = 5;
  }
  RequestDiagnostic(reason);
}

OverlayDiagnosticFacts OverlayView::Facts() const {
  OverlayDiagnosticFacts facts;
  facts.viewCreatedTick = viewCreatedTick_.load();
  facts.viewId = viewId_.load();
  facts.gameMode = gameMode_.load();
  facts.pageMessages = pageMessageCount_.load();
  facts.hasWebMessageHandler = api_.SetWebMessageHandler != nullptr;
  facts.running = host_.Running();
  facts.hasShowView = api_.ShowView != nullptr;
  facts.gameActive = gameActive_.load() != 0;
  return facts;
}

void OverlayView::RequestDiagnostic(int32_t reason) {
  diagnostics_.RequestDiagnostic(reason, Facts());
}

void OverlayView::CheckViewCreated() {
  // An attempt that failed has already sent its own report from EnsureView, so only a view never
  // tried is reported here.
  if (viewId_.load() <= 0 && viewCreateAttempted_.load() == 0) RequestDiagnostic(2);
}

void OverlayView::OnButtonEvent(int32_t event) {
  // The button is hidden while the view is shown, so a click only ever opens.
  if (event == kButtonClicked && pageReady_.load() != 0) RequestVisible(true, "button_click");
}

void OverlayView::WebMessageThunk(intptr_t, const char* message, void* context) {
  if (context == nullptr) return;
  try {
    static_cast<OverlayView*>(context)->OnWebMessage(message);
  } catch (...) {
    // Nothing may cross back into the library; the message is lost.
  }
}

void OverlayView::WebViewEnvThunk(int32_t a, int32_t b, int32_t c, const char* text,
                                  void* context) {
  if (context == nullptr) return;
  try {
    // A null text becomes an empty string, since a std::string must not be built from a null
    // pointer.
    static_cast<OverlayView*>(context)->diagnostics_.ReportWebViewEnv(
        a, b, c, text != nullptr ? std::string(text) : std::string());
  } catch (...) {
    // Nothing may cross back into the library.
  }
}

void OverlayView::ButtonEventThunk(intptr_t, int32_t event, void* context) {
  if (context == nullptr) return;
  try {
    static_cast<OverlayView*>(context)->OnButtonEvent(event);
  } catch (...) {
    // Nothing may cross back into the library.
  }
}

OverlayView::Status OverlayView::GetStatus() const {
  Status status;
  status.viewId = viewId_.load();
  status.buttonId = buttonId_.load();
  status.pageReady = pageReady_.load() != 0;
  status.wantOpen = wantOpen_.load() != 0;
  status.recreating = recreating_.load() != 0;
  status.shownState = static_cast<QelShownState>(shownState_.load());
  status.showTrigger = showTrigger_.load();
  status.pageMessageCount = pageMessageCount_.load();
  status.windowWidth = windowWidth_.load();
  status.windowHeight = windowHeight_.load();
  status.recreateOnResize = recreateOnResize_.load();
  status.hasPageOwner = owner_.load() != nullptr;
  // Held until the return, so that the applied rectangle and its dirty flag belong together.
  boost::mutex::scoped_lock lock(rectLock_);
  status.appliedViewRect = appliedViewRect_;
  status.viewRectDirty = viewRectDirty_;
  return status;
}

int32_t OverlayView::ViewId() const { return viewId_.load(); }

int32_t OverlayView::ButtonId() const { return buttonId_.load(); }

QelShownState OverlayView::ShownState() const {
  // The cast is sound because the atomic starts as Hidden and only SetShownState writes it, from a
  // QelShownState.
  return static_cast<QelShownState>(shownState_.load());
}

bool OverlayView::RecreateOnResize() const { return recreateOnResize_.load(); }
