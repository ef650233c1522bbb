// The helper page view and the button: where they sit, the page address, creating them, and the
// page traffic both ways.
//
// Threads: EnsureView runs on the start, worker or host thread; CreateHelperButton on the start
// thread; PostToView and DrainRequests on the host thread or a library thread; OnWebMessage,
// OnPageReady, OnWebViewEnvEvent and the thunks on the library's threads; OnReadyTimeout on the
// worker. RequestVisible only records the wish and wakes the worker, so no caller waits for the
// library.
#include <cstdio>
#include <cstring>
#include <limits>

#include "host/host_functions.h"
#include "overlay/overlay_settings.h"
#include "overlay/qel_overlay_bridge.h"
#include "platform/clock.h"
#include "platform/last_error.h"

namespace {

// BuildPageUrl appends the game mode straight after the equals sign, so this parameter has to stay
// last.
const char16_t kPagePath[] = u"/helper/mox/cross-qel-helper-v6.html#/ingame-qel/lineup?game_mode=";

constexpr float kDefaultWidth = 1920.0f;
constexpr float kDefaultHeight = 1080.0f;
// 0.65 as the single-precision value 0x3F266666 (0.64999998); the positions are defined in single
// precision, where 1920 x 0.65 rounds to 1248.
constexpr float kHorizontalPosition = 0.65f;
// In pixels of a 1080-high window; ComputeViewRect scales it by height.
constexpr float kViewOffset = 33.0f;
constexpr float kButtonWidth = 226.0f;
constexpr float kButtonHeight = 36.5f;
constexpr float kViewWidth = 350.0f;
constexpr float kViewHeight = 700.0f;
constexpr int32_t kButtonZOrder = 10;
// The page loads at this rate; ApplyState lowers it to 2 when it hides the view.
constexpr int32_t kCreatedFrameRate = 30;
constexpr int32_t kWebModeQa = 1;
constexpr int32_t kWebModeTest = 2;

// Toward zero, saturated at the int32 range: a window size the host got wrong must not turn
// into an out-of-range conversion.
int32_t Truncate(float value) {
  // Only NaN differs from itself, and it would pass both range checks below.
  if (!(value == value)) return 0;
  // Compared with 2^31 because the int32 maximum, 2147483647, has no exact float value.
  if (value >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(value);
}

float WidthOrDefault(uint32_t width) {
  return width == 0 ? kDefaultWidth : static_cast<float>(width);
}

// The step through unsigned char keeps a byte above 0x7F from being sign-extended into 0xFFxx.
std::u16string WidenAscii(const char* text) {
  std::u16string out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(static_cast<unsigned char>(*text)));
  return out;
}

// The closing quote is part of the pattern, so "close" does not match a type "closed".
bool ContainsTypePattern(const char* text, const char* prefix, const char* name) {
  std::string pattern(prefix);
  pattern += name;
  pattern += '"';
  return std::strstr(text, pattern.c_str()) != nullptr;
}

}  // namespace

float ScaleFactor(uint32_t height) {
  const float h = height == 0 ? kDefaultHeight : static_cast<float>(height);
  return h / kDefaultHeight;
}

int32_t ScaledLength(float base, float scale) {
  const float scaled = base * scale;
  const int32_t length = Truncate(scaled);
  return length < 1 ? 1 : length;
}

// The position follows the width, the size only the height. 1920 x 1080 gives x 1248 and 226 x 36.
OverlayRect ComputeButtonRect(uint32_t width, uint32_t height) {
  const float s = ScaleFactor(height);
  const float x = WidthOrDefault(width) * kHorizontalPosition;
  OverlayRect rect;
  rect.x = Truncate(x);
  rect.y = 0;
  rect.width = ScaledLength(kButtonWidth, s);
  rect.height = ScaledLength(kButtonHeight, s);
  return rect;
}

// Left of the button by the scaled offset: 2560 x 1440 gives 1664 - 44 = 1620 and a size of 466 x
// 933. Both rectangles start at y 0 and overlap, which is why ApplyState hides the button before
// it shows the view.
OverlayRect ComputeViewRect(uint32_t width, uint32_t height) {
  const float s = ScaleFactor(height);
  const float position = WidthOrDefault(width) * kHorizontalPosition;
  const float offset = s * kViewOffset;
  const float x = position - offset;
  OverlayRect rect;
  rect.x = Truncate(x);
  rect.y = 0;
  rect.width = ScaledLength(kViewWidth, s);
  rect.height = ScaledLength(kViewHeight, s);
  return rect;
}

// The mode setting is read at each call, so a change applies to the next view created. Values
// other than 1 and 2 give the production origin.
std::u16string BuildPageUrl(int32_t gameMode) {
  const char* origin = QEL_PAGE_ORIGIN_PRODUCTION;
  const int32_t webMode = ReadWebMode();
  if (webMode == kWebModeQa) origin = QEL_PAGE_ORIGIN_QA;
  if (webMode == kWebModeTest) origin = QEL_PAGE_ORIGIN_TEST;
  char number[16] = {};
  std::snprintf(number, sizeof number, "%d", gameMode);
  return WidenAscii(origin) + kPagePath + WidenAscii(number);
}

// The text is searched, not parsed as JSON: the name is found with no space or exactly one after
// the colon.
bool MessageHasType(const char* text, const char* name) {
  if (text == nullptr || name == nullptr) return false;
  return ContainsTypePattern(text, "\"type\":\"", name) ||
         ContainsTypePattern(text, "\"type\": \"", name);
}

bool QelOverlayBridge::EnsureView(bool isStartUp) {
  if (viewId.load() > 0) return true;
  const auto create = api.CreateView;
  if (gameActive.load() == 0 || create == nullptr || closing.load()) return false;
  int32_t notTried = 0;
  if (!viewCreateAttempted.compare_exchange_strong(notTried, 1)) return false;

  OverlayRect rect;
  {
    boost::mutex::scoped_lock lock(rectLock);
    rect = wantedViewRect;
  }
  if (rect.width <= 0 || rect.height <= 0) {
    int32_t width = 1920;
    int32_t height = 1080;
    GetWindowSize(&width, &height);
    rect = ComputeViewRect(static_cast<uint32_t>(width), static_cast<uint32_t>(height));
    boost::mutex::scoped_lock lock(rectLock);
    wantedViewRect = rect;
  }

  const bool noShow = api.ShowView == nullptr;
  const std::u16string url = BuildPageUrl(gameMode.load());
  BeginHoldingPosts();
  const int32_t id = create(url.c_str(), rect.x, rect.y, rect.width, rect.height, noShow ? 1 : 0);
  if (id <= 0) {
    const int32_t error = static_cast<int32_t>(platform::GetLastError());
    EndHoldingPosts(0);
    if (isStartUp) {
      ReportInitResult(-5, error);
    } else {
      ReportReadyResult(1, 0);
      RequestDiagnostic(1);
    }
    return false;
  }

  viewId.store(id);
  viewCreatedTick.store(platform::GetTickCount());
  frameRate.store(0);
  {
    boost::mutex::scoped_lock lock(rectLock);
    appliedViewRect = rect;
    if (wantedViewRect == rect) viewRectDirty = false;
  }
  if (api.SetViewBackgroundColor != nullptr) api.SetViewBackgroundColor(id, 0);
  if (api.SetViewInputExclusive != nullptr) api.SetViewInputExclusive(id, 1);
  SetFrameRate(kCreatedFrameRate);
  EndHoldingPosts(id);

  if (noShow) {
    // Nothing could show it later, so it was created visible and the page is not waited for.
    wantOpen.store(1);
    pageReady.store(1);
    SetShownState(ViewShown, 3);
  }
  return true;
}

// LoadOverlay goes on without a button. DesiredState then shows the view as soon as the page is
// ready, since there is nothing to click.
bool QelOverlayBridge::CreateHelperButton(const OverlayRect& rect) {
  if (api.CreateButton == nullptr || api.ShowView == nullptr) return false;
  const std::u16string dir = ButtonImageDirectory();
  if (dir.empty()) return false;
  const std::u16string normal = dir + u"normal.png";
  if (!FileExists(normal)) return false;
  const std::u16string hover = dir + u"hover.png";
  const std::u16string clicked = dir + u"clicked.png";

  // Set before the button exists, so its first event already finds the handler. ShutDownLibrary
  // takes it back.
  if (api.SetButtonEventHandler != nullptr) api.SetButtonEventHandler(&ButtonEventThunk, this);
  const int32_t id = api.CreateButton(rect.x, rect.y, rect.width, rect.height, normal.c_str(),
                                      hover.c_str(), clicked.c_str(), 0);
  if (id <= 0) {
    buttonId.store(0);
    return false;
  }
  buttonId.store(id);
  if (api.SetViewZOrder != nullptr) api.SetViewZOrder(id, kButtonZOrder);
  return true;
}

int QelOverlayBridge::PostToView(const std::string& text) {
  if (text.empty()) return 0;
  // The answer to a page that spoke while its view was being made waits for the view's id.
  if (holdingPosts.load() && HoldPost(text)) return 1;
  if (!running.load()) return 0;
  const auto post = api.PostMessageToView;
  const int32_t view = viewId.load();
  if (post == nullptr || view <= 0) return 0;
  return post(view, text.c_str());
}

void QelOverlayBridge::BeginHoldingPosts() {
  boost::mutex::scoped_lock lock(heldPostsLock);
  holdingPosts.store(true);
}

bool QelOverlayBridge::HoldPost(const std::string& text) {
  boost::mutex::scoped_lock lock(heldPostsLock);
  if (!holdingPosts.load()) return false;
  heldPosts.push_back(text);
  return true;
}

void QelOverlayBridge::EndHoldingPosts(int32_t view) {
  const auto post = api.PostMessageToView;
  // Texts posted while the held ones go out are held too, so that all keep their order; the
  // hold ends once none is left.
  for (;;) {
    std::deque<std::string> taken;
    {
      boost::mutex::scoped_lock lock(heldPostsLock);
      if (heldPosts.empty()) {
        holdingPosts.store(false);
        return;
      }
      taken.swap(heldPosts);
    }
    if (view <= 0 || post == nullptr) continue;
    for (const std::string& text : taken) post(view, text.c_str());
  }
}

void QelOverlayBridge::OnWebMessage(const char* text) {
  if (text == nullptr) return;
  // OnReadyTimeout uses this count to tell a silent page from one that talks but never gets ready.
  pageMessageCount.fetch_add(1);
  if (MessageHasType(text, "close")) {
    RequestVisible(false, "web_close");
    return;
  }
  // Unlike "close", this message also goes on to the owner.
  if (MessageHasType(text, "ready")) OnPageReady();
  {
    boost::mutex::scoped_lock lock(requestLock);
    pendingRequests.emplace_back(text);
  }
  DrainRequests();
}

void QelOverlayBridge::DrainRequests() {
  // Every host delivery drains, and nearly always finds nothing: look before making room for a
  // batch (an empty deque already allocates).
  boost::mutex::scoped_lock lock(requestLock);
  if (pendingRequests.empty()) return;
  std::deque<std::string> taken;
  taken.swap(pendingRequests);
  // HandleRequest runs unlocked, so it may take its time or cause new messages to be queued
  // without a deadlock.
  lock.unlock();
  for (const std::string& text : taken) {
    // Loaded for each message because a stop can clear the owner in mid-batch; the rest is then
    // dropped.
    IQelPageOwner* helper = owner.load();
    if (helper != nullptr) helper->HandleRequest(text);
  }
}

void QelOverlayBridge::OnPageReady() {
  recreating.store(0);
  // A repeated "ready" ends here. RecreateView sets the flag back to 0, so a new page passes
  // again.
  if (pageReady.exchange(1) == 1) return;
  // Taken before the report, so that this call's own report cannot count as an earlier one.
  const bool late = readyReported.load() != 0;
  ReportReadyResult(0, static_cast<int32_t>(ElapsedSince(gameStartTick.load())));
  if (late) RequestDiagnostic(6);
  SignalWake();
}

// A request made before the page is ready is dropped, not kept for later.
void QelOverlayBridge::RequestVisible(bool open, const char* name) {
  if (!running.load() || viewId.load() <= 0 || pageReady.load() == 0) return;
  if (open && name != nullptr) {
    int32_t trigger = 0;
    if (std::strcmp(name, "button_click") == 0) trigger = 1;
    if (std::strcmp(name, "hotkey_f2") == 0) trigger = 2;
    // Stored before the wish, so a worker that sees the wish also finds its trigger.
    showTrigger.store(trigger);
  }
  if (wantOpen.exchange(open ? 1 : 0) == (open ? 1 : 0)) return;
  SignalWake();
}

// WorkerLoop calls this after 15000 ms without a wake. Each wake restarts that wait, so the time
// reported is measured from the view's creation.
void QelOverlayBridge::OnReadyTimeout() {
  if (pageReady.load() != 0 || viewId.load() <= 0) return;
  // The flag also makes WorkerLoop wait without a limit from then on.
  if (readyTimeoutReported.exchange(1) == 1) return;
  ReportReadyResult(1, static_cast<int32_t>(ElapsedSince(viewCreatedTick.load())));
  // 3 means the library cannot deliver messages, 5 that some came but the page is still not ready,
  // 4 that none came.
  int32_t reason = 4;
  if (api.SetWebMessageHandler == nullptr) {
    reason = 3;
  } else if (pageMessageCount.load() > 0) {
    reason = 5;
  }
  RequestDiagnostic(reason);
}

void QelOverlayBridge::OnWebViewEnvEvent(int32_t a, int32_t b, int32_t c, const char* text) {
  ReportWebViewEnv(a, b, c, text != nullptr ? std::string(text) : std::string());
}

// The context is the bridge that LoadOverlay registered; ShutDownLibrary clears the handler before
// it calls Shutdown.
void QelOverlayBridge::WebMessageThunk(intptr_t ignored, const char* message, void* context) {
  if (context == nullptr) return;
  try {
    static_cast<QelOverlayBridge*>(context)->OnWebMessage(message);
  } catch (...) {
    // Nothing may cross back into the library; the message is lost.
  }
}

void QelOverlayBridge::WebViewEnvThunk(int32_t a, int32_t b, int32_t c, const char* text,
                                       void* context) {
  if (context == nullptr) return;
  try {
    static_cast<QelOverlayBridge*>(context)->OnWebViewEnvEvent(a, b, c, text);
  } catch (...) {
    // Nothing may cross back into the library.
  }
}
