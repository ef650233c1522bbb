// A client of the browser overlay's server that speaks HTTP through plain system calls: raw
// requests, floods of silent connections, and what the server did with them. Single-threaded;
// every call has a deadline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/wait.h"

namespace raw_http {

inline sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// Connects `fd` to the server; false when that fails.
inline bool Connect(int fd, uint16_t port) {
  const sockaddr_in address = Loopback(port);
  return ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Sends one request on a connected socket and reads the status code of its answer, skipping
// the rest of the head and a body of the given Content-Length; 0 when no answer came within
// 10 s or the server closed the link first.
inline int Exchange(int fd, const std::string& request) {
  timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    return 0;
  }
  // The head byte by byte, so that nothing of a later answer is read with it.
  char head[4096];
  size_t have = 0;
  while (have < sizeof head && (have < 4 || std::memcmp(head + have - 4, "\r\n\r\n", 4) != 0)) {
    if (::recv(fd, head + have, 1, 0) != 1) return 0;
    ++have;
  }
  if (have < 12 || std::strncmp(head, "HTTP/1.1 ", 9) != 0) return 0;
  const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
  const char* length = static_cast<const char*>(::memmem(head, have, "Content-Length: ", 16));
  for (long left = length == nullptr ? 0 : std::strtol(length + 16, nullptr, 10); left > 0;) {
    char body[4096];
    const ssize_t n = ::recv(fd, body, std::min<long>(left, sizeof body), 0);
    if (n <= 0) return 0;
    left -= n;
  }
  return status;
}

// The status code of the answer to one raw request on a connection of its own; system calls
// only, so that a forked child may use it.
inline int RawStatus(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  const int status = Connect(fd, port) ? Exchange(fd, request) : 0;
  ::close(fd);
  return status;
}

// True when the server has closed the connection (its end of the stream, or a reset).
inline bool ClosedByServer(int fd) {
  char byte = 0;
  const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Sockets connected to the server that send nothing, as a flood leaves them.
class RawConnections {
 public:
  RawConnections(uint16_t port, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) break;
      fds_.push_back(fd);
      if (!Connect(fd, port)) break;
      ++connected_;
    }
  }
  ~RawConnections() {
    for (const int fd : fds_) ::close(fd);
  }
  size_t Connected() const { return connected_; }
  // How many the server has closed so far.
  size_t Closed() const {
    return static_cast<size_t>(std::count_if(fds_.begin(), fds_.end(), raw_http::ClosedByServer));
  }
  // Waits until `wanted` are closed, at most `bound`; false if fewer were by then. Each try
  // looks at every socket: one every 10 ms.
  bool WaitUntilClosed(size_t wanted, std::chrono::steady_clock::duration bound) const {
    return WaitUntil([&] { return Closed() >= wanted; }, bound, std::chrono::milliseconds(10));
  }
  // Closes one the server still holds open.
  void CloseAnOpenOne() {
    for (int& fd : fds_) {
      if (!raw_http::ClosedByServer(fd)) {
        ::close(fd);
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // an unconnected stand-in
        return;
      }
    }
  }

 private:
  std::vector<int> fds_;
  size_t connected_ = 0;
};

// Repeats `attempt` until it gives `wanted` (support/wait.h). An attempt is a connection and a
// request of its own: one every 20 ms.
template <typename F>
inline bool Eventually(F attempt, int wanted) {
  return WaitUntil([&] { return attempt() == wanted; }, kTestWait, std::chrono::milliseconds(20));
}

inline std::string RawRequest(uint16_t port, const std::string& target, const std::string& cookie,
                              bool upgrade) {
  std::string text =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!cookie.empty()) text += "Cookie: " + cookie + "\r\n";
  if (upgrade) {
    text +=
        "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
  }
  return text + "\r\n";
}

}  // namespace raw_http
