// The browser overlay as the plug-in sees it: loaded by path, driven through its exports, and as
// a page sees it: over HTTP and a WebSocket on loopback.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "overlay/overlay_api.h"
#include "platform/clock.h"
#include "platform/module.h"
#include "raw_http.h"
#include "support/wait.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using raw_http::Eventually;
using raw_http::RawConnections;
using raw_http::RawRequest;
using raw_http::RawStatus;

std::mutex g_mutex;
std::vector<std::string> g_pageMessages;
std::vector<int32_t> g_buttonEvents;
std::vector<std::string> g_envTexts;

void OnPageMessage(intptr_t, const char* text, void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (context == &g_pageMessages) g_pageMessages.push_back(text);
}
void OnButton(intptr_t, int32_t event, void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (context == &g_buttonEvents) g_buttonEvents.push_back(event);
}
void OnEnv(int32_t, int32_t, int32_t, const char* text, void* context) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (context == &g_envTexts) g_envTexts.push_back(text != nullptr ? text : "");
}

// Waits until `condition` holds over what the handlers recorded (support/wait.h).
template <typename F>
bool WaitFor(F condition) {
  return WaitUntil([&condition] {
    std::lock_guard<std::mutex> lock(g_mutex);
    return condition();
  });
}

struct Api {
  platform::ModuleHandle module = nullptr;
  OverlayApi mvx;
  int32_t (*port)() = nullptr;
  int32_t (*token)(char*, int32_t) = nullptr;
};

// A page's end of the WebSocket, with a deadline on every read. `cookie` is sent as the
// Cookie header when not empty.
class Page {
 public:
  Page(uint16_t port, const std::string& origin, const std::string& cookie,
       const std::string& target = "/ws", int receiveBuffer = 0)
      : ws_(ioc_) {
    tcp::socket& socket = beast::get_lowest_layer(ws_).socket();
    socket.open(tcp::v4());
    // A fixed small buffer stops the system from growing it, so that a page that does not read
    // soon leaves its messages with the server.
    if (receiveBuffer > 0) socket.set_option(asio::socket_base::receive_buffer_size(receiveBuffer));
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(
        websocket::stream_base::decorator([origin, cookie](websocket::request_type& req) {
          if (!origin.empty()) req.set(http::field::origin, origin);
          if (!cookie.empty()) req.set(http::field::cookie, cookie);
        }));
    beast::error_code ec;
    ws_.handshake("127.0.0.1:" + std::to_string(port), target, ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
  // True once the overlay's status arrived, which it sends when it has taken the page in: only
  // then do broadcasts reach this page.
  bool Joined() { return ok_ && ReadUntil("__overlay").has_value(); }
  void Send(const std::string& text) { ws_.write(asio::buffer(text)); }
  std::optional<std::string> Read() {
    beast::flat_buffer buffer;
    bool done = false;
    beast::error_code result;
    ws_.async_read(buffer, [&](beast::error_code ec, size_t) {
      done = true;
      result = ec;
    });
    ioc_.restart();
    ioc_.run_for(std::chrono::seconds(10));
    if (!done || result) return std::nullopt;
    return beast::buffers_to_string(buffer.data());
  }
  // The next message that contains `needle`.
  std::optional<std::string> ReadUntil(const std::string& needle) {
    for (int i = 0; i < 20; ++i) {
      auto m = Read();
      if (!m) return std::nullopt;
      if (m->find(needle) != std::string::npos) return m;
    }
    return std::nullopt;
  }

 private:
  asio::io_context ioc_;
  websocket::stream<beast::tcp_stream> ws_;
  bool ok_ = false;
};

struct Reply {
  int status = 0;
  std::string location;
  std::string body;
  std::string setCookie;
};

Reply Get(uint16_t port, const std::string& target, const std::string& cookie,
          const std::string& host = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  if (!cookie.empty()) req.set(http::field::cookie, cookie);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::location]), res.body(),
          std::string(res[http::field::set_cookie])};
}

class BrowserOverlayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_.module = platform::LoadLibrary(QEL_TEST_BROWSER_OVERLAY);
    ASSERT_NE(api_.module, nullptr);
    static const char* const exports[] = {
        "MVX_Initialize", "MVX_Shutdown", "MVX_CreateView", "MVX_DestroyView",
        "MVX_SetViewRect", "MVX_SetBrowserFrameRate", "MVX_ShowView",
        "MVX_SetViewBackgroundColor", "MVX_SetViewInputExclusive", "MVX_SetFocusView",
        "MVX_ClearFocus", "MVX_SetWebMessageHandler", "MVX_PostMessageToView",
        "MVX_CreateButton", "MVX_SetButtonEventHandler", "MVX_SetViewZOrder",
        "MVX_SetReportContext", "MVX_SetWebView2EnvHandler"};
    for (const char* name : exports) {
      ASSERT_NE(platform::GetProcAddress(api_.module, name), nullptr) << name;
    }
    auto bind = [](auto& slot, const char* name) {
      using Slot = std::remove_reference_t<decltype(slot)>;
      void* address = platform::GetProcAddress(api_.module, name);
      if constexpr (std::is_pointer_v<Slot>) {
        slot = reinterpret_cast<Slot>(address);
      } else {
        slot = Slot(reinterpret_cast<typename Slot::Pointer>(address));
      }
    };
    bind(api_.mvx.Initialize, "MVX_Initialize");
    bind(api_.mvx.Shutdown, "MVX_Shutdown");
    bind(api_.mvx.CreateView, "MVX_CreateView");
    bind(api_.mvx.ShowView, "MVX_ShowView");
    bind(api_.mvx.SetWebMessageHandler, "MVX_SetWebMessageHandler");
    bind(api_.mvx.PostMessageToView, "MVX_PostMessageToView");
    bind(api_.mvx.CreateButton, "MVX_CreateButton");
    bind(api_.mvx.SetButtonEventHandler, "MVX_SetButtonEventHandler");
    bind(api_.mvx.SetWebView2EnvHandler, "MVX_SetWebView2EnvHandler");
    bind(api_.port, "QelBrowserOverlayPort");
    bind(api_.token, "QelBrowserOverlayToken");
  }
  static void TearDownTestSuite() { platform::FreeLibrary(api_.module); }

  void SetUp() override {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      g_pageMessages.clear();
      g_buttonEvents.clear();
      g_envTexts.clear();
    }
    ASSERT_EQ(api_.mvx.Initialize(nullptr), 0);  // no swap chain, no overlay
    ASSERT_NE(api_.mvx.Initialize(&swapChain_), 0);
    ReadAccess();
    api_.mvx.SetWebMessageHandler(&OnPageMessage, &g_pageMessages);
    api_.mvx.SetButtonEventHandler(&OnButton, &g_buttonEvents);
    api_.mvx.SetWebView2EnvHandler(&OnEnv, &g_envTexts);
    viewId_ = api_.mvx.CreateView(
        u"https://helper.example.invalid/helper/mox/page.html#/ingame?game_mode=1090", 10, 0, 350,
        700, 0);
    ASSERT_GT(viewId_, 0);
  }
  void TearDown() override {
    api_.mvx.SetWebMessageHandler(nullptr, nullptr);
    api_.mvx.SetButtonEventHandler(nullptr, nullptr);
    api_.mvx.SetWebView2EnvHandler(nullptr, nullptr);
    api_.mvx.Shutdown();
  }

  void ReadAccess() {
    port_ = static_cast<uint16_t>(api_.port());
    ASSERT_NE(port_, 0);
    char token[128] = {};
    ASSERT_GE(api_.token(token, sizeof token), 32);  // at least 128 bits as hex
    token_ = token;
    cookie_ = "qel_overlay_" + std::to_string(port_) + "=" + token_;
  }
  std::string Origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  static Api api_;
  int swapChain_ = 0;
  uint16_t port_ = 0;
  std::string token_;
  std::string cookie_;  // what a browser sends once it opened the printed address
  int32_t viewId_ = 0;
};
Api BrowserOverlayTest::api_;

TEST_F(BrowserOverlayTest, CarriesPageMessagesBothWaysAndKeepsItsOwnOutOfBand) {
  Page page(port_, Origin(), cookie_);
  ASSERT_TRUE(page.ok());
  auto status = page.ReadUntil("__overlay");
  ASSERT_TRUE(status);
  EXPECT_NE(status->find("\"view\":false"), std::string::npos) << *status;

  EXPECT_EQ(api_.mvx.PostMessageToView(viewId_ + 100, "nowhere\n"), 0);
  ASSERT_NE(api_.mvx.PostMessageToView(viewId_, "{\"type\":\"init\"}\n"), 0);
  auto init = page.ReadUntil("init");
  ASSERT_TRUE(init);
  EXPECT_EQ(*init, "{\"type\":\"init\"}\n");  // unchanged, line feed included

  page.Send("{\"type\":\"ready\"}");
  ASSERT_TRUE(WaitFor([] { return !g_pageMessages.empty(); }));

  const int32_t button = api_.mvx.CreateButton(1, 2, 3, 4, u"/no/normal.png", u"/no/hover.png",
                                               u"/no/clicked.png", 0);
  ASSERT_GT(button, 0);
  api_.mvx.ShowView(button, 1);
  auto shown = page.ReadUntil("\"button\":true");
  ASSERT_TRUE(shown);
  EXPECT_NE(shown->find("\"view\":false"), std::string::npos);
  api_.mvx.ShowView(viewId_, 1);
  ASSERT_TRUE(page.ReadUntil("\"view\":true"));

  page.Send("{\"type\":\"__button\",\"event\":5}");
  ASSERT_TRUE(WaitFor([] { return !g_buttonEvents.empty(); }));
  // Nested too deep to be read as one of the overlay's own: handed on like any page message.
  const std::string deep = "{\"type\":\"__button\",\"event\":6,\"x\":" + std::string(5000, '[');
  page.Send(deep);
  page.Send("{\"type\":\"close\"}");
  ASSERT_TRUE(WaitFor([] { return g_pageMessages.size() == 3; }));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_pageMessages,
            (std::vector<std::string>{"{\"type\":\"ready\"}", deep, "{\"type\":\"close\"}"}));
  EXPECT_EQ(g_buttonEvents, (std::vector<int32_t>{5}));
  EXPECT_EQ(g_envTexts.size(), 1u);  // one environment notification after the view came
}

// The plug-in's test origin names a fixed port; the page is served on this overlay's own (the
// tests ask for any free one), and the line a person reads gives that address.
TEST_F(BrowserOverlayTest, TheViewLineGivesTheAddressThePageIsServedAt) {
  ASSERT_NE(port_, 47800);
  testing::internal::CaptureStderr();
  const int32_t id = api_.mvx.CreateView(
      u"http://127.0.0.1:47800/helper/mox/page.html#/ingame?game_mode=1090", 10, 0, 350, 700, 0);
  const std::string printed = testing::internal::GetCapturedStderr();
  ASSERT_GT(id, 0);
  EXPECT_NE(printed.find(" for " + Origin() +
                         "/helper/mox/page.html#/ingame?game_mode=1090 (the plug-in asked for "
                         "http://127.0.0.1:47800)\n"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("47800/helper"), std::string::npos) << printed;
}

TEST_F(BrowserOverlayTest, ServesThePageAtTheViewPathAndNothingElse) {
  Reply page = Get(port_, "/helper/mox/page.html", cookie_);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  EXPECT_EQ(Get(port_, "/helper/mox/app.js", cookie_).status, 200);
  EXPECT_EQ(Get(port_, "/style.css", cookie_).status, 200);

  Reply root = Get(port_, "/", cookie_);
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.location, "/helper/mox/page.html#/ingame?game_mode=1090");

  static const char* const refused[] = {"/helper/mox/../../etc/passwd", "/helper/mox/.hidden",
                                        "/other/app.js", "/helper/mox/missing.js", "/__button/x.png"};
  for (const char* target : refused) EXPECT_EQ(Get(port_, target, cookie_).status, 404) << target;
  // Another host name means a rebinding page, not a page of ours.
  const std::string foreignHost = "attacker.example:" + std::to_string(port_);
  EXPECT_EQ(Get(port_, "/helper/mox/page.html", cookie_, foreignHost).status, 421);
}

TEST_F(BrowserOverlayTest, ThePrintedAddressSetsTheTokenAsACookieAndLeadsToThePage) {
  Reply entry = Get(port_, "/?token=" + token_, "");
  EXPECT_EQ(entry.status, 302);
  EXPECT_EQ(entry.location, "/helper/mox/page.html#/ingame?game_mode=1090");
  EXPECT_EQ(entry.setCookie, cookie_ + "; Path=/; HttpOnly; SameSite=Strict");
  // On any other path the token is taken out of the address and the rest kept.
  Reply other = Get(port_, "/style.css?v=2&token=" + token_, "");
  EXPECT_EQ(other.status, 302);
  EXPECT_EQ(other.location, "/style.css?v=2");
  EXPECT_EQ(Get(port_, "/?token=" + std::string(token_.size(), '0'), "").setCookie, "");
}

// Requests and WebSocket upgrades with each way a client may lack the token; only the last
// case holds it.
struct AccessCase {
  const char* what;
  std::string target;  // for the page; the WebSocket uses /ws with the same query
  std::string cookie;
  int httpStatus;
  bool webSocketOpens;
};

std::vector<AccessCase> AccessCases(uint16_t port, const std::string& token) {
  const std::string name = "qel_overlay_" + std::to_string(port) + "=";
  std::string flipped = token;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  return {
      {"no token", "", "", 403, false},
      {"a wrong token in the cookie", "", name + flipped, 403, false},
      {"a prefix of the token", "", name + token.substr(0, token.size() - 1), 403, false},
      {"the token under another port's cookie", "",
       "qel_overlay_" + std::to_string(port + 1) + "=" + token, 403, false},
      {"a wrong token in the query", "?token=" + flipped, "", 403, false},
      {"the token among other cookies", "", "a=b; " + name + token + "; c=d", 200, true},
  };
}

TEST_F(BrowserOverlayTest, RefusesRequestsAndWebSocketsWithoutThisRunsToken) {
  for (const AccessCase& c : AccessCases(port_, token_)) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Get(port_, "/helper/mox/page.html" + c.target, c.cookie).status, c.httpStatus);
    Page page(port_, Origin(), c.cookie, "/ws" + c.target);
    EXPECT_EQ(page.ok(), c.webSocketOpens);
  }
  // A client that is not a browser may name the token in the WebSocket's query instead.
  EXPECT_TRUE(Page(port_, "", "", "/ws?token=" + token_).ok());
}

TEST_F(BrowserOverlayTest, RefusesAnotherUserWithoutTheToken) {
  const std::vector<AccessCase> cases = AccessCases(port_, token_);
  std::vector<std::string> requests;
  for (const AccessCase& c : cases) {
    if (c.httpStatus == 200) continue;
    requests.push_back(RawRequest(port_, "/helper/mox/page.html" + c.target, c.cookie, false));
    requests.push_back(RawRequest(port_, "/ws" + c.target, c.cookie, true));
  }
  // The same requests answer a holder of the token, so the refusals below are the server's.
  EXPECT_EQ(RawStatus(port_, RawRequest(port_, "/ws", cookie_, true)), 101);

  int results[2] = {-1, -1};
  ASSERT_EQ(::pipe(results), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls from here on: the parent has other threads.
    ::close(results[0]);
    constexpr uid_t kNobody = 65534;
    int statuses[32] = {};
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0 ||
        ::geteuid() != kNobody) {
      statuses[0] = -1;
    } else {
      for (size_t i = 0; i < requests.size() && i < 32; ++i) {
        statuses[i] = RawStatus(port_, requests[i]);
      }
    }
    const ssize_t written = ::write(results[1], statuses, sizeof statuses);
    ::_exit(written == static_cast<ssize_t>(sizeof statuses) ? 0 : 1);
  }
  ::close(results[1]);
  int statuses[32] = {};
  size_t have = 0;
  while (have < sizeof statuses) {
    const ssize_t n =
        ::read(results[0], reinterpret_cast<char*>(statuses) + have, sizeof statuses - have);
    if (n <= 0) break;
    have += static_cast<size_t>(n);
  }
  ::close(results[0]);
  int exitStatus = 0;
  ASSERT_EQ(::waitpid(child, &exitStatus, 0), child);
  ASSERT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0);
  ASSERT_EQ(have, sizeof statuses);
  if (statuses[0] == -1) GTEST_SKIP() << "this process may not switch to uid 65534 (not root)";
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(statuses[i], 403) << requests[i];
  }
}

// The overlay's own bounds, as the README states them.
constexpr size_t kMaxConnections = 64;
constexpr size_t kMaxPages = 32;

TEST_F(BrowserOverlayTest, HoldsItsConnectionBoundAndAnswersAFreshClientOnceASlotIsFree) {
  constexpr size_t kExtra = 16;
  RawConnections flood(port_, kMaxConnections + kExtra);
  ASSERT_EQ(flood.Connected(), kMaxConnections + kExtra);
  // Those beyond the bound are closed at once; the others stay until their idle time-out.
  ASSERT_TRUE(flood.WaitUntilClosed(kExtra, std::chrono::seconds(5))) << flood.Closed();
  EXPECT_EQ(flood.Closed(), kExtra);

  const std::string request = RawRequest(port_, "/helper/mox/page.html", cookie_, false);
  EXPECT_EQ(RawStatus(port_, request), 0) << "a 65th connection was served";
  flood.CloseAnOpenOne();
  EXPECT_TRUE(Eventually([&] { return RawStatus(port_, request); }, 200));
}

TEST_F(BrowserOverlayTest, HoldsItsPageBoundAndOpensAFreshPageOnceOneCloses) {
  std::vector<std::unique_ptr<Page>> pages;
  for (size_t i = 0; i < kMaxPages; ++i) {
    pages.push_back(std::make_unique<Page>(port_, Origin(), cookie_));
    ASSERT_TRUE(pages.back()->Joined()) << i;
  }
  const std::string upgrade = RawRequest(port_, "/ws", cookie_, true);
  EXPECT_EQ(RawStatus(port_, upgrade), 503);
  // Pages still get their messages while the bound holds.
  ASSERT_NE(api_.mvx.PostMessageToView(viewId_, "{\"type\":\"init\"}\n"), 0);
  EXPECT_TRUE(pages.front()->ReadUntil("init"));
  pages.pop_back();
  EXPECT_TRUE(Eventually([&] { return RawStatus(port_, upgrade); }, 101));
}

TEST_F(BrowserOverlayTest, APageThatDoesNotReadIsCutOffAndAFreshOneIsServed) {
  Page stalled(port_, Origin(), cookie_, "/ws", 64 * 1024);
  ASSERT_TRUE(stalled.Joined());
  // The link carries messages before it stalls. How many of the flood's go out before the cut
  // is the server's writer's pace against the poster's, so none may.
  ASSERT_NE(api_.mvx.PostMessageToView(viewId_, "{\"type\":\"first\"}\n"), 0);
  ASSERT_TRUE(stalled.ReadUntil("first"));
  // 32 MiB for a page that reads nothing: its queue's 8 MiB and the socket buffers hold less.
  const std::string big = "{\"type\":\"x\",\"pad\":\"" + std::string(64 * 1024, 'a') + "\"}\n";
  constexpr int kMessages = 512;
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_NE(api_.mvx.PostMessageToView(viewId_, big.c_str()), 0);
  }
  int received = 0;
  while (stalled.Read()) ++received;  // what was sent before the cut, then the end of the link
  EXPECT_LT(received, kMessages);

  Page fresh(port_, Origin(), cookie_);
  ASSERT_TRUE(fresh.Joined());
  ASSERT_NE(api_.mvx.PostMessageToView(viewId_, "{\"type\":\"init\"}\n"), 0);
  EXPECT_TRUE(fresh.ReadUntil("init"));
}

// The plug-in writes each half of U+1F409 (D83D DC09) as its own three-byte sequence; a browser
// fails a WebSocket whose text frame is not well-formed UTF-8.
TEST_F(BrowserOverlayTest, SurrogateHalvesReachThePageAsOneCharacterAndPageTextGoesOnUnchanged) {
  Page page(port_, Origin(), cookie_);
  ASSERT_TRUE(page.Joined());
  ASSERT_NE(api_.mvx.PostMessageToView(
                viewId_, "{\"nameId\":\"\xED\xA0\xBD\xED\xB0\x89\",\"lone\":\"\xED\xA0\xBD\"}\n"),
            0);
  auto shown = page.ReadUntil("nameId");  // the reader checks each text frame's UTF-8
  ASSERT_TRUE(shown);
  EXPECT_EQ(*shown, "{\"nameId\":\"\xF0\x9F\x90\x89\",\"lone\":\"\xEF\xBF\xBD\"}\n");

  const std::string fromPage = "{\"type\":\"addTeam\",\"teamName\":\"\xF0\x9F\x90\x89\"}";
  page.Send(fromPage);
  ASSERT_TRUE(WaitFor([] { return !g_pageMessages.empty(); }));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_pageMessages.front(), fromPage);
}

// Out of descriptors, a failed accept leaves its connection queued; accepting again at once
// would fail again at once, for as long as the shortage lasts.
TEST_F(BrowserOverlayTest, OutOfDescriptorsTheServerWaitsWithoutSpinningAndRecovers) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' own checks open descriptors (a pipe to probe memory) and "
                  "report false faults in a process that has none left";
#endif
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = std::min<rlim_t>(old.rlim_cur, 1024);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> filler;
  for (int fd; (fd = ::dup(client)) >= 0;) filler.push_back(fd);
  ASSERT_EQ(errno, EMFILE);

  ASSERT_TRUE(raw_http::Connect(client, port_));
  // The window is a measurement, not a wait for an event: what the server burns in it.
  timespec before{}, after{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &before);
  platform::Sleep(500);
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &after);
  for (const int fd : filler) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  const double cpuMs =
      (after.tv_sec - before.tv_sec) * 1e3 + (after.tv_nsec - before.tv_nsec) / 1e6;
  EXPECT_LT(cpuMs, 125.0) << "the accept loop spun";
  // Once descriptors are free again the queued connection is taken and served.
  EXPECT_EQ(raw_http::Exchange(client, RawRequest(port_, "/helper/mox/page.html", cookie_, false)),
            200);
  ::close(client);
}

TEST_F(BrowserOverlayTest, RefusesWebSocketsFromOtherOrigins) {
  Page foreign(port_, "http://attacker.example", cookie_);
  EXPECT_FALSE(foreign.ok());
  Page local(port_, "http://localhost:" + std::to_string(port_), cookie_);
  EXPECT_TRUE(local.ok());
}

TEST_F(BrowserOverlayTest, ShutdownStopsTheServerAndARestartServesAgain) {
  api_.mvx.Shutdown();
  asio::io_context ioc;
  tcp::socket socket(ioc);
  beast::error_code ec;
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
  EXPECT_TRUE(ec) << "the port still accepts after shutdown";
  EXPECT_EQ(api_.mvx.CreateView(u"http://x/p.html", 0, 0, 1, 1, 0), 0);

  const std::string oldToken = token_;
  ASSERT_NE(api_.mvx.Initialize(&swapChain_), 0);
  ReadAccess();
  EXPECT_GT(api_.mvx.CreateView(u"http://x/p.html", 0, 0, 1, 1, 0), 0);
  EXPECT_EQ(Get(port_, "/p.html", cookie_).status, 200);
  // Each run has a token of its own.
  EXPECT_NE(token_, oldToken);
  EXPECT_EQ(Get(port_, "/p.html", "qel_overlay_" + std::to_string(port_) + "=" + oldToken).status,
            403);
}

}  // namespace
