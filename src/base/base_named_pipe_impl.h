// The named pipe endpoint. See base_named_pipe.h for its events and threads.
//
// Wire framing, in both directions: with lengthPrefixed every message is a 4-byte little-endian
// length N (1 to 131072) written on its own, then the N payload bytes in a second write, so that
// on a Windows message pipe they are two messages. The reader takes the prefix as one read of
// exactly 4 bytes (platform::PipeRead::kWhole): a longer message ends the link with 234
// (ERROR_MORE_DATA), a shorter one with 13; the payload is read to completion. Without prefixes
// a message is whatever one read of up to 131072 bytes returns. A received length above 131072
// ends the link with code 1364; a length of 0 carries no message and keeps the link.
#pragma once

#include <atomic>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>
#include <list>
#include <memory>

#include "base/base_named_pipe.h"
#include "platform/pipe.h"
#include "platform/sync.h"

namespace base {

class BaseNamedPipeImpl final : public BaseNamedPipe {
 public:
  // The only way to make an endpoint: under shared ownership, nothing running yet.
  static BaseNamedPipePtr Create(const std::u16string& name, bool isServer, bool lengthPrefixed);

  ~BaseNamedPipeImpl() override;
  BaseNamedPipeImpl(const BaseNamedPipeImpl&) = delete;
  BaseNamedPipeImpl& operator=(const BaseNamedPipeImpl&) = delete;

  const std::u16string& GetName() const override;
  bool IsConnected() const override;
  bool Start(uint32_t timeoutMs, bool waitConnected) override;
  bool Send(std::string message, bool toFront) override;
  bool SendBytes(const void* data, uint32_t length, bool toFront) override;
  void Stop() override;
  void SetUserData(void* userData) override;
  void* GetUserData() const override;
  void SubscribeConnectResult(ConnectResultHandler handler) override;
  void SubscribeMessage(MessageHandler handler) override;
  void SubscribeDisconnected(DisconnectHandler handler) override;

  // "\\.\pipe\loam_base_pipe" followed by the bare name.
  static std::u16string FullPipeName(const std::u16string& name);

 private:
  friend class BaseNamedPipeImplTestPeer;

  BaseNamedPipeImpl(const std::u16string& name, bool isServer, bool lengthPrefixed);

  // Reader thread.
  void ReaderMain();
  void ReaderLoop();
  bool RunConnectionAttempt();
  void ReportConnectResult(int32_t code);
  void ReportDisconnected(int32_t code);
  void EndWriter();
  // Puts a message into the outgoing queue: `owned`'s bytes by a swap, else a copy of `bytes`.
  bool Queue(const char* bytes, size_t length, std::string* owned, bool toFront);
  // Writer thread, one per connection.
  void WriterMain();
  void WriterLoop();

  // A received message on its way through the task queue. It counts as undelivered until it has
  // been fired, or until its task is destroyed unrun.
  class Delivery {
   public:
    Delivery(const boost::weak_ptr<BaseNamedPipeImpl>& endpoint, std::string message);
    ~Delivery();
    Delivery(const Delivery&) = delete;
    Delivery& operator=(const Delivery&) = delete;
    boost::shared_ptr<BaseNamedPipeImpl> endpoint() const { return endpoint_.lock(); }
    const std::string& message() const { return message_; }
    // Counts the message off the endpoint's undelivered ones, once.
    void Done();

   private:
    const boost::weak_ptr<BaseNamedPipeImpl> endpoint_;
    const std::string message_;
    bool done_ = false;
  };
  // Reader thread: false when Stop ended the wait for the handlers to catch up.
  bool WaitWhileUndeliveredAtBound();
  // Any thread that drains the task queue.
  void OnDelivered(size_t bytes);

  static void FireConnectResult(const boost::weak_ptr<BaseNamedPipeImpl>& weak, int32_t code);
  static void FireMessage(const boost::shared_ptr<Delivery>& delivery);
  static void FireDisconnected(const boost::weak_ptr<BaseNamedPipeImpl>& weak, int32_t code);

  const std::u16string name_;
  const bool isServer_;
  const bool lengthPrefixed_;
  // Server: made by Start. Client: made by the reader thread. Closed by Stop after the joins.
  std::unique_ptr<platform::Pipe> pipe_;
  // Set once by Stop; every blocking wait of both threads includes it. The wait objects live
  // until destruction, so a Send after Stop is still safe.
  std::unique_ptr<platform::Event> stopEvent_;
  std::unique_ptr<platform::Semaphore> sendSemaphore_;
  std::unique_ptr<platform::Event> startWaitEvent_;
  // Received messages not yet delivered, and a wake-up for a reader that waits for them to fall
  // below their bound.
  std::atomic<size_t> undeliveredMessages_{0};
  std::atomic<size_t> undeliveredBytes_{0};
  std::unique_ptr<platform::Event> deliveredEvent_;
  boost::mutex queueLock_;
  std::list<std::string> outgoing_;  // guarded by queueLock_
  size_t outgoingBytes_ = 0;         // payload bytes in outgoing_, guarded by queueLock_
  // Nodes of sent messages, each with the storage of a message before: the next message is
  // copied into one, so a steady flow of them (quality reports) allocates nothing. Guarded by
  // queueLock_.
  std::list<std::string> spare_;
  uint32_t timeoutMs_ = 0xFFFFFFFFu;
  boost::thread readerThread_;
  boost::thread writerThread_;  // touched by the reader thread, and by Stop after joining it
  std::atomic<int32_t> stopping_{0};
  std::atomic<int32_t> writerExit_{0};
  std::atomic<int32_t> state_{Idle};
  std::atomic<uint32_t> connectAttempts_{0};  // client: pipe openings tried, for the tests
  boost::weak_ptr<BaseNamedPipeImpl> self_;
  std::atomic<void*> userData_{nullptr};
  ConnectResultSignal connectResultSignal_;
  MessageSignal messageSignal_;
  DisconnectSignal disconnectSignal_;
};

// What the tests see of an endpoint beyond its interface; the program itself has no use for it.
// Read-only; any thread.
class BaseNamedPipeImplTestPeer {
 public:
  // One of BaseNamedPipeState.
  static int32_t State(const BaseNamedPipeImpl& endpoint) { return endpoint.state_.load(); }
  // Client: how many times it has tried to open the pipe so far.
  static uint32_t ConnectAttempts(const BaseNamedPipeImpl& endpoint) {
    return endpoint.connectAttempts_.load();
  }
};

}  // namespace base
