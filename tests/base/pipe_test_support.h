// Helpers for the pipe tests: a private runtime folder per test, raw peers that write exactly the
// bytes a test wants and read frames as the plug-in's peers read them, a recorder of endpoint
// events and waiting with a deadline. pipe_peers.h adds the far ends that run in this process or
// in a child process alike. On Windows pipe names are machine-wide: OwnName makes them unique per
// test process, and there is no runtime folder.
#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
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
#include "fakes/test_deadline.h"
#include "platform/clock.h"

namespace pipe_test {

inline std::u16string Wide(const std::string& text) {
  return std::u16string(text.begin(), text.end());
}

// A pipe name no other test process uses at the same time.
inline std::string OwnName(const std::string& bare) {
  return bare + "_" + std::to_string(platform::GetCurrentProcessId());
}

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

// A little-endian 32-bit number as bytes, and back, as the peers put them on the wire: written
// out here rather than taken from base/little_endian.h, so that the bytes a test writes and the
// frames it reads do not rest on the code under test.
inline std::string Le32(uint32_t value) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return out;
}

inline std::string Framed(const std::string& payload) {
  return Le32(static_cast<uint32_t>(payload.size())) + payload;
}

inline uint32_t ReadLe32(const std::string& bytes) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4 && i < bytes.size(); ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  }
  return value;
}

#if defined(_WIN32)
// Named pipes have no folder; each case's names come from OwnName.
class RuntimeDir {
 public:
  RuntimeDir() {}
  ~RuntimeDir() {}  // user-provided: a case may hold one only for its lifetime
  // Where a raw peer meets the endpoint of this bare name: the pipe's full name.
  std::string SocketPath(const std::string& bareName) const {
    return "\\\\.\\pipe\\loam_base_pipe" + bareName;
  }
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
  // Where a raw peer meets the endpoint of this bare name: its socket file.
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
inline bool WaitFor(const std::function<bool()>& pred, int timeoutMs = kTestWaitSeconds * 1000,
                    bool pump = false) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (pump) base::TaskQueue().RunPending();
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

inline bool PumpUntil(const std::function<bool()>& pred, int timeoutMs = kTestWaitSeconds * 1000) {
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

#if defined(_WIN32)
// One end of a named pipe made with the system's calls and the arguments of the plug-in's peers:
// Connect opens it as their client does (byte read mode), RawServer makes the server's pipe
// (message type, read in message mode). It reads a frame as they read one: one read of the
// 4-byte prefix, which a longer message fails with ERROR_MORE_DATA, then one read of the payload;
// it writes a frame as two writes. Every wait is bounded, so a test never hangs on its peer.
class RawSocket {
 public:
  RawSocket() = default;
  explicit RawSocket(HANDLE pipe)
      : pipe_(pipe), event_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  RawSocket(RawSocket&& other) noexcept { *this = std::move(other); }
  RawSocket& operator=(RawSocket&& other) noexcept {
    Close();
    std::swap(pipe_, other.pipe_);
    std::swap(event_, other.event_);
    return *this;
  }
  ~RawSocket() {
    Close();
    if (event_ != nullptr) ::CloseHandle(event_);
  }
  // The other side sees its peer gone (ERROR_BROKEN_PIPE).
  void Close() {
    if (pipe_ != INVALID_HANDLE_VALUE) ::CloseHandle(pipe_);
    pipe_ = INVALID_HANDLE_VALUE;
  }
  bool valid() const { return pipe_ != INVALID_HANDLE_VALUE && event_ != nullptr; }

  static RawSocket Connect(const std::string& path) {
    const std::wstring name(path.begin(), path.end());
    const HANDLE pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED, nullptr);
    return pipe == INVALID_HANDLE_VALUE ? RawSocket() : RawSocket(pipe);
  }
  // One write: on the way to a server's pipe one message.
  bool WriteAll(const std::string& bytes) {
    DWORD put = 0;
    std::string copy = bytes;
    return Io(false, &copy[0], static_cast<DWORD>(copy.size()), 10000, &put) == 0 &&
           put == bytes.size();
  }
  bool WriteFrame(const std::string& payload) {
    return WriteAll(Le32(static_cast<uint32_t>(payload.size()))) && WriteAll(payload);
  }
  // The prefix and the payload as read, or a note of what went wrong.
  std::string ReadFrame(int timeoutMs = 10000) {
    std::string prefix;
    const DWORD error = ReadOnce(4, timeoutMs, &prefix);
    if (error != 0) return "<prefix read failed: " + std::to_string(error) + ">";
    if (prefix.size() != 4)
      return "<prefix read returned " + std::to_string(prefix.size()) + " bytes>";
    std::string payload;
    const DWORD payloadError = ReadOnce(ReadLe32(prefix), timeoutMs, &payload);
    if (payloadError != 0) return "<payload read failed: " + std::to_string(payloadError) + ">";
    return prefix + payload;
  }
  // What one read of up to `count` bytes returns within timeoutMs; empty when none came.
  std::string ReadSome(size_t count, int timeoutMs = 10000) {
    std::string out;
    ReadOnce(count, timeoutMs, &out);
    return out;
  }
  // True when the peer closed the link within timeoutMs.
  bool SeesClose(int timeoutMs = 10000) {
    std::string ignored;
    const DWORD error = ReadOnce(1, timeoutMs, &ignored);
    return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED ||
           error == ERROR_NO_DATA;
  }

  // One overlapped call: 0, or its error (ERROR_MORE_DATA with part of a message, ERROR_TIMEOUT
  // when it took longer than timeoutMs and was cancelled).
  DWORD Io(bool read, char* data, DWORD size, int timeoutMs, DWORD* moved) {
    *moved = 0;
    if (!valid()) return ERROR_INVALID_HANDLE;
    OVERLAPPED ov{};
    ov.hEvent = event_;
    ::ResetEvent(event_);
    const BOOL done = read ? ::ReadFile(pipe_, data, size, nullptr, &ov)
                           : ::WriteFile(pipe_, data, size, nullptr, &ov);
    DWORD error = done ? 0 : ::GetLastError();
    if (error == ERROR_IO_PENDING) {
      if (::WaitForSingleObject(event_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
        ::CancelIoEx(pipe_, &ov);
        if (::GetOverlappedResult(pipe_, &ov, moved, TRUE)) return 0;
        return ERROR_TIMEOUT;
      }
      error = 0;
    }
    if (error != 0 && error != ERROR_MORE_DATA) return error;
    if (!::GetOverlappedResult(pipe_, &ov, moved, FALSE)) return ::GetLastError();
    return error;
  }

 private:
  DWORD ReadOnce(size_t count, int timeoutMs, std::string* out) {
    out->assign(count, '\0');
    DWORD got = 0;
    const DWORD error =
        count == 0 ? 0 : Io(true, &(*out)[0], static_cast<DWORD>(count), timeoutMs, &got);
    out->resize(got);
    return error;
  }

  HANDLE pipe_ = INVALID_HANDLE_VALUE;
  HANDLE event_ = nullptr;
};

// The server's pipe of the plug-in's companion, with the companion's arguments. Each Accept takes
// one client on an instance of its own, made beforehand, so that a client finds the name at once.
class RawServer {
 public:
  explicit RawServer(const std::string& path) : name_(path.begin(), path.end()) { next_ = Make(); }
  ~RawServer() {
    if (next_ != INVALID_HANDLE_VALUE) ::CloseHandle(next_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  bool valid() const { return next_ != INVALID_HANDLE_VALUE; }
  RawSocket Accept(int timeoutMs = 10000) {
    if (next_ == INVALID_HANDLE_VALUE) return RawSocket();
    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    bool connected = ::ConnectNamedPipe(next_, &ov) != 0;
    const DWORD error = connected ? 0 : ::GetLastError();
    if (error == ERROR_PIPE_CONNECTED) connected = true;
    if (error == ERROR_IO_PENDING) {
      DWORD ignored = 0;
      connected = ::WaitForSingleObject(ov.hEvent, static_cast<DWORD>(timeoutMs)) == WAIT_OBJECT_0;
      if (!connected) ::CancelIoEx(next_, &ov);
      connected = ::GetOverlappedResult(next_, &ov, &ignored, TRUE) != 0;
    }
    ::CloseHandle(ov.hEvent);
    if (!connected) return RawSocket();  // the instance stays for the next try
    RawSocket link(next_);
    next_ = Make();
    return link;
  }

 private:
  HANDLE Make() {
    return ::CreateNamedPipeW(name_.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                              PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                              PIPE_UNLIMITED_INSTANCES, 0x140000, 0x140000, 0, nullptr);
  }

  std::wstring name_;
  HANDLE next_ = INVALID_HANDLE_VALUE;
};
#else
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
  bool WriteFrame(const std::string& payload) { return WriteAll(Framed(payload)); }
  // The prefix and the payload, each read to completion (a stream keeps no boundaries), or a
  // note of what went wrong.
  std::string ReadFrame(int timeoutMs = 10000) {
    const std::string prefix = ReadExact(4, timeoutMs);
    if (prefix.size() != 4)
      return "<prefix read returned " + std::to_string(prefix.size()) + " bytes>";
    return prefix + ReadExact(ReadLe32(prefix), timeoutMs);
  }
  // Up to `count` bytes, as many as arrive within timeoutMs.
  std::string ReadSome(size_t count, int timeoutMs = 10000) { return ReadExact(count, timeoutMs); }
  // Bytes that have arrived and wait to be read.
  size_t Unread() const {
    int n = 0;
    return ::ioctl(fd_, FIONREAD, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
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

}  // namespace pipe_test
