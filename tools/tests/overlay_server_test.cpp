// The browser overlay's server with a short idle time-out: a connection that sends no complete
// request, or none since its last answer, is closed once that time has passed, and not before.
#include "browser_overlay/overlay_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "platform/clock.h"
#include "raw_http.h"
#include "support/wait.h"

namespace {

constexpr uint32_t kIdleMs = 1500;
constexpr uint32_t kTickSlackMs = 16;  // the tick count is truncated to whole milliseconds

class OverlayServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    qeltools::OverlayServerConfig config;
    config.port = 0;
    config.webDir = QEL_TEST_WEB_DIR;
    config.idleTimeout = std::chrono::milliseconds(kIdleMs);
    std::string error;
    ASSERT_TRUE(server_.Start(config, {}, {}, &error)) << error;
    port_ = server_.Port();
    request_ = raw_http::RawRequest(
        port_, "/", "qel_overlay_" + std::to_string(port_) + "=" + server_.Token(), false);
  }

  int NewConnection() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_TRUE(fd >= 0 && raw_http::Connect(fd, port_));
    return fd;
  }

  qeltools::OverlayServer server_;
  uint16_t port_ = 0;
  std::string request_;
};

TEST_F(OverlayServerTest, AConnectionIsClosedOnceIdleForItsTimeOutAndNotBefore) {
  static const struct {
    const char* what;
    bool answeredFirst;  // idle after an answered request rather than from the start
    bool trickle;        // sends part of a head now and then, never all of it
  } cases[] = {
      {"silent from the start", false, false},
      {"a head that never ends", false, true},
      {"idle after an answer", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int fd = NewConnection();
    uint32_t start = platform::GetTickCount();
    if (c.answeredFirst) {
      ASSERT_EQ(raw_http::Exchange(fd, request_), 200);
      start = platform::GetTickCount();
    }
    // Looks every 10 ms until the server has closed it, within 10 s; a head that never ends
    // gets a part every 20th look.
    int look = 0;
    const bool closed = WaitUntil(
        [&] {
          if (raw_http::ClosedByServer(fd)) return true;
          if (c.trickle && look % 20 == 0) {
            const std::string part = look == 0 ? "GET / HTTP/1.1\r\n" : "X-Part: more\r\n";
            ::send(fd, part.data(), part.size(), MSG_NOSIGNAL);
          }
          ++look;
          return false;
        },
        std::chrono::seconds(10), std::chrono::milliseconds(10));
    const uint32_t elapsed = platform::GetTickCount() - start;
    ASSERT_TRUE(closed) << "still open after " << elapsed << " ms";
    EXPECT_GE(elapsed + kTickSlackMs, kIdleMs);
    ::close(fd);
  }
}

TEST_F(OverlayServerTest, RequestsWithinTheTimeOutKeepTheConnectionPastIt) {
  const int fd = NewConnection();
  const uint32_t start = platform::GetTickCount();
  // Five requests half the time-out apart: together they last twice the time-out.
  for (int i = 0; i < 5; ++i) {
    if (i > 0) platform::Sleep(kIdleMs / 2);  // the pause is the case itself, not a wait
    EXPECT_EQ(raw_http::Exchange(fd, request_), 200) << "request " << i;
  }
  EXPECT_GE(platform::GetTickCount() - start + kTickSlackMs, 2 * kIdleMs);
  ::close(fd);
}

}  // namespace
