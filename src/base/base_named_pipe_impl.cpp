#include "base/base_named_pipe_impl.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <vector>

#include "base/deferred_task_queue.h"
#include "base/little_endian.h"
#include "platform/clock.h"
#include "platform/thread.h"

namespace base {

namespace {

constexpr char16_t kPipePathPrefix[] = u"\\\\.\\pipe\\loam_base_pipe";
// Client: pause between two attempts to open the pipe. Server: pause after a client connected
// (its connect result is already posted) before reading and writing begin.
constexpr uint32_t kConnectPauseMs = 100;
constexpr uint32_t kSendSemaphoreMax = kMaxQueuedPipeMessages;
// Nodes the writer keeps for the next messages, and the largest storage it keeps in one: enough
// for a burst of quality reports (the reporter queues at most 64), not for a flood of large ones.
constexpr size_t kSpareNodes = 64;
constexpr size_t kKeptBytes = 4096;
// Reported when a thread for a new connection cannot be made (ERROR_NOT_ENOUGH_MEMORY).
constexpr int32_t kNoResources = 8;
// Exit code of a thread given up at unload.
constexpr uint32_t kAbandonedExitCode = 1;

}  // namespace

BaseNamedPipePtr BaseNamedPipeImpl::Create(const std::u16string& name, bool isServer,
                                           bool lengthPrefixed) {
  boost::shared_ptr<BaseNamedPipeImpl> endpoint(
      new BaseNamedPipeImpl(name, isServer, lengthPrefixed));
  endpoint->self_ = endpoint;
  return endpoint;
}

BaseNamedPipeImpl::BaseNamedPipeImpl(const std::u16string& name, bool isServer, bool lengthPrefixed)
    : name_(name),
      isServer_(isServer),
      lengthPrefixed_(lengthPrefixed),
      stopEvent_(platform::Event::Create(true, false)),
      sendSemaphore_(platform::Semaphore::Create(0, kSendSemaphoreMax)),
      deliveredEvent_(platform::Event::Create(false, false)) {}

BaseNamedPipeImpl::~BaseNamedPipeImpl() { Stop(); }

std::u16string BaseNamedPipeImpl::FullPipeName(const std::u16string& name) {
  return std::u16string(kPipePathPrefix) + name;
}

const std::u16string& BaseNamedPipeImpl::GetName() const { return name_; }

bool BaseNamedPipeImpl::IsConnected() const { return state_.load() == Connected; }

bool BaseNamedPipeImpl::Start(uint32_t timeoutMs, bool waitConnected) {
  if (name_.empty() || state_.load() != Idle || stopping_.load() != 0) return false;
  // Without its wait objects the endpoint could neither stop, send nor pace its reader.
  if (!stopEvent_ || !sendSemaphore_ || !deliveredEvent_) return false;
  timeoutMs_ = timeoutMs;
  if (isServer_) {
    pipe_ = platform::Pipe::CreateServer(FullPipeName(name_));
    if (!pipe_) return false;
  }
  if (waitConnected && !startWaitEvent_) {
    startWaitEvent_ = platform::Event::Create(false, false);
    if (!startWaitEvent_) {
      pipe_.reset();
      return false;
    }
  }
  // Before the thread starts, so that the thread's own state changes are never overwritten.
  state_.store(Connecting);
  try {
    readerThread_ = platform::StartThread(boost::bind(&BaseNamedPipeImpl::ReaderMain, this));
  } catch (...) {
    state_.store(Idle);
    pipe_.reset();
    return false;
  }
  if (waitConnected) {
    platform::WaitForSingleObject(*startWaitEvent_, timeoutMs);
    return IsConnected();
  }
  return true;
}

bool BaseNamedPipeImpl::Send(std::string message, bool toFront) {
  if (message.empty() || message.size() > kMaxPipeMessage) return false;
  return Queue(nullptr, message.size(), &message, toFront);
}

bool BaseNamedPipeImpl::SendBytes(const void* data, uint32_t length, bool toFront) {
  if (data == nullptr || length == 0 || length > kMaxPipeMessage) return false;
  return Queue(static_cast<const char*>(data), length, nullptr, toFront);
}

bool BaseNamedPipeImpl::Queue(const char* bytes, size_t length, std::string* owned, bool toFront) {
  std::list<std::string> made;  // declared before the guard: freed after the lock is let go
  boost::mutex::scoped_lock guard(queueLock_);
  const auto fits = [&] {
    return outgoing_.size() < kMaxQueuedPipeMessages &&
           length <= kMaxQueuedPipeBytes - outgoingBytes_;
  };
  if (!fits()) return false;
  if (spare_.empty()) {
    // Only until the writer has handed nodes back: a steady flow finds a spare one.
    guard.unlock();
    made.emplace_back();
    if (owned == nullptr) made.back().reserve(length);
    guard.lock();
    if (!fits()) return false;
  }
  std::list<std::string>& source = spare_.empty() ? made : spare_;
  if (owned != nullptr) {
    source.front().swap(*owned);
  } else {
    source.front().assign(bytes, length);  // into kept storage
  }
  outgoing_.splice(toFront ? outgoing_.begin() : outgoing_.end(), source, source.begin());
  outgoingBytes_ += length;
  guard.unlock();
  // The queue's bound is the semaphore's maximum, so every waiting message has its count.
  sendSemaphore_->Release(1);
  return true;
}

void BaseNamedPipeImpl::Stop() {
  if (stopping_.exchange(1) != 0) return;
  if (stopEvent_) stopEvent_->Set();
  // Every wait of both threads includes the stop event, so neither join depends on the peer.
  // While the module unloads the joins are bounded (platform/thread.h); a thread that has not
  // ended by then is given up.
  if (!platform::JoinFor(readerThread_, platform::kInfinite)) {
    platform::AbandonThread(readerThread_, kAbandonedExitCode);
  }
  if (!platform::JoinFor(writerThread_, platform::kInfinite)) {
    platform::AbandonThread(writerThread_, kAbandonedExitCode);
  }
  if (pipe_) {
    pipe_->Close();
    pipe_.reset();
  }
}

void BaseNamedPipeImpl::SetUserData(void* userData) { userData_.store(userData); }

void* BaseNamedPipeImpl::GetUserData() const { return userData_.load(); }

void BaseNamedPipeImpl::SubscribeConnectResult(ConnectResultHandler handler) {
  connectResultSignal_.connect(handler);
}

void BaseNamedPipeImpl::SubscribeMessage(MessageHandler handler) {
  messageSignal_.connect(handler);
}

void BaseNamedPipeImpl::SubscribeDisconnected(DisconnectHandler handler) {
  disconnectSignal_.connect(handler);
}

// --- reader thread ---

void BaseNamedPipeImpl::ReaderMain() {
  try {
    ReaderLoop();
  } catch (...) {
    // Out of memory in the middle of a link: end it quietly rather than let the exception
    // leave the thread. The writer is woken so that Stop can join it.
    if (pipe_) pipe_->Disconnect();
    state_.store(Disconnected);
    EndWriter();
  }
}

void BaseNamedPipeImpl::ReaderLoop() {
  for (;;) {
    if (!RunConnectionAttempt()) return;
    if (writerThread_.joinable()) writerThread_.join();
    std::vector<unsigned char> buffer(kMaxPipeMessage);
    writerExit_.store(0);
    bool linkUp = true;
    try {
      writerThread_ = platform::StartThread(boost::bind(&BaseNamedPipeImpl::WriterMain, this));
    } catch (...) {
      ReportDisconnected(kNoResources);
      linkUp = false;
    }
    while (linkUp && stopping_.load() == 0) {
      uint32_t expected = kMaxPipeMessage;
      if (lengthPrefixed_) {
        // The peer writes its prefix as a write of its own: a prefix read that gets more, or
        // fewer, than these 4 bytes means the link is out of step, and it ends.
        unsigned char prefix[4];
        const platform::PipeIoResult got =
            pipe_->Read(prefix, 4, platform::PipeRead::kWhole, stopEvent_.get());
        if (got.error != 0) {
          if (got.error != platform::kPipeInterrupted) {
            ReportDisconnected(static_cast<int32_t>(got.error));
          }
          break;
        }
        expected = ReadLe32(prefix);
        if (expected > kMaxPipeMessage) {
          ReportDisconnected(kPipeOversizedMessage);
          break;
        }
      }
      // A prefixed payload is read to completion, however the peer split its writes.
      const platform::PipeIoResult got =
          pipe_->Read(buffer.data(), expected,
                      lengthPrefixed_ ? platform::PipeRead::kExact : platform::PipeRead::kSome,
                      stopEvent_.get());
      if (got.error != 0) {
        if (got.error != platform::kPipeInterrupted) {
          ReportDisconnected(static_cast<int32_t>(got.error));
        }
        break;
      }
      if (got.bytes == 0 || got.bytes > expected) continue;
      {
        boost::shared_ptr<Delivery> delivery = boost::make_shared<Delivery>(
            self_, std::string(reinterpret_cast<const char*>(buffer.data()), got.bytes));
        undeliveredMessages_.fetch_add(1);
        undeliveredBytes_.fetch_add(got.bytes);
        TaskQueue().Post(boost::bind(&BaseNamedPipeImpl::FireMessage, std::move(delivery)));
      }
      // Holding no reference of its own, so that a task destroyed unrun counts itself off.
      if (!WaitWhileUndeliveredAtBound()) break;
    }
    // A link ended by Stop is left to Close: a Windows server that disconnected its instance
    // first would show the client a disconnection (233) instead of its server gone (109).
    if (stopping_.load() == 0) pipe_->Disconnect();
    state_.store(Disconnected);
    EndWriter();
    if (!isServer_ || stopping_.load() != 0) return;
  }
}

bool BaseNamedPipeImpl::WaitWhileUndeliveredAtBound() {
  platform::WaitObject* objects[2] = {deliveredEvent_.get(), stopEvent_.get()};
  while (undeliveredMessages_.load() >= kMaxUndeliveredPipeMessages ||
         undeliveredBytes_.load() >= kMaxUndeliveredPipeBytes) {
    if (platform::WaitForMultipleObjects(objects, 2, platform::kInfinite) != 0) return false;
  }
  return true;
}

void BaseNamedPipeImpl::OnDelivered(size_t bytes) {
  const size_t messages = undeliveredMessages_.fetch_sub(1);
  const size_t before = undeliveredBytes_.fetch_sub(bytes);
  // Only a reader at the bound waits; a wake-up it finds stale costs it one more look.
  if (messages >= kMaxUndeliveredPipeMessages || before >= kMaxUndeliveredPipeBytes) {
    deliveredEvent_->Set();
  }
}

BaseNamedPipeImpl::Delivery::Delivery(const boost::weak_ptr<BaseNamedPipeImpl>& endpoint,
                                      std::string message)
    : endpoint_(endpoint), message_(std::move(message)) {}

BaseNamedPipeImpl::Delivery::~Delivery() { Done(); }

void BaseNamedPipeImpl::Delivery::Done() {
  if (done_) return;
  done_ = true;
  const boost::shared_ptr<BaseNamedPipeImpl> endpoint = endpoint_.lock();
  if (endpoint) endpoint->OnDelivered(message_.size());
}

void BaseNamedPipeImpl::EndWriter() {
  writerExit_.store(1);
  if (sendSemaphore_) sendSemaphore_->Release(1);
}

bool BaseNamedPipeImpl::RunConnectionAttempt() {
  state_.store(Connecting);
  if (isServer_) {
    const uint32_t result = pipe_->Accept(stopEvent_.get(), timeoutMs_);
    if (result == 0) {
      ReportConnectResult(kPipeConnected);
      // Waiting on the stop event rather than sleeping keeps Stop prompt.
      platform::WaitForSingleObject(*stopEvent_, kConnectPauseMs);
      return true;
    }
    const bool timedOut = result == platform::kErrorTimeout || result == platform::kPipeInterrupted;
    ReportConnectResult(timedOut ? kPipeTimeout : static_cast<int32_t>(result));
    return false;
  }
  const std::u16string fullName = FullPipeName(name_);
  const uint32_t startTick = platform::GetTickCount();
  for (;;) {
    // The pause runs from the attempt: the tick is read before the attempt can be counted.
    const uint32_t attemptTick = platform::GetTickCount();
    std::unique_ptr<platform::Pipe> opened;
    const uint32_t opening = platform::Pipe::OpenClient(fullName, &opened);
    connectAttempts_.fetch_add(1);
    if (opening == 0) {
      pipe_ = std::move(opened);
      ReportConnectResult(kPipeConnected);
      return true;
    }
    const uint32_t waited =
        platform::WaitForSingleObjectSince(*stopEvent_, attemptTick, kConnectPauseMs);
    if (waited == 0) return false;  // stopped: no report
    if (waited != platform::kWaitTimeout) {
      ReportConnectResult(kPipeBrokenPipe);
      return false;
    }
    if (platform::TimeLeftMs(platform::GetTickCount(), startTick, timeoutMs_) == 0) {
      ReportConnectResult(kPipeTimeout);
      return false;
    }
  }
}

void BaseNamedPipeImpl::ReportConnectResult(int32_t code) {
  state_.store(code == kPipeConnected ? Connected : ConnectFailed);
  if (startWaitEvent_) startWaitEvent_->Set();
  TaskQueue().Post(boost::bind(&BaseNamedPipeImpl::FireConnectResult, self_, code));
}

void BaseNamedPipeImpl::ReportDisconnected(int32_t code) {
  state_.store(Disconnected);
  TaskQueue().Post(boost::bind(&BaseNamedPipeImpl::FireDisconnected, self_, code));
}

// --- writer thread ---

void BaseNamedPipeImpl::WriterMain() {
  try {
    WriterLoop();
  } catch (...) {
    // The message in hand is lost, as with a failed write; the reader sees the link's end.
  }
}

void BaseNamedPipeImpl::WriterLoop() {
  platform::WaitObject* objects[2] = {sendSemaphore_.get(), stopEvent_.get()};
  std::string message;             // its storage goes to the next node handed back
  std::list<std::string> dropped;  // a node not kept, freed outside the lock
  for (;;) {
    const uint32_t waited = platform::WaitForMultipleObjects(objects, 2, platform::kInfinite);
    if (writerExit_.load() != 0 || waited != 0) return;
    {
      boost::mutex::scoped_lock guard(queueLock_);
      if (outgoing_.empty()) continue;  // the wake-up of a disconnection, or spurious
      // The node takes the storage of the message sent before and goes back to the spares.
      message.swap(outgoing_.front());
      outgoingBytes_ -= message.size();
      const bool keep = spare_.size() < kSpareNodes && outgoing_.front().capacity() <= kKeptBytes;
      (keep ? spare_ : dropped)
          .splice(keep ? spare_.begin() : dropped.begin(), outgoing_, outgoing_.begin());
    }
    dropped.clear();
    const uint32_t length = static_cast<uint32_t>(message.size());
    char prefix[4];
    WriteLe32(prefix, length);
    // Prefix and payload go out as the peer reads them: on a message pipe as two messages.
    const platform::PipeIoResult put =
        lengthPrefixed_
            ? pipe_->WriteFrame(prefix, sizeof prefix, message.data(), length, stopEvent_.get())
            : pipe_->Write(message.data(), length, stopEvent_.get());
    const uint32_t size = lengthPrefixed_ ? length + sizeof prefix : length;
    if (put.error != 0 || put.bytes != size) return;
  }
}

// --- event delivery, on the thread that drains the task queue ---

void BaseNamedPipeImpl::FireConnectResult(const boost::weak_ptr<BaseNamedPipeImpl>& weak,
                                          int32_t code) {
  const boost::shared_ptr<BaseNamedPipeImpl> endpoint = weak.lock();
  if (endpoint) endpoint->connectResultSignal_(endpoint, code);
}

void BaseNamedPipeImpl::FireMessage(const boost::shared_ptr<Delivery>& delivery) {
  const boost::shared_ptr<BaseNamedPipeImpl> endpoint = delivery->endpoint();
  if (endpoint) endpoint->messageSignal_(endpoint, delivery->message());
  // Counted off at once, not when the task queue destroys the batch after its last task.
  delivery->Done();
}

void BaseNamedPipeImpl::FireDisconnected(const boost::weak_ptr<BaseNamedPipeImpl>& weak,
                                         int32_t code) {
  const boost::shared_ptr<BaseNamedPipeImpl> endpoint = weak.lock();
  if (endpoint) endpoint->disconnectSignal_(endpoint, code);
}

}  // namespace base
