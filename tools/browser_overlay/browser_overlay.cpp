/*
 * Keeps the plug-in's views and buttons in one table, prints what happens to them, and relays text
 * between the plug-in's handlers and the pages connected to the server. Initialize must succeed
 * first: it starts the server, and creating items or posting messages is refused before that.
 * Calls that pages must know about change the table under mutex_, release it, and then broadcast a
 * status built afresh from the table. Text from pages arrives on the server thread in OnPageText,
 * which keeps the overlay's own messages and hands on the rest. mutex_ is not held while a handler
 * runs or the server stops, because both may need the table.
 */
#include "browser_overlay/browser_overlay.h"

#include <json/json.h>

#include <cstdio>
#include <cstdlib>

#include "base/json_nesting.h"
#include "platform/file.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/text.h"

#ifndef QEL_TOOLS_SOURCE_WEB_DIR
#define QEL_TOOLS_SOURCE_WEB_DIR ""
#endif

namespace qeltools {
namespace {

constexpr uint16_t kDefaultPort = 47800;
constexpr uint32_t kErrorInvalidParameter = 87;   // ERROR_INVALID_PARAMETER
constexpr uint32_t kErrorNotReady = 21;           // ERROR_NOT_READY
constexpr uint32_t kErrorAddressInUse = 10048;    // WSAEADDRINUSE

// An unset or empty variable gives the default. "8080" gives 8080; "8080x" leaves `end` at the x
// and "70000" is out of range, so both print a line and fall back. 0 is accepted: the system then
// picks a free port, which server_.Port() reports after the start.
uint16_t PortFromEnvironment() {
  const char* text = std::getenv("QEL_BROWSER_OVERLAY_PORT");
  if (text == nullptr || *text == '\0') return kDefaultPort;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > 65535) {
    ConsoleLine("overlay: QEL_BROWSER_OVERLAY_PORT is not a port number, using " +
                std::to_string(kDefaultPort));
    return kDefaultPort;
  }
  return static_cast<uint16_t>(value);
}

bool IsFile(const std::string& path) {
  const uint32_t attributes = platform::GetFileAttributes(platform::FromUtf8(path));
  return attributes != platform::kInvalidFileAttributes &&
         (attributes & platform::kFileAttributeDirectory) == 0;
}

// The page's folder: QEL_BROWSER_OVERLAY_WEB_DIR, else "web" beside this library (an install
// folder), else the source tree's web folder (a build folder).
std::string FindWebDir() {
  const char* fromEnv = std::getenv("QEL_BROWSER_OVERLAY_WEB_DIR");
  if (fromEnv != nullptr && *fromEnv != '\0') return fromEnv;
  // The address of a function in this library leads to the library's own path, not to that of the
  // program that loaded it. A folder named by the environment was returned above without a look
  // for index.html; the one beside the library counts only if that file is there.
  const std::string self = platform::ToUtf8(platform::GetModuleFileName(
      platform::ModuleFromAddress(reinterpret_cast<const void*>(&PortFromEnvironment))));
  const auto slash = self.find_last_of("/\\");
  if (slash != std::string::npos) {
    std::string beside = self.substr(0, slash + 1) + "web";
    if (IsFile(beside + "/index.html")) return beside;
  }
  return QEL_TOOLS_SOURCE_WEB_DIR;
}

std::string Compact(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  return Json::writeString(builder, value);
}

std::string WithoutFinalNewline(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The console shows every message, but a login ticket is a credential: its value is masked in
// the printed line (the page still gets the message unchanged).
std::string MaskTicket(std::string line) {
  const std::string key = "\"ticket\":\"";
  size_t at = line.find(key);
  while (at != std::string::npos) {
    const size_t start = at + key.size();
    // The value runs to the first quote that is not escaped. In a\"b the backslash moves `end` by
    // two, past the inner quote, so the part after it is masked too.
    size_t end = start;
    while (end < line.size() && line[end] != '"') end += line[end] == '\\' ? 2 : 1;
    // A line that breaks off right after a backslash lets the step of two pass the end of the
    // text, so `end` is brought back before it is used as a length.
    if (end > line.size()) end = line.size();
    if (end > start) line.replace(start, end - start, "***");
    // Searching on from the mask rather than from the key finds further tickets in the same line
    // and keeps the loop moving forward.
    at = line.find(key, start);
  }
  return line;
}

std::string Text16(const char16_t* text) {
  return text == nullptr ? std::string() : platform::ToUtf8(std::u16string(text));
}

// "(x,y wxh)" for the console.
std::string RectText(int32_t x, int32_t y, int32_t width, int32_t height) {
  return "(" + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) + "x" +
         std::to_string(height) + ")";
}

}  // namespace

// Built on the first call, so printing does not depend on the order in which the statics of
// different source files are constructed.
std::mutex& ConsoleMutex() {
  static std::mutex mutex;
  return mutex;
}

void ConsoleLine(const std::string& line) {
  std::lock_guard<std::mutex> lock(ConsoleMutex());
  std::fprintf(stderr, "%s\n", line.c_str());
  std::fflush(stderr);
}

BrowserOverlay& BrowserOverlay::Instance() {
  // Nothing deletes the instance, so no destructor stops the server at exit; Shutdown does that.
  static BrowserOverlay* instance = new BrowserOverlay();  // lives until the library goes
  return *instance;
}

void BrowserOverlay::SplitUrl(const std::string& url, std::string* path, std::string* suffix) {
  size_t start = 0;
  const auto scheme = url.find("://");
  if (scheme != std::string::npos) {
    start = url.find('/', scheme + 3);
    if (start == std::string::npos) start = url.size();
  }
  std::string rest = url.substr(start);
  const auto cut = rest.find_first_of("?#");
  *path = rest.substr(0, cut);
  *suffix = cut == std::string::npos ? std::string() : rest.substr(cut);
  if (path->empty()) *path = "/";
}

std::string BrowserOverlay::Address() const {
  return "http://127.0.0.1:" + std::to_string(server_.Port()) + "/?token=" + server_.Token();
}

// The swap chain is only tested for null; nothing is drawn into it. A call while the overlay is
// already initialized returns 1 and leaves the running server, its port and its token as they are.
int32_t BrowserOverlay::Initialize(void* swapChain) {
  if (swapChain == nullptr) {
    platform::SetLastError(kErrorInvalidParameter);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (initialized_) return 1;
  }
  OverlayServerConfig config;
  config.port = PortFromEnvironment();
  config.webDir = FindWebDir();
  std::string error;
  const bool started = server_.Start(
      config, [this](const std::string& text) { OnPageText(text); },
      [this] { return StatusText(); }, &error);
  if (!started) {
    ConsoleLine("overlay: " + error);
    platform::SetLastError(kErrorAddressInUse);
    return 0;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    initialized_ = true;
    // Each successful start may report the environment once more, at its first view.
    envEventSent_ = false;
  }
  ConsoleLine("overlay: listening on " + Address() + " (page files from " + config.webDir + ")");
  return 1;
}

void BrowserOverlay::Shutdown() {
  // Stop joins the server thread, which may be waiting for mutex_ in StatusText, so calling it
  // with mutex_ held could deadlock. For the same reason Shutdown must not be called from a
  // handler: that is the thread being joined.
  server_.Stop();
  bool was = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = initialized_;
    initialized_ = false;
    // The items go but nextId_ stays, so an id from before the shutdown is not given out again
    // after a new start.
    items_.clear();
  }
  if (was) ConsoleLine("overlay: shut down");
}

int32_t BrowserOverlay::CreateView(const char16_t* url, int32_t x, int32_t y, int32_t width,
                                   int32_t height, int32_t visible) {
  const std::string address = Text16(url);
  std::string path, suffix;
  SplitUrl(address, &path, &suffix);
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Readiness is tested before the address, so a null address on a stopped overlay reports "not
    // ready". Converting it above did no harm, as Text16 turns null into an empty string.
    if (!initialized_) {
      platform::SetLastError(kErrorNotReady);
      return 0;
    }
    if (url == nullptr) {
      platform::SetLastError(kErrorInvalidParameter);
      return 0;
    }
    Item item;
    item.url = address;
    item.visible = visible != 0;
    id = AddItemLocked(item, x, y, width, height);
  }
  // The server holds one page address, so the newest view decides which page is served; destroying
  // a view does not bring back an earlier address.
  server_.SetPagePath(path, suffix);
  // The page is served from this overlay's port whatever origin the plug-in asked for (its
  // test origin names a fixed port, which --port 0 or a busy port changes): the line gives the
  // address the page really has, and the origin asked for when that differs.
  const std::string served = "http://127.0.0.1:" + std::to_string(server_.Port());
  const size_t scheme = address.find("://");
  const std::string asked = scheme == std::string::npos
                                ? std::string()
                                : address.substr(0, address.find_first_of("/?#", scheme + 3));
  ConsoleLine("overlay: view " + std::to_string(id) + " " + RectText(x, y, width, height) +
              " for " + served + path + suffix +
              (asked.empty() || asked == served ? std::string()
                                                : " (the plug-in asked for " + asked + ")"));
  ConsoleLine("overlay: open " + Address() + " in a browser to see the page at " + path + suffix);
  // A web engine reports its environment once it has started, after the view call returned.
  server_.RunOnServerThread([this] { FireEnvironmentEvent(); });
  BroadcastStatus();
  return id;
}

// Views and buttons share one id sequence and one table, so this removes a button just as well. An
// unknown id is ignored without a line or a broadcast.
void BrowserOverlay::DestroyView(int32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (items_.erase(id) == 0) return;
  }
  ConsoleLine("overlay: view " + std::to_string(id) + " destroyed");
  BroadcastStatus();
}

// The rectangle is only recorded and printed. The status message carries no position, so the pages
// are not told.
void BrowserOverlay::SetViewRect(int32_t id, int32_t x, int32_t y, int32_t width,
                                 int32_t height) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    it->second.x = x;
    it->second.y = y;
    it->second.width = width;
    it->second.height = height;
  }
  ConsoleLine("overlay: " + std::to_string(id) + " moved to " + RectText(x, y, width, height));
}

void BrowserOverlay::SetFrameRate(int32_t id, int32_t fps) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(id);
  if (it != items_.end()) it->second.frameRate = fps;
}

void BrowserOverlay::ShowView(int32_t id, int32_t show) {
  bool isButton = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(id);
    if (it == items_.end()) return;
    // Asking for the state the item already has ends here, so repeated calls neither fill the
    // console nor send the pages the same status.
    if (it->second.visible == (show != 0)) return;
    it->second.visible = show != 0;
    isButton = it->second.isButton;
  }
  ConsoleLine(std::string("overlay: ") + (isButton ? "button " : "view ") + std::to_string(id) +
              (show != 0 ? " shown" : " hidden"));
  // StatusText locks mutex_ itself and that mutex is not recursive, so the lock above has to be
  // released first. This holds for every caller of BroadcastStatus.
  BroadcastStatus();
}

void BrowserOverlay::SetFocus(int32_t) {}

// Handler and context change together under the lock that a running call holds, so a message
// cannot meet the new handler with the old context.
void BrowserOverlay::SetWebMessageHandler(MvxWebMessageHandler handler, void* context) {
  std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
  webHandler_ = handler;
  webContext_ = context;
}

// The id only has to name an existing view; the text then goes to all connected pages, whichever
// view was meant. A result of 1 means the message was handed to the server, not that a page
// received it.
int32_t BrowserOverlay::PostMessageToView(int32_t viewId, const char* text) {
  if (text == nullptr) return 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = items_.find(viewId);
    if (!initialized_ || it == items_.end() || it->second.isButton) return 0;
  }
  const std::string message(text);
  ConsoleLine("page<- " +
              MaskTicket(WithoutFinalNewline(platform::PairEncodedSurrogates(message))));
  server_.Broadcast(message);
  return 1;
}

int32_t BrowserOverlay::AddItemLocked(Item item, int32_t x, int32_t y, int32_t width,
                                      int32_t height) {
  item.x = x;
  item.y = y;
  item.width = width;
  item.height = height;
  // Ids start at 1, which leaves 0 free as the failure result of CreateView and CreateButton.
  const int32_t id = nextId_++;
  items_[id] = item;
  return id;
}

int32_t BrowserOverlay::CreateButton(int32_t x, int32_t y, int32_t width, int32_t height,
                                     const char16_t* normal, const char16_t* hover,
                                     const char16_t* clicked) {
  int32_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!initialized_) {
      platform::SetLastError(kErrorNotReady);
      return 0;
    }
    // `visible` keeps its default of false, so a new button is reported as hidden until ShowView
    // shows it.
    Item item;
    item.isButton = true;
    id = AddItemLocked(item, x, y, width, height);
  }
  // The server keeps one image per name, so a later button replaces the pictures of an earlier
  // one. A null file name is stored as an empty path.
  server_.SetButtonImage("normal.png", Text16(normal));
  server_.SetButtonImage("hover.png", Text16(hover));
  server_.SetButtonImage("clicked.png", Text16(clicked));
  ConsoleLine("overlay: button " + std::to_string(id) + " " + RectText(x, y, width, height) +
              " with " + Text16(normal));
  BroadcastStatus();
  return id;
}

void BrowserOverlay::SetButtonEventHandler(MvxButtonEventHandler handler, void* context) {
  std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
  buttonHandler_ = handler;
  buttonContext_ = context;
}

void BrowserOverlay::SetZOrder(int32_t id, int32_t z) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = items_.find(id);
  if (it != items_.end()) it->second.z = z;
}

void BrowserOverlay::SetReportContext(const char* runId) {
  ConsoleLine(std::string("overlay: report context ") + (runId != nullptr ? runId : "(none)"));
}

void BrowserOverlay::SetWebView2EnvHandler(MvxWebView2EnvHandler handler, void* context) {
  std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
  envHandler_ = handler;
  envContext_ = context;
}

// The flag is claimed under mutex_, so several views created in a row lead to one event. It is set
// even when no handler is registered, so the handler has to be in place before the first view is
// created.
void BrowserOverlay::FireEnvironmentEvent() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (envEventSent_) return;
    envEventSent_ = true;
  }
  std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
  if (envHandler_ != nullptr) envHandler_(0, 0, 0, "browser-overlay", envContext_);
}

void BrowserOverlay::OnPageText(const std::string& text) {
  // Out-of-band messages of this overlay start with "__"; the plug-in never sees them.
  // Too deep for the reader: not one of ours, so the plug-in gets it and drops it as it must.
  if (text.find("\"__") != std::string::npos &&
      base::JsonNestingWithin(text.data(), text.data() + text.size())) {
    // The search above is only a cheap filter. {"type":"chat","text":"__x"} passes it and is
    // parsed, but its type does not start with "__", so it still reaches the plug-in below.
    Json::Value root;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    if (reader->parse(text.data(), text.data() + text.size(), &root, &errors) &&
        root.isObject() && root["type"].isString()) {
      const std::string type = root["type"].asString();
      if (type.compare(0, 2, "__") == 0) {
        if (type == "__button") {
          // A missing or non-integer event counts as 5, the click.
          const int32_t event = root["event"].isInt() ? root["event"].asInt() : 5;
          ConsoleLine("overlay: button event " + std::to_string(event));
          std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
          if (buttonHandler_ != nullptr) buttonHandler_(0, event, buttonContext_);
        }
        // Any type starting with "__" ends here, known or not, so none of them reaches the
        // plug-in's message handler.
        return;
      }
    }
  }
  ConsoleLine("page-> " + WithoutFinalNewline(text));
  std::lock_guard<std::recursive_mutex> lock(handlerMutex_);
  // The handler gets the text exactly as the page sent it, with 0 in place of a view id. The
  // pointer is good only during the call, so a handler that needs the text later must copy it.
  if (webHandler_ != nullptr) webHandler_(0, text.c_str(), webContext_);
}

// Runs on the callers' threads and, for a newly connected page, on the server thread. With button
// 2 shown and button 5 hidden it reports button true and buttonId 5: the flag is set if any button
// is visible, while the id is the highest one, as the map is walked in ascending order. An id of 0
// means there is no such item.
std::string BrowserOverlay::StatusText() {
  Json::Value status(Json::objectValue);
  status["type"] = "__overlay";
  bool button = false, view = false;
  int32_t buttonId = 0, viewId = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& entry : items_) {
      if (entry.second.isButton) {
        buttonId = entry.first;
        button = button || entry.second.visible;
      } else {
        viewId = entry.first;
        view = view || entry.second.visible;
      }
    }
  }
  status["button"] = button;
  status["view"] = view;
  status["buttonId"] = buttonId;
  status["viewId"] = viewId;
  return Compact(status);
}

void BrowserOverlay::BroadcastStatus() { server_.Broadcast(StatusText()); }

}  // namespace qeltools
