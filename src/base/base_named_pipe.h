// A message endpoint of a named pipe, in the server or the client role.
//
// Events (connect results, messages, broken links) never run on the endpoint's own threads:
// each is posted to the process-wide DeferredTaskQueue and fired from whichever thread drains it
// (the client channel's thread in this program). Handlers receive a shared reference to the
// endpoint, so it stays alive while they run.
//
// Threads: the owner's thread calls Start, Stop, the Subscribe operations, SetUserData and the
// destructor; any thread may call Send, SendBytes, IsConnected, GetName and GetUserData. The
// endpoint must not be released on its own reader or writer thread.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/signal.hpp>

#include <cstddef>
#include <cstdint>
#include <string>

namespace base {

class BaseNamedPipe;
using BaseNamedPipePtr = boost::shared_ptr<BaseNamedPipe>;

using ConnectResultSignal = boost::signals2::signal<void(const BaseNamedPipePtr&, int32_t)>;
using MessageSignal = boost::signals2::signal<void(const BaseNamedPipePtr&, const std::string&)>;
using DisconnectSignal = boost::signals2::signal<void(const BaseNamedPipePtr&, int32_t)>;

using ConnectResultHandler = boost::function<void(const BaseNamedPipePtr&, int32_t)>;
using MessageHandler = boost::function<void(const BaseNamedPipePtr&, const std::string&)>;
using DisconnectHandler = boost::function<void(const BaseNamedPipePtr&, int32_t)>;

// Largest message, either way.
constexpr uint32_t kMaxPipeMessage = 131072;
// Most that waits in the outgoing queue: a peer that stops reading holds up at most this much of
// our memory, however fast messages are sent. Beyond it Send refuses, as it refuses an oversized
// message, and the sender keeps or drops the message by its own rule.
constexpr size_t kMaxQueuedPipeMessages = 10000;
constexpr size_t kMaxQueuedPipeBytes = size_t{8} * 1024 * 1024;
// Most of one endpoint's received messages that wait in the task queue for the thread that fires
// the handlers: at this many (or bytes) the reader reads no further until that thread catches up,
// and a peer that writes faster waits on its own writes.
constexpr size_t kMaxUndeliveredPipeMessages = 1024;
constexpr size_t kMaxUndeliveredPipeBytes = size_t{2} * 1024 * 1024;

// Codes carried by the signals; Windows error numbers.
constexpr int32_t kPipeConnected = 0;
constexpr int32_t kPipeBrokenPipe = 109;
constexpr int32_t kPipeOversizedMessage = 1364;
constexpr int32_t kPipeTimeout = 1460;

// Values of the endpoint's state.
enum BaseNamedPipeState : int32_t {
  Idle = 0,
  Connecting = 1,
  ConnectFailed = 2,
  Connected = 3,
  Disconnected = 4,
};

class BaseNamedPipe {
 public:
  // The bare name, without the pipe prefix.
  virtual const std::u16string& GetName() const = 0;
  virtual bool IsConnected() const = 0;
  // Begins connecting; at most once per endpoint. With waitConnected, waits up to timeoutMs for
  // the first attempt and returns whether it connected. The time-out bounds every attempt
  // (client: all retries together, server: each wait for a client); 0xFFFFFFFF is no limit.
  virtual bool Start(uint32_t timeoutMs, bool waitConnected) = 0;
  // Queues a message of 1 to 131072 bytes; it waits for a link if there is none. False, queuing
  // nothing, when the message is empty or too long, or when kMaxQueuedPipeMessages messages or
  // kMaxQueuedPipeBytes bytes with this one would be waiting.
  virtual bool Send(std::string message, bool toFront) = 0;
  virtual bool SendBytes(const void* data, uint32_t length, bool toFront) = 0;
  // Ends the endpoint for good, without waiting for the other side; reports nothing.
  virtual void Stop() = 0;
  virtual void SetUserData(void* userData) = 0;
  virtual void* GetUserData() const = 0;
  // Handlers stay connected for the endpoint's lifetime and run in the order connected.
  virtual void SubscribeConnectResult(ConnectResultHandler handler) = 0;
  virtual void SubscribeMessage(MessageHandler handler) = 0;
  virtual void SubscribeDisconnected(DisconnectHandler handler) = 0;
  virtual ~BaseNamedPipe() = default;
};

}  // namespace base
