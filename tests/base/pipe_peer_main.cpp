// qel_pipe_peer: the far end of a test link, in a process of its own, driven line by line.
//
//   qel_pipe_peer server NAME | client NAME   a BaseNamedPipeImpl with length prefixes
//   qel_pipe_peer raw-server NAME             a plain listening socket on the pipe's file (POSIX)
//
// Commands come on standard input, one per line; each is answered by one line "ok VALUE" or
// "data HEX" on standard output. Endpoint events are written there too, as they happen:
// "connect CODE", "message HEX", "disconnect CODE".
//
//   endpoint:   start TIMEOUT_MS | send HEX TO_FRONT | stop | connected
//   raw-server: accept TIMEOUT_MS | write HEX | read COUNT TIMEOUT_MS | closed TIMEOUT_MS | close
//
// The program ends when its standard input ends (the test let go of it) or after 120 s.
#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"
#include "base/pipe_test_support.h"

namespace {

using pipe_test::Hex;
using pipe_test::Unhex;

#if defined(_WIN32)
// Writes all of `size` bytes to standard output; false when the test has gone.
bool WriteOut(const char* data, size_t size) {
  DWORD n = 0;
  return ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), data, static_cast<DWORD>(size), &n,
                     nullptr) &&
         n == size;
}

// What standard input holds, waiting at most timeoutMs for something: the count of bytes read,
// 0 when nothing came, -1 when the input has ended.
int ReadIn(char* buffer, size_t size, int timeoutMs) {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD ready = 0;
  if (!::PeekNamedPipe(in, nullptr, 0, nullptr, &ready, nullptr)) return -1;
  if (ready == 0) {
    ::Sleep(static_cast<DWORD>(timeoutMs));
    return 0;
  }
  DWORD got = 0;
  if (!::ReadFile(in, buffer, std::min<DWORD>(ready, static_cast<DWORD>(size)), &got, nullptr)) {
    return -1;
  }
  return static_cast<int>(got);
}
#else
// Waits for `events` on fd for at most timeoutMs; true when they came.
bool WaitFd(int fd, short events, int timeoutMs) {
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, timeoutMs) == 1;
}

bool WriteOut(const char* data, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(1, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

int ReadIn(char* buffer, size_t size, int timeoutMs) {
  if (!WaitFd(0, POLLIN, timeoutMs)) return 0;
  const ssize_t got = ::read(0, buffer, size);
  if (got < 0 && errno == EINTR) return 0;
  return got > 0 ? static_cast<int>(got) : -1;
}
#endif

void WriteLine(const std::string& line) {
  const std::string out = line + "\n";
  if (!WriteOut(out.data(), out.size())) std::_Exit(4);  // the test has gone
}

class EndpointPeer {
 public:
  EndpointPeer(const std::string& name, bool isServer)
      : endpoint_(base::BaseNamedPipeImpl::Create(std::u16string(name.begin(), name.end()),
                                                  isServer, true)) {
    endpoint_->SubscribeConnectResult([](const base::BaseNamedPipePtr&, int32_t code) {
      WriteLine("connect " + std::to_string(code));
    });
    endpoint_->SubscribeMessage([](const base::BaseNamedPipePtr&, const std::string& m) {
      WriteLine("message " + Hex(m));
    });
    endpoint_->SubscribeDisconnected([](const base::BaseNamedPipePtr&, int32_t code) {
      WriteLine("disconnect " + std::to_string(code));
    });
  }
  ~EndpointPeer() { endpoint_->Stop(); }

  void Run(const std::string& command, std::istringstream& args) {
    if (command == "start") {
      uint32_t timeout = 0;
      args >> timeout;
      WriteLine(std::string("ok ") + (endpoint_->Start(timeout, false) ? "1" : "0"));
    } else if (command == "send") {
      std::string hex;
      int toFront = 0;
      args >> hex >> toFront;
      WriteLine(std::string("ok ") + (endpoint_->Send(Unhex(hex), toFront != 0) ? "1" : "0"));
    } else if (command == "stop") {
      endpoint_->Stop();
      WriteLine("ok 1");
    } else if (command == "connected") {
      WriteLine(std::string("ok ") + (endpoint_->IsConnected() ? "1" : "0"));
    } else {
      WriteLine("ok unknown");
    }
  }

 private:
  base::BaseNamedPipePtr endpoint_;
};

#if !defined(_WIN32)
class RawServerPeer {
 public:
  explicit RawServerPeer(const std::string& name) {
    const char* runtime = ::getenv("XDG_RUNTIME_DIR");
    path_ = std::string(runtime != nullptr ? runtime : "") + "/loam_base_pipe" + name;
    sockaddr_un address;
    std::memset(&address, 0, sizeof(address));
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path_.c_str(), sizeof(address.sun_path) - 1);
    listenFd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listenFd_, 4) != 0) {
      ::_exit(3);
    }
  }
  ~RawServerPeer() {
    if (linkFd_ >= 0) ::close(linkFd_);
    ::close(listenFd_);
    ::unlink(path_.c_str());
  }

  void Run(const std::string& command, std::istringstream& args) {
    int timeout = 0;
    if (command == "accept") {
      args >> timeout;
      if (linkFd_ < 0 && WaitFd(listenFd_, POLLIN, timeout)) {
        linkFd_ = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      }
      WriteLine(std::string("ok ") + (linkFd_ >= 0 ? "1" : "0"));
    } else if (command == "write") {
      std::string hex;
      args >> hex;
      WriteLine(std::string("ok ") + (WriteAll(Unhex(hex)) ? "1" : "0"));
    } else if (command == "read") {
      size_t count = 0;
      args >> count >> timeout;
      WriteLine("data " + Hex(Read(count, timeout)));
    } else if (command == "closed") {
      args >> timeout;
      char byte = 0;
      const bool closed =
          linkFd_ >= 0 && WaitFd(linkFd_, POLLIN, timeout) && ::recv(linkFd_, &byte, 1, 0) <= 0;
      WriteLine(std::string("ok ") + (closed ? "1" : "0"));
    } else if (command == "close") {
      if (linkFd_ >= 0) ::close(linkFd_);
      linkFd_ = -1;
      WriteLine("ok 1");
    } else {
      WriteLine("ok unknown");
    }
  }

 private:
  bool WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (linkFd_ >= 0 && done < bytes.size()) {
      const ssize_t n = ::send(linkFd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return linkFd_ >= 0;
  }
  // Up to `count` bytes, as many as arrive within timeoutMs.
  std::string Read(size_t count, int timeoutMs) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (linkFd_ >= 0 && out.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
      if (left <= 0 || !WaitFd(linkFd_, POLLIN, static_cast<int>(left))) break;
      char buffer[65536];
      const ssize_t got = ::recv(linkFd_, buffer, std::min(sizeof(buffer), count - out.size()), 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }

  std::string path_;
  int listenFd_ = -1;
  int linkFd_ = -1;
};
#endif

template <typename Peer>
int Serve(Peer& peer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::string pending;
  while (std::chrono::steady_clock::now() < deadline) {
    static char buffer[65536];
    const int got = ReadIn(buffer, sizeof(buffer), 5);
    if (got < 0) return 0;
    if (got > 0) {
      pending.append(buffer, static_cast<size_t>(got));
      size_t end = 0;
      while ((end = pending.find('\n')) != std::string::npos) {
        std::istringstream args(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string command;
        args >> command;
        peer.Run(command, args);
      }
    }
    base::TaskQueue().RunPending();
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string name = argv[2];
#if !defined(_WIN32)
  if (mode == "raw-server") {
    RawServerPeer peer(name);
    WriteLine("ok ready");
    return Serve(peer);
  }
#endif
  if (mode != "server" && mode != "client") return 2;
  EndpointPeer peer(name, mode == "server");
  WriteLine("ok ready");
  return Serve(peer);
}
