// The browser overlay: an overlay library that shows the helper page in a real browser.
//
// It keeps the views and the button the plug-in creates, serves the page of the view's address
// on a loopback port and carries page messages over a WebSocket (OverlayServer). The page is
// told the button and view state out of band ({"type":"__overlay",...}); a click on the page's
// button element comes back as {"type":"__button","event":5}. Neither reaches the plug-in's
// message handler. Every carried message is printed on standard error ("page<-", "page->").
//
// Threads: the exports may be called from any thread. The three handlers run on the server
// thread only. Removing a handler waits for a call of it that is under way (unless removed from
// within a handler), so the plug-in may free the handler's context right after the removal.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "browser_overlay/overlay_server.h"
#include "overlay/overlay_api.h"

namespace qeltools {

class BrowserOverlay {
 public:
  static BrowserOverlay& Instance();

  int32_t Initialize(void* swapChain);
  void Shutdown();
  int32_t CreateView(const char16_t* url, int32_t x, int32_t y, int32_t width, int32_t height,
                     int32_t visible);
  void DestroyView(int32_t id);
  void SetViewRect(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height);
  void SetFrameRate(int32_t id, int32_t fps);
  void ShowView(int32_t id, int32_t show);
  void SetFocus(int32_t id);
  void SetWebMessageHandler(MvxWebMessageHandler handler, void* context);
  int32_t PostMessageToView(int32_t viewId, const char* text);
  int32_t CreateButton(int32_t x, int32_t y, int32_t width, int32_t height,
                       const char16_t* normal, const char16_t* hover, const char16_t* clicked);
  void SetButtonEventHandler(MvxButtonEventHandler handler, void* context);
  void SetZOrder(int32_t id, int32_t z);
  void SetReportContext(const char* runId);
  void SetWebView2EnvHandler(MvxWebView2EnvHandler handler, void* context);

  uint16_t Port() const { return server_.Port(); }
  std::string Token() const { return server_.Token(); }
  // The address to open in a browser: "http://127.0.0.1:<port>/?token=<token>".
  std::string Address() const;

  // Splits "scheme://host/path?query#fragment" into "/path" and "?query#fragment"; the origin
  // is ignored because the page is always served here.
  static void SplitUrl(const std::string& url, std::string* path, std::string* suffix);

 private:
  struct Item {
    bool isButton = false;
    bool visible = false;
    int32_t x = 0, y = 0, width = 0, height = 0;
    int32_t frameRate = 0;
    int32_t z = 0;
    std::string url;
  };

  BrowserOverlay() = default;
  // Stores a new view or button with its rectangle under a fresh id; mutex_ held.
  int32_t AddItemLocked(Item item, int32_t x, int32_t y, int32_t width, int32_t height);
  void OnPageText(const std::string& text);
  std::string StatusText();
  void BroadcastStatus();
  void FireEnvironmentEvent();

  mutable std::mutex mutex_;  // guards everything below but the handlers
  bool initialized_ = false;
  int32_t nextId_ = 1;
  std::map<int32_t, Item> items_;
  bool envEventSent_ = false;

  // Guards the handlers and is held while one runs; recursive so that a handler may replace
  // handlers from within.
  std::recursive_mutex handlerMutex_;
  MvxWebMessageHandler webHandler_ = nullptr;
  void* webContext_ = nullptr;
  MvxButtonEventHandler buttonHandler_ = nullptr;
  void* buttonContext_ = nullptr;
  MvxWebView2EnvHandler envHandler_ = nullptr;
  void* envContext_ = nullptr;

  OverlayServer server_;
};

// One line on standard error, whole even when several threads print.
void ConsoleLine(const std::string& line);

}  // namespace qeltools
