// The far end of a test link, in this process or in a child process (qel_pipe_peer), driven
// through one interface so that a test case runs against both:
// - PeerEndpoint: a BaseNamedPipeImpl with length prefixes, in either role;
// - PeerRawServer: a server made of the system's own calls (pipe_test::RawServer: a listening
//   socket on the pipe's file, on Windows a named pipe as the companion makes it) that writes
//   exactly the bytes a test wants and reads frames as the plug-in's peers read them.
// A child process is started with the environment of the moment, so make the test's RuntimeFolder
// first. Use from the test's main thread.
#pragma once

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/base_named_pipe_impl.h"
#include "peers/pipe_test_support.h"
#include "support/child_program.h"
#include "support/runtime_folder.h"

namespace pipe_test {

enum class Where { kThisProcess, kChildProcess };

inline const char* WhereName(Where where) {
  return where == Where::kThisProcess ? "ThisProcess" : "ChildProcess";
}
inline void PrintTo(Where where, std::ostream* out) { *out << WhereName(where); }

// qel_pipe_peer in a child process. Its event lines go to `events`; each command waits for its
// one answer line. Closing its standard input (with the object) ends it.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& args, Recorder* events)
      : events_(events),
        program_(
            QEL_PIPE_PEER, args, [this](const std::string& line) { Dispatch(line); },
            [this] {
              boost::mutex::scoped_lock guard(lock_);
              ended_ = true;
              answered_.notify_all();
            }) {
    ready_ = program_.started() && Answer() == "ready";
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool valid() const { return ready_; }

  // The value of the answer: the text after "ok ", or the bytes after "data "; "<no answer>"
  // when none came within the time-out.
  std::string Command(const std::string& line) {
    if (!program_.WriteLine(line)) return "<no answer>";
    return Answer();
  }

  // Ends the child at once, as a crash would.
  void Kill() { program_.Kill(); }

 private:
  std::string Answer(int timeoutMs = kTestWaitSeconds * 1000) {
    boost::mutex::scoped_lock guard(lock_);
    const auto deadline =
        boost::chrono::steady_clock::now() + boost::chrono::milliseconds(timeoutMs);
    while (answers_.empty()) {
      if (ended_ || answered_.wait_until(guard, deadline) == boost::cv_status::timeout) {
        if (answers_.empty()) return "<no answer>";
      }
    }
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
  }

  void Dispatch(const std::string& line) {
    const size_t space = line.find(' ');
    const std::string kind = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (kind == "connect" && events_) {
      events_->AddConnect(std::stoi(value));
    } else if (kind == "disconnect" && events_) {
      events_->AddDisconnect(std::stoi(value));
    } else if (kind == "message" && events_) {
      events_->AddMessage(Unhex(value));
    } else if (kind == "ok" || kind == "data") {
      boost::mutex::scoped_lock guard(lock_);
      answers_.push_back(kind == "ok" ? value : Unhex(value));
      answered_.notify_all();
    }
  }

  Recorder* events_;
  bool ready_ = false;
  boost::mutex lock_;
  boost::condition_variable answered_;
  std::deque<std::string> answers_;
  bool ended_ = false;
  // Last: its reading thread calls back into the members above, so it goes first.
  ChildProgram program_;
};

class PeerEndpoint {
 public:
  virtual ~PeerEndpoint() = default;
  virtual bool valid() const = 0;
  virtual bool Start(uint32_t timeoutMs) = 0;
  virtual bool Send(const std::string& message, bool toFront) = 0;
  virtual void Stop() = 0;
  // Goes away without a word: a child process is killed; an endpoint here is stopped.
  virtual void Vanish() = 0;
  // What the peer reported. The events of a peer in this process wait in the process-wide task
  // queue until someone drains it (PumpUntil, or a client channel's thread).
  const Recorder& events() const { return events_; }

 protected:
  Recorder events_;
};

class LocalPeerEndpoint : public PeerEndpoint {
 public:
  LocalPeerEndpoint(const std::string& name, bool isServer)
      : endpoint_(base::BaseNamedPipeImpl::Create(Wide(name), isServer, true)) {
    events_.Attach(endpoint_);
  }
  ~LocalPeerEndpoint() override { endpoint_->Stop(); }
  bool valid() const override { return true; }
  bool Start(uint32_t timeoutMs) override { return endpoint_->Start(timeoutMs, false); }
  bool Send(const std::string& message, bool toFront) override {
    return endpoint_->Send(message, toFront);
  }
  void Stop() override { endpoint_->Stop(); }
  void Vanish() override { endpoint_->Stop(); }

 private:
  base::BaseNamedPipePtr endpoint_;
};

class ChildPeerEndpoint : public PeerEndpoint {
 public:
  ChildPeerEndpoint(const std::string& name, bool isServer)
      : process_({isServer ? "server" : "client", name}, &events_) {}
  bool valid() const override { return process_.valid(); }
  bool Start(uint32_t timeoutMs) override {
    return process_.Command("start " + std::to_string(timeoutMs)) == "1";
  }
  bool Send(const std::string& message, bool toFront) override {
    return process_.Command("send " + Hex(message) + (toFront ? " 1" : " 0")) == "1";
  }
  void Stop() override { process_.Command("stop"); }
  void Vanish() override { process_.Kill(); }

 private:
  PeerProcess process_;
};

inline std::unique_ptr<PeerEndpoint> MakePeerEndpoint(Where where, const std::string& name,
                                                      bool isServer) {
  if (where == Where::kThisProcess) {
    return std::unique_ptr<PeerEndpoint>(new LocalPeerEndpoint(name, isServer));
  }
  return std::unique_ptr<PeerEndpoint>(new ChildPeerEndpoint(name, isServer));
}

class PeerRawServer {
 public:
  virtual ~PeerRawServer() = default;
  virtual bool valid() const = 0;
  // Takes the one link it serves; false when no client came within timeoutMs.
  virtual bool Accept(int timeoutMs = 10000) = 0;
  // One write of these bytes.
  virtual bool Write(const std::string& bytes) = 0;
  // A length prefix and its payload, as two writes.
  virtual bool WriteFrame(const std::string& payload) = 0;
  // One frame as read by the plug-in's peers (RawSocket::ReadFrame): its prefix and payload, or
  // a note of the failed read.
  virtual std::string ReadFrame(int timeoutMs = 10000) = 0;
  // Up to `count` bytes (RawSocket::ReadSome); empty when none came within timeoutMs.
  virtual std::string Read(size_t count, int timeoutMs = 10000) = 0;
  // True when the client closed the link within timeoutMs.
  virtual bool SeesClose(int timeoutMs = 10000) = 0;
  virtual void Close() = 0;
};

class LocalRawServer : public PeerRawServer {
 public:
  LocalRawServer(const RuntimeFolder& dir, const std::string& name)
      : server_(dir.SocketPath(name)) {}
  bool valid() const override { return server_.valid(); }
  bool Accept(int timeoutMs) override {
    if (!link_.valid()) link_ = server_.Accept(timeoutMs);
    return link_.valid();
  }
  bool Write(const std::string& bytes) override { return link_.valid() && link_.WriteAll(bytes); }
  bool WriteFrame(const std::string& payload) override {
    return link_.valid() && link_.WriteFrame(payload);
  }
  std::string ReadFrame(int timeoutMs) override {
    return link_.valid() ? link_.ReadFrame(timeoutMs) : std::string("<no link>");
  }
  std::string Read(size_t count, int timeoutMs) override {
    return link_.valid() ? link_.ReadSome(count, timeoutMs) : std::string();
  }
  bool SeesClose(int timeoutMs) override { return link_.valid() && link_.SeesClose(timeoutMs); }
  void Close() override { link_.Close(); }

 private:
  RawServer server_;
  RawSocket link_;
};

class ChildRawServer : public PeerRawServer {
 public:
  explicit ChildRawServer(const std::string& name) : process_({"raw-server", name}, nullptr) {}
  bool valid() const override { return process_.valid(); }
  bool Accept(int timeoutMs) override {
    return process_.Command("accept " + std::to_string(timeoutMs)) == "1";
  }
  bool Write(const std::string& bytes) override {
    return process_.Command("write " + Hex(bytes)) == "1";
  }
  bool WriteFrame(const std::string& payload) override {
    return process_.Command("frame " + Hex(payload)) == "1";
  }
  std::string ReadFrame(int timeoutMs) override {
    return process_.Command("readframe " + std::to_string(timeoutMs));
  }
  std::string Read(size_t count, int timeoutMs) override {
    return process_.Command("read " + std::to_string(count) + " " + std::to_string(timeoutMs));
  }
  bool SeesClose(int timeoutMs) override {
    return process_.Command("closed " + std::to_string(timeoutMs)) == "1";
  }
  void Close() override { process_.Command("close"); }

 private:
  PeerProcess process_;
};

inline std::unique_ptr<PeerRawServer> MakePeerRawServer(Where where, const RuntimeFolder& dir,
                                                        const std::string& name) {
  if (where == Where::kThisProcess) {
    return std::unique_ptr<PeerRawServer>(new LocalRawServer(dir, name));
  }
  return std::unique_ptr<PeerRawServer>(new ChildRawServer(name));
}

}  // namespace pipe_test
