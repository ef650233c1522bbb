// Helpers for the pipe tests: a private runtime folder per test, raw socket peers that write
// exactly the bytes a test wants, a recorder of endpoint events and waiting with a deadline.
// pipe_peers.h adds the far ends that run in this process or in a child process alike.
// On Windows pipe names are machine-wide: OwnName makes them unique per test process, and the
// runtime folder and the raw socket peers are POSIX only.
#pragma once

#if !defined(_WIN32)
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <boost/thread/mutex.hpp>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/base_named_pipe.h"
#include "base/deferred_task_queue.h"
#include "platform/clock.h"

namespace pipe_test {

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A pipe name no other test process uses at the same time.
inline std::string OwnName(const std::string& bare) {
  return bare + "_" + std::to_string(platform::GetCurrentProcessId());
}

#if defined(_WIN32)
// Named pipes have no folder; each case's names come from OwnName.
class RuntimeDir {
 public:
  RuntimeDir() {}
  ~RuntimeDir() {}  // user-provided: a case may hold one only for its lifetime
};
#else

// Points XDG_RUNTIME_DIR at a fresh folder for the lifetime of the object.
class RuntimeDir {
 public:
  RuntimeDir() {
    char pattern[] = "/tmp/qel-pipe-test-XXXXXX";
    const char* made = ::mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
    const char* old = ::getenv("XDG_RUNTIME_DIR");
    hadOld_ = old != nullptr;
    if (hadOld_) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", path_.c_str(), 1);
  }
  ~RuntimeDir() {
    if (hadOld_) {
      ::setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    if (!path_.empty()) {
      const std::string command = "rm -rf '" + path_ + "'";
      if (::system(command.c_str()) != 0) {
        // Leftover temporary folder; nothing else to do.
      }
    }
  }
  const std::string& path() const { return path_; }
  std::string SocketPath(const std::string& bareName) const {
    return path_ + "/loam_base_pipe" + bareName;
  }

 private:
  std::string path_;
  std::string old_;
  bool hadOld_ = false;
};
#endif

// Polls pred until it holds or timeoutMs passes; when pump is set the process-wide task queue is
// drained on this thread in between (no other thread drains it then).
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = 10000, bool pump = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pump) base::TaskQueue().RunPending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = 10000) {
  return WaitFor(pred, timeoutMs, true);
}

// Drains the queue for a while, for checks that something does NOT happen.
inline void PumpFor(int ms) {
  WaitFor([] { return false; }, ms, true);
}

// Everything one endpoint reported, in order. Handlers may run on any thread.
class Recorder {
 public:
  void Attach(const base::BaseNamedPipePtr& endpoint) {
    endpoint->SubscribeConnectResult(
        [this](const base::BaseNamedPipePtr&, int32_t code) { AddConnect(code); });
    endpoint->SubscribeMessage(
        [this](const base::BaseNamedPipePtr&, const std::string& m) { AddMessage(m); });
    endpoint->SubscribeDisconnected(
        [this](const base::BaseNamedPipePtr&, int32_t code) { AddDisconnect(code); });
  }
  void AddConnect(int32_t code) { Add(&connects_, code); }
  void AddDisconnect(int32_t code) { Add(&disconnects_, code); }
  void AddMessage(const std::string& message) {
    boost::mutex::scoped_lock guard(lock_);
    messages_.push_back(message);
  }
  std::vector<int32_t> connects() const { return Copy(connects_); }
  std::vector<int32_t> disconnects() const { return Copy(disconnects_); }
  std::vector<std::string> messages() const {
    boost::mutex::scoped_lock guard(lock_);
    return messages_;
  }
  size_t messageCount() const { return messages().size(); }

 private:
  void Add(std::vector<int32_t>* list, int32_t code) {
    boost::mutex::scoped_lock guard(lock_);
    list->push_back(code);
  }
  std::vector<int32_t> Copy(const std::vector<int32_t>& list) const {
    boost::mutex::scoped_lock guard(lock_);
    return list;
  }
  mutable boost::mutex lock_;
  std::vector<int32_t> connects_;
  std::vector<int32_t> disconnects_;
  std::vector<std::string> messages_;
};

#if !defined(_WIN32)
inline sockaddr_un AddressOf(const std::string& path) {
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

// A connected socket of the test's own, closed with the object.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(int fd) : fd_(fd) {}
  RawSocket(RawSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  RawSocket& operator=(RawSocket&& other) noexcept {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
    return *this;
  }
  ~RawSocket() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool valid() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  static RawSocket Connect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
      ::close(fd);
      return RawSocket();
    }
    return RawSocket(fd);
  }
  bool WriteAll(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  // Exactly n bytes within timeoutMs, else what came.
  std::string ReadExact(size_t n, int timeoutMs = 10000) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (out.size() < n) {
      const int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
      if (left <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) break;
      char buffer[65536];
      const size_t want = std::min(sizeof(buffer), n - out.size());
      const ssize_t got = ::recv(fd_, buffer, want, 0);
      if (got <= 0) break;
      out.append(buffer, static_cast<size_t>(got));
    }
    return out;
  }
  // True when the peer closed (EOF or reset) within timeoutMs.
  bool SeesClose(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char byte;
    return ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// A listening socket on a path, standing in for a server that writes raw bytes.
class RawServer {
 public:
  explicit RawServer(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = AddressOf(path);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(fd_, 4) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawServer() {
    if (fd_ >= 0) {
      ::close(fd_);
      ::unlink(path_.c_str());
    }
  }
  bool valid() const { return fd_ >= 0; }
  RawSocket Accept(int timeoutMs = 10000) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return RawSocket();
    return RawSocket(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  std::string path_;
  int fd_ = -1;
};
#endif

// Bytes as lower-case hexadecimal, "-" for none: how the peer program passes bytes on a line.
inline std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2 + 1);
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out.empty() ? "-" : out;
}

inline std::string Unhex(const std::string& hex) {
  std::string out;
  if (hex == "-") return out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

inline std::string Le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

inline std::string Framed(const std::string& payload) {
  return Le32(static_cast<uint32_t>(payload.size())) + payload;
}

}  // namespace pipe_test
