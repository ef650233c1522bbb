#include "browser_overlay/overlay_server.h"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "platform/text.h"

namespace qeltools {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxRequestBody = size_t{64} * 1024;
// After a failed accept (out of descriptors, most likely) the connection is still queued, so an
// immediate retry fails at once again: the loop would spin.
constexpr std::chrono::milliseconds kAcceptRetryDelay{100};

std::string MimeType(const std::string& path) {
  const auto dot = path.rfind('.');
  const std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
  if (ext == "html") return "text/html; charset=utf-8";
  if (ext == "js") return "text/javascript; charset=utf-8";
  if (ext == "css") return "text/css; charset=utf-8";
  if (ext == "png") return "image/png";
  if (ext == "json") return "application/json";
  return "application/octet-stream";
}

bool ReadWholeFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// A plain file name of the web folder: no separators, no leading dot, no "..".
bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name[0] == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// 192 bits from the system's random source: a local user who cannot read our output cannot
// guess it within any number of tries the loopback allows.
constexpr size_t kTokenBytes = 24;

bool MakeToken(std::string* token, std::string* error) {
  unsigned char bytes[kTokenBytes];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // std::strerror may hand every thread the same buffer; the category's message is a copy.
      if (error) {
        *error = "no random source for the access token: " + std::generic_category().message(errno);
      }
      return false;
    }
    have += static_cast<size_t>(n);
  }
  static const char kDigits[] = "0123456789abcdef";
  token->clear();
  for (const unsigned char b : bytes) {
    token->push_back(kDigits[b >> 4]);
    token->push_back(kDigits[b & 0x0F]);
  }
  return true;
}

// Compares in time independent of where the texts differ, so that timing tells nothing about
// how much of a guess was right.
bool SameSecret(beast::string_view given, const std::string& secret) {
  if (secret.empty() || given.size() != secret.size()) return false;
  unsigned char difference = 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    difference |= static_cast<unsigned char>(given[i] ^ secret[i]);
  }
  return difference == 0;
}

beast::string_view Trimmed(beast::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Finds `name` among the `separator`-joined name=value pairs of `list`; `rest` (when given)
// receives the other pairs in their order.
bool FindPair(beast::string_view list, char separator, beast::string_view name, std::string* value,
              std::string* rest) {
  bool found = false;
  while (!list.empty()) {
    const size_t end = std::min(list.find(separator), list.size());
    const beast::string_view pair = Trimmed(list.substr(0, end));
    list.remove_prefix(std::min(end + 1, list.size()));
    const size_t equals = pair.find('=');
    if (!found && pair.substr(0, equals) == name && equals != beast::string_view::npos) {
      *value = std::string(pair.substr(equals + 1));
      found = true;
    } else if (rest != nullptr && !pair.empty()) {
      if (!rest->empty()) rest->push_back(separator);
      rest->append(pair.data(), pair.size());
    }
  }
  return found;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response Reply(const Request& req, http::status status, const std::string& type, std::string body) {
  Response res{status, req.version()};
  res.set(http::field::content_type, type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.body() = req.method() == http::verb::head ? std::string() : std::move(body);
  res.prepare_payload();
  return res;
}

// A redirection to `location`, setting `cookie` when there is one.
Response Redirect(const Request& req, const std::string& location,
                  const std::string& cookie = std::string()) {
  Response res{http::status::found, req.version()};
  res.set(http::field::location, location);
  if (!cookie.empty()) res.set(http::field::set_cookie, cookie);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  return res;
}

// The address the plug-in asked for, and what follows its path.
struct PageAddress {
  std::string path;
  std::string suffix;

  // "/" leads to the page when the page has an address of its own.
  bool ReachedFrom(const std::string& requested) const {
    return requested == "/" && !path.empty() && path != "/";
  }
  // The file of the web folder that `requested` names: the page itself, or a file beside it
  // (the page's relative links resolve into its folder); empty for none.
  std::string WebFile(const std::string& requested, const std::string& webDir) const {
    if (requested == "/" || requested == path) return webDir + "/index.html";
    const auto slash = requested.rfind('/');
    const std::string dir = requested.substr(0, slash + 1);
    const std::string name = requested.substr(slash + 1);
    const std::string pageDir = path.substr(0, path.rfind('/') + 1);
    if ((dir == "/" || dir == pageDir) && IsPlainFileName(name)) return webDir + "/" + name;
    return std::string();
  }
};

// Counts a live connection of one kind for as long as it exists; server thread only.
class Counted {
 public:
  explicit Counted(size_t* count) : count_(count) { ++*count_; }
  ~Counted() { --*count_; }
  Counted(const Counted&) = delete;
  Counted& operator=(const Counted&) = delete;

 private:
  size_t* count_;
};

}  // namespace

class WsSession;

// Sessions and handlers point at Impl without owning it: they run only on the server thread,
// which Stop joins before Impl goes, and destroying a pending handler never touches Impl.
class OverlayServer::Impl {
 public:
  Impl(const OverlayServerConfig& config, const PageTextHandler& onText,
       const PageConnectedHandler& onConnected)
      : config_(config),
        onText_(onText),
        onConnected_(onConnected),
        acceptor_(ioc_),
        acceptRetry_(ioc_) {}

  bool Listen(std::string* error) {
    if (!MakeToken(&token_, error)) return false;
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), config_.port);
    acceptor_.open(endpoint.protocol(), ec);
    if (!ec) acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      if (error)
        *error = "cannot listen on 127.0.0.1:" + std::to_string(config_.port) + ": " + ec.message();
      return false;
    }
    port_ = acceptor_.local_endpoint().port();
    cookieName_ = "qel_overlay_" + std::to_string(port_);
    return true;
  }

  const std::string& Token() const { return token_; }

  void Run() {
    DoAccept();
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
        // A failing handler must not end the server thread with an exception; carry on.
      }
    }
  }

  void StopFromOutside() { ioc_.stop(); }

  uint16_t Port() const { return port_; }

  void SetPagePath(const std::string& path, const std::string& suffix) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    pagePath_ = path;
    pageSuffix_ = suffix;
  }

  void SetButtonImage(const std::string& name, const std::string& file) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    buttonImages_[name] = file;
  }

  void Broadcast(const std::string& text);

  void Post(const boost::function<void()>& task) {
    asio::post(ioc_, [task] {
      try {
        task();
      } catch (...) {
      }
    });
  }

  size_t ConnectedPages() const { return connected_.load(); }

  const OverlayServerConfig& Config() const { return config_; }

  // Server thread only.
  size_t* HttpConnectionCount() { return &httpConnections_; }
  size_t* PageCount() { return &pages_; }
  void AddSession(const std::shared_ptr<WsSession>& session);
  void RemoveSession(const WsSession* session);
  void OnText(const std::string& text) {
    if (onText_) onText_(text);
  }
  std::string ConnectedStatus() { return onConnected_ ? onConnected_() : std::string(); }

  bool IsAllowedHost(beast::string_view host) const {
    const std::string port = std::to_string(port_);
    return host == "127.0.0.1:" + port || host == "localhost:" + port;
  }

  // A WebSocket may be opened only by a page of this server: any web site the developer has
  // open could otherwise drive the plug-in through it and read the login ticket it hands out.
  bool IsAllowedOrigin(beast::string_view origin) const {
    if (origin.empty()) return true;  // not a browser
    const std::string port = std::to_string(port_);
    return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
  }

  // Cookies are kept per host, not per port, so the name carries the port: two overlays on
  // one machine do not overwrite each other's token.
  bool HasTokenCookie(const http::request<http::string_body>& req) const {
    const auto cookies = req.equal_range(http::field::cookie);
    for (auto field = cookies.first; field != cookies.second; ++field) {
      std::string value;
      if (FindPair(field->value(), ';', cookieName_, &value, nullptr) &&
          SameSecret(value, token_)) {
        return true;
      }
    }
    return false;
  }

  // A page's WebSocket carries the cookie; other clients may name the token in the query.
  bool MayUpgrade(const http::request<http::string_body>& req) const {
    if (HasTokenCookie(req)) return true;
    const beast::string_view target = req.target();
    const size_t query = target.find('?');
    std::string given;
    return query != beast::string_view::npos &&
           FindPair(target.substr(query + 1), '&', "token", &given, nullptr) &&
           SameSecret(given, token_);
  }

  Response HandleRequest(const Request& req);

 private:
  void DoAccept();
  PageAddress CurrentPage() const;
  // The printed address: the token becomes a cookie, and the browser is sent on to an address
  // without it, so that it stays out of the history and of Referer headers.
  Response Land(const Request& req, const std::string& path, const std::string& givenToken,
                const std::string& otherQuery, const PageAddress& page) const;
  // A GET or HEAD of a page that carries the token's cookie.
  Response Serve(const Request& req, const std::string& path, const PageAddress& page) const;

  OverlayServerConfig config_;
  PageTextHandler onText_;
  PageConnectedHandler onConnected_;
  // Live connections, counted by the sessions themselves; they outlive ioc_, whose destruction
  // destroys the sessions still pending in it.
  size_t httpConnections_ = 0;
  size_t pages_ = 0;
  asio::io_context ioc_{1};
  tcp::acceptor acceptor_;
  asio::steady_timer acceptRetry_;
  uint16_t port_ = 0;
  std::string token_;       // set before the server thread starts, then only read
  std::string cookieName_;  // likewise
  std::vector<std::weak_ptr<WsSession>> sessions_;  // server thread only
  std::atomic<size_t> connected_{0};
  mutable std::mutex dataMutex_;
  std::string pagePath_;
  std::string pageSuffix_;
  std::map<std::string, std::string> buttonImages_;
};

class WsSession : public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, OverlayServer::Impl* server)
      : ws_(std::move(socket)), server_(server), counted_(server->PageCount()) {}

  void Run(const http::request<http::string_body>& req) {
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    // A quiet page answers pings; a peer that has gone without a word does not and frees its slot.
    timeouts.keep_alive_pings = true;
    ws_.set_option(timeouts);
    ws_.read_message_max(server_->Config().maxPageMessage);
    auto self = shared_from_this();
    ws_.async_accept(req, [self](beast::error_code ec) { self->OnAccept(ec); });
  }

  // A page that stops reading is cut off rather than left to grow the process.
  void Send(const std::shared_ptr<const std::string>& text) {
    if (!open_) return;
    const OverlayServerConfig& config = server_->Config();
    if (queue_.size() >= config.maxQueuedMessages ||
        queuedBytes_ + text->size() > config.maxQueuedBytes) {
      Close();
      return;
    }
    queue_.push_back(text);
    queuedBytes_ += text->size();
    if (queue_.size() == 1) DoWrite();
  }

  void Close() {
    if (!open_) return;
    open_ = false;
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().close(ec);
  }

 private:
  void OnAccept(beast::error_code ec) {
    if (ec) return;
    open_ = true;
    server_->AddSession(shared_from_this());
    const std::string status = server_->ConnectedStatus();
    if (!status.empty()) Send(std::make_shared<const std::string>(status));
    DoRead();
  }

  void DoRead() {
    auto self = shared_from_this();
    ws_.async_read(buffer_, [self](beast::error_code ec, size_t n) { self->OnRead(ec, n); });
  }

  void OnRead(beast::error_code ec, size_t n) {
    if (ec) {
      open_ = false;
      server_->RemoveSession(this);
      return;
    }
    std::string text = beast::buffers_to_string(buffer_.data());
    buffer_.consume(n);
    try {
      if (ws_.got_text()) server_->OnText(text);
    } catch (...) {
      // A message its handler cannot take is dropped; the page's next one is read all the same.
    }
    DoRead();
  }

  void DoWrite() {
    auto self = shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(*queue_.front()),
                    [self](beast::error_code ec, size_t) { self->OnWrite(ec); });
  }

  void OnWrite(beast::error_code ec) {
    if (ec) {
      queue_.clear();
      queuedBytes_ = 0;
      return;
    }
    queuedBytes_ -= queue_.front()->size();
    queue_.pop_front();
    if (!queue_.empty()) DoWrite();
  }

  websocket::stream<beast::tcp_stream> ws_;
  OverlayServer::Impl* server_;
  Counted counted_;
  beast::flat_buffer buffer_;
  std::deque<std::shared_ptr<const std::string>> queue_;
  size_t queuedBytes_ = 0;
  bool open_ = false;
};

class HttpSession : public std::enable_shared_from_this<HttpSession> {
 public:
  HttpSession(tcp::socket&& socket, OverlayServer::Impl* server)
      : stream_(std::move(socket)), server_(server), counted_(server->HttpConnectionCount()) {}

  void Run() { DoRead(); }

 private:
  void DoRead() {
    parser_.emplace();
    parser_->body_limit(kMaxRequestBody);
    stream_.expires_after(server_->Config().idleTimeout);
    auto self = shared_from_this();
    http::async_read(stream_, buffer_, *parser_,
                     [self](beast::error_code ec, size_t) { self->OnRead(ec); });
  }

  void OnRead(beast::error_code ec) {
    if (ec) {
      Shutdown();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    if (websocket::is_upgrade(req)) {
      if (!server_->IsAllowedHost(req[http::field::host]) ||
          !server_->IsAllowedOrigin(req[http::field::origin]) || !server_->MayUpgrade(req)) {
        Respond(Plain(req, http::status::forbidden, "forbidden\n"));
        return;
      }
      if (*server_->PageCount() >= server_->Config().maxPages) {
        Respond(Plain(req, http::status::service_unavailable, "too many pages open\n"));
        return;
      }
      stream_.expires_never();
      std::make_shared<WsSession>(stream_.release_socket(), server_)->Run(req);
      return;
    }
    Respond(server_->HandleRequest(req));
  }

  static http::response<http::string_body> Plain(const http::request<http::string_body>& req,
                                                 http::status status, const std::string& body) {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.keep_alive(false);
    res.body() = body;
    res.prepare_payload();
    return res;
  }

  void Respond(http::response<http::string_body>&& response) {
    auto res = std::make_shared<http::response<http::string_body>>(std::move(response));
    auto self = shared_from_this();
    stream_.expires_after(server_->Config().idleTimeout);
    http::async_write(stream_, *res, [self, res](beast::error_code ec, size_t) {
      if (ec || res->need_eof()) {
        self->Shutdown();
        return;
      }
      self->DoRead();
    });
  }

  void Shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  OverlayServer::Impl* server_;
  Counted counted_;
  beast::flat_buffer buffer_;
  boost::optional<http::request_parser<http::string_body>> parser_;
};

void OverlayServer::Impl::DoAccept() {
  Impl* self = this;
  acceptor_.async_accept(ioc_, [self](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !self->acceptor_.is_open()) return;
    if (ec) {
      self->acceptRetry_.expires_after(kAcceptRetryDelay);
      self->acceptRetry_.async_wait([self](beast::error_code waited) {
        if (!waited) self->DoAccept();
      });
      return;
    }
    if (self->httpConnections_ < self->config_.maxConnections) {
      std::make_shared<HttpSession>(std::move(socket), self)->Run();
    }
    // Beyond the bound the connection is closed here, as `socket` goes: the listen queue keeps
    // draining, and a flood costs one accept and one close per connection.
    self->DoAccept();
  });
}

void OverlayServer::Impl::Broadcast(const std::string& text) {
  Impl* self = this;
  asio::post(ioc_, [self, text] {
    auto shared = std::make_shared<const std::string>(platform::PairEncodedSurrogates(text));
    for (auto& weak : self->sessions_) {
      if (auto session = weak.lock()) session->Send(shared);
    }
  });
}

void OverlayServer::Impl::AddSession(const std::shared_ptr<WsSession>& session) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [](const std::weak_ptr<WsSession>& w) { return w.expired(); }),
                  sessions_.end());
  sessions_.push_back(session);
  connected_ = sessions_.size();
}

void OverlayServer::Impl::RemoveSession(const WsSession* session) {
  sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(),
                                 [session](const std::weak_ptr<WsSession>& w) {
                                   auto s = w.lock();
                                   return !s || s.get() == session;
                                 }),
                  sessions_.end());
  connected_ = sessions_.size();
}

Response OverlayServer::Impl::HandleRequest(const Request& req) {
  // A page of ours is reached only by a loopback address; any other Host is a rebinding attempt.
  if (!IsAllowedHost(req[http::field::host])) {
    return Reply(req, http::status::misdirected_request, "text/plain", "unknown host\n");
  }
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find_first_of("?#"));
  const size_t queryStart = target.find('?');
  const std::string query =
      queryStart == std::string::npos ? std::string() : target.substr(queryStart + 1);
  const PageAddress page = CurrentPage();
  std::string givenToken, otherQuery;
  if (FindPair(query, '&', "token", &givenToken, &otherQuery)) {
    return Land(req, path, givenToken, otherQuery, page);
  }
  if (!HasTokenCookie(req)) {
    return Reply(req, http::status::forbidden, "text/plain",
                 "open the address the overlay printed: it carries this run's token\n");
  }
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    return Reply(req, http::status::method_not_allowed, "text/plain", "method not allowed\n");
  }
  return Serve(req, path, page);
}

PageAddress OverlayServer::Impl::CurrentPage() const {
  std::lock_guard<std::mutex> lock(dataMutex_);
  return PageAddress{pagePath_, pageSuffix_};
}

Response OverlayServer::Impl::Land(const Request& req, const std::string& path,
                                   const std::string& givenToken, const std::string& otherQuery,
                                   const PageAddress& page) const {
  if (!SameSecret(givenToken, token_)) {
    return Reply(req, http::status::forbidden, "text/plain", "wrong token\n");
  }
  return Redirect(req,
                  page.ReachedFrom(path) ? page.path + page.suffix
                                         : path + (otherQuery.empty() ? "" : "?" + otherQuery),
                  cookieName_ + "=" + token_ + "; Path=/; HttpOnly; SameSite=Strict");
}

Response OverlayServer::Impl::Serve(const Request& req, const std::string& path,
                                    const PageAddress& page) const {
  std::string file;
  const std::string buttonPrefix = "/__button/";
  if (path.compare(0, buttonPrefix.size(), buttonPrefix) == 0) {
    std::lock_guard<std::mutex> lock(dataMutex_);
    auto it = buttonImages_.find(path.substr(buttonPrefix.size()));
    if (it == buttonImages_.end()) {
      return Reply(req, http::status::not_found, "text/plain", "not found\n");
    }
    file = it->second;
  }
  if (file.empty()) {
    if (page.ReachedFrom(path)) return Redirect(req, page.path + page.suffix);
    file = page.WebFile(path, config_.webDir);
  }
  std::string body;
  if (file.empty() || !ReadWholeFile(file, &body)) {
    return Reply(req, http::status::not_found, "text/plain", "not found\n");
  }
  return Reply(req, http::status::ok, MimeType(file), std::move(body));
}

OverlayServer::OverlayServer() = default;

OverlayServer::~OverlayServer() { Stop(); }

bool OverlayServer::Start(const OverlayServerConfig& config, const PageTextHandler& onText,
                          const PageConnectedHandler& onConnected, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) {
    if (error) *error = "already running";
    return false;
  }
  auto impl = std::make_shared<Impl>(config, onText, onConnected);
  if (!impl->Listen(error)) return false;
  try {
    Impl* raw = impl.get();
    thread_ = std::thread([raw] { raw->Run(); });
  } catch (const std::exception& e) {
    if (error) *error = std::string("cannot start the server thread: ") + e.what();
    return false;
  }
  impl_ = impl;
  port_ = impl->Port();
  token_ = impl->Token();
  running_ = true;
  return true;
}

void OverlayServer::Stop() {
  std::shared_ptr<Impl> impl;
  std::thread thread;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    running_ = false;
    impl.swap(impl_);
    thread.swap(thread_);
  }
  impl->StopFromOutside();
  if (thread.joinable()) thread.join();
  // Pending handlers (and with them the sessions) go with the io_context inside Impl.
}

bool OverlayServer::IsRunning() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

uint16_t OverlayServer::Port() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return port_;
}

std::string OverlayServer::Token() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_ ? token_ : std::string();
}

void OverlayServer::SetPagePath(const std::string& path, const std::string& suffix) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) impl_->SetPagePath(path, suffix);
}

void OverlayServer::SetButtonImage(const std::string& name, const std::string& file) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) impl_->SetButtonImage(name, file);
}

void OverlayServer::Broadcast(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_) impl_->Broadcast(text);
}

void OverlayServer::RunOnServerThread(const boost::function<void()>& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (impl_ && task) impl_->Post(task);
}

size_t OverlayServer::ConnectedPages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return impl_ ? impl_->ConnectedPages() : 0;
}

}  // namespace qeltools
