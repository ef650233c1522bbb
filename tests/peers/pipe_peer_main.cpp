// qel_pipe_peer: the far end of a test link, in a process of its own, driven line by line.
//
//   qel_pipe_peer server NAME | client NAME   a BaseNamedPipeImpl with length prefixes
//   qel_pipe_peer raw-server NAME             a server of the system's own calls (RawServer)
//
// Commands come on standard input, one per line; each is answered by one line "ok VALUE" or
// "data HEX" on standard output. Endpoint events are written there too, as they happen:
// "connect CODE", "message HEX", "disconnect CODE".
//
//   endpoint:   start TIMEOUT_MS | send HEX TO_FRONT | stop | connected
//   raw-server: accept TIMEOUT_MS | write HEX | frame HEX | read COUNT TIMEOUT_MS |
//               readframe TIMEOUT_MS | closed TIMEOUT_MS | close
//
// The program ends when its standard input ends (the test let go of it) or after 120 s.
#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <poll.h>
#include <stdlib.h>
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
#include "peers/pipe_test_support.h"
#include "support/runtime_folder.h"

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

// A server of the system's own calls (pipe_test::RawServer) on the endpoint's name.
class RawServerPeer {
 public:
  explicit RawServerPeer(const std::string& name) : server_(PathOf(name)) {
    if (!server_.valid()) std::_Exit(3);
  }

  void Run(const std::string& command, std::istringstream& args) {
    int timeout = 0;
    std::string hex;
    if (command == "accept") {
      args >> timeout;
      if (!link_.valid()) link_ = server_.Accept(timeout);
      WriteLine(std::string("ok ") + (link_.valid() ? "1" : "0"));
    } else if (command == "write" || command == "frame") {
      args >> hex;
      const bool written = link_.valid() && (command == "write" ? link_.WriteAll(Unhex(hex))
                                                                : link_.WriteFrame(Unhex(hex)));
      WriteLine(std::string("ok ") + (written ? "1" : "0"));
    } else if (command == "read") {
      size_t count = 0;
      args >> count >> timeout;
      WriteLine("data " + Hex(link_.valid() ? link_.ReadSome(count, timeout) : std::string()));
    } else if (command == "readframe") {
      args >> timeout;
      WriteLine("data " + Hex(link_.valid() ? link_.ReadFrame(timeout) : "<no link>"));
    } else if (command == "closed") {
      args >> timeout;
      WriteLine(std::string("ok ") + (link_.valid() && link_.SeesClose(timeout) ? "1" : "0"));
    } else if (command == "close") {
      link_.Close();
      WriteLine("ok 1");
    } else {
      WriteLine("ok unknown");
    }
  }

 private:
  // The test's runtime folder comes in the environment.
  static std::string PathOf(const std::string& name) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return RuntimeFolder::SocketPathIn(runtime != nullptr ? runtime : "", name);
  }

  pipe_test::RawServer server_;
  pipe_test::RawSocket link_;
};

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
  if (mode == "raw-server") {
    RawServerPeer peer(name);
    WriteLine("ok ready");
    return Serve(peer);
  }
  if (mode != "server" && mode != "client") return 2;
  EndpointPeer peer(name, mode == "server");
  WriteLine("ok ready");
  return Serve(peer);
}
