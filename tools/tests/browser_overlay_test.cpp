// The browser overlay as the plug-in sees it: loaded by path, driven through its exports, and as
// a page sees it: over HTTP and a WebSocket on loopback.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "overlay/overlay_api.h"
#include "platform/clock.h"
#include "platform/module.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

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

template <typename F>
bool WaitFor(F condition) {
  const uint32_t start = platform::GetTickCount();
  while (platform::GetTickCount() - start < 10000) {
    {
      std::lock_guard<std::mutex> lock(g_mutex);
      if (condition()) return true;
    }
    platform::Sleep(10);
  }
  return false;
}

struct Api {
  platform::ModuleHandle module = nullptr;
  OverlayApi mvx;
  int32_t (*port)() = nullptr;
};

// A page's end of the WebSocket, with a deadline on every read.
class Page {
 public:
  Page(uint16_t port, const std::string& origin) : ws_(ioc_) {
    beast::get_lowest_layer(ws_).connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    beast::error_code ec;
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    ok_ = !ec;
  }
  bool ok() const { return ok_; }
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
};

Reply Get(uint16_t port, const std::string& target, const std::string& host = "") {
  asio::io_context ioc;
  beast::tcp_stream stream(ioc);
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, host.empty() ? "127.0.0.1:" + std::to_string(port) : host);
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), std::string(res[http::field::location]), res.body()};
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
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
          platform::GetProcAddress(api_.module, name));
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
    port_ = static_cast<uint16_t>(api_.port());
    ASSERT_NE(port_, 0);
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

  static Api api_;
  int swapChain_ = 0;
  uint16_t port_ = 0;
  int32_t viewId_ = 0;
};
Api BrowserOverlayTest::api_;

TEST_F(BrowserOverlayTest, CarriesPageMessagesBothWaysAndKeepsItsOwnOutOfBand) {
  Page page(port_, "http://127.0.0.1:" + std::to_string(port_));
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
  page.Send("{\"type\":\"close\"}");
  ASSERT_TRUE(WaitFor([] { return g_pageMessages.size() == 2; }));
  std::lock_guard<std::mutex> lock(g_mutex);
  EXPECT_EQ(g_pageMessages, (std::vector<std::string>{"{\"type\":\"ready\"}", "{\"type\":\"close\"}"}));
  EXPECT_EQ(g_buttonEvents, (std::vector<int32_t>{5}));
  EXPECT_EQ(g_envTexts.size(), 1u);  // one environment notification after the view came
}

TEST_F(BrowserOverlayTest, ServesThePageAtTheViewPathAndNothingElse) {
  Reply page = Get(port_, "/helper/mox/page.html");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("app.js"), std::string::npos);
  EXPECT_EQ(Get(port_, "/helper/mox/app.js").status, 200);
  EXPECT_EQ(Get(port_, "/style.css").status, 200);

  Reply root = Get(port_, "/");
  EXPECT_EQ(root.status, 302);
  EXPECT_EQ(root.location, "/helper/mox/page.html#/ingame?game_mode=1090");

  static const char* const refused[] = {"/helper/mox/../../etc/passwd", "/helper/mox/.hidden",
                                        "/other/app.js", "/helper/mox/missing.js", "/__button/x.png"};
  for (const char* target : refused) EXPECT_EQ(Get(port_, target).status, 404) << target;
  // Another host name means a rebinding page, not a page of ours.
  EXPECT_EQ(Get(port_, "/helper/mox/page.html", "attacker.example:" + std::to_string(port_)).status,
            421);
}

TEST_F(BrowserOverlayTest, RefusesWebSocketsFromOtherOrigins) {
  Page foreign(port_, "http://attacker.example");
  EXPECT_FALSE(foreign.ok());
  Page local(port_, "http://localhost:" + std::to_string(port_));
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

  ASSERT_NE(api_.mvx.Initialize(&swapChain_), 0);
  port_ = static_cast<uint16_t>(api_.port());
  EXPECT_GT(api_.mvx.CreateView(u"http://x/p.html", 0, 0, 1, 1, 0), 0);
  EXPECT_EQ(Get(port_, "/p.html").status, 200);
}

}  // namespace
