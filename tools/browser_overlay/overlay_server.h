// The loopback HTTP and WebSocket server of the browser overlay.
//
// One server thread runs everything: accepting, serving files, WebSocket reads and writes, and
// the page-message callback. Start and Stop are called from the overlay's caller (the plug-in's
// start and unload paths); Broadcast and the setters may be called from any thread and only hand
// work to the server thread. Stop joins the server thread, so no thread is left at unload.
//
// Access: loopback is shared by every user of the machine, so each run makes a secret token.
// The address "/?token=<token>" sets it as a cookie of this port and leads to the page; every
// other request and every WebSocket upgrade must carry that cookie (or, for a WebSocket, the
// token in its query) and is refused with 403 otherwise.
#pragma once

#include <boost/function.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qeltools {

// The bounds hold against any local client, so that one that floods or stalls cannot grow the
// process that loaded the overlay (the game's) nor shut out the developer's browser for long.
struct OverlayServerConfig {
  uint16_t port = 47800;  // 0: the system picks a free port (see Port)
  std::string webDir;     // folder holding index.html, app.js, style.css
  // Open WebSockets; one more upgrade is answered 503.
  size_t maxPages = 32;
  // HTTP connections (a WebSocket no longer counts as one); one more is closed at once.
  size_t maxConnections = 64;
  // An HTTP connection that sends no complete request, or reads no response, for this long is
  // closed; so is one left idle between requests.
  std::chrono::milliseconds idleTimeout{10000};
  // Messages a page has not yet taken; beyond either bound the page is cut off (it reconnects and
  // asks for a fresh snapshot).
  size_t maxQueuedMessages = 4096;
  size_t maxQueuedBytes = 8u << 20;
  // One page message; a longer one ends its WebSocket (close code 1009).
  size_t maxPageMessage = 1u << 20;
};

class OverlayServer {
 public:
  // A text message from a page; runs on the server thread.
  using PageTextHandler = boost::function<void(const std::string& text)>;
  // A page connected; its first message should be the current status. Server thread.
  using PageConnectedHandler = boost::function<std::string()>;

  OverlayServer();
  ~OverlayServer();
  OverlayServer(const OverlayServer&) = delete;
  OverlayServer& operator=(const OverlayServer&) = delete;

  // Binds 127.0.0.1 and starts the server thread. False (with `error` filled) when the port
  // cannot be bound or the server already runs.
  bool Start(const OverlayServerConfig& config, const PageTextHandler& onText,
             const PageConnectedHandler& onConnected, std::string* error);
  void Stop();
  bool IsRunning() const;
  uint16_t Port() const;
  // This run's access token (hex); empty while not running.
  std::string Token() const;

  // The path at which the helper page is served (the path part of the view's address) and the
  // rest of the address (query and fragment) that "/" redirects to.
  void SetPagePath(const std::string& path, const std::string& suffix);
  // Serves `file` at /__button/<name>.
  void SetButtonImage(const std::string& name, const std::string& file);
  // Sends a text to every connected page. A page message encodes each surrogate half on its own;
  // a WebSocket text frame must be standard UTF-8, so pairs are joined and lone halves replaced
  // (platform::PairEncodedSurrogates) on the way out.
  void Broadcast(const std::string& text);
  size_t ConnectedPages() const;
  // Runs `task` on the server thread; dropped when the server is not running.
  void RunOnServerThread(const boost::function<void()>& task);

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool running_ = false;
  uint16_t port_ = 0;
  std::string token_;
};

}  // namespace qeltools
