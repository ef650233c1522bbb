#include "ipc/qel_quiren_ipc.h"

#include <boost/bind/bind.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <memory>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"
#include "ipc/channel_messages.h"
#include "platform/clock.h"
#include "platform/sync.h"
#include "platform/thread.h"
#include "qos/qel_qos_reporter.h"

const char16_t QelQuirenIpc::kEndpointName[] = u"6D1F04C7B92E4A83A5C0E71D384BF29A";

namespace {

constexpr uint32_t kRunPendingPeriodMs = 50;
constexpr uint32_t kThreadStopWaitMs = 200;
constexpr uint32_t kNoTimeout = 0xFFFFFFFFu;

}  // namespace

struct QelQuirenIpc::Shared {
  LoginTicketCallback answerCallback;  // set by Start before the thread exists, then only read
  mutable boost::mutex lock;
  base::BaseNamedPipePtr endpoint;  // guarded by lock
  bool answerPending = false;       // guarded by lock
  std::atomic<bool> stopRequested{false};
  // Set with stopRequested, so that Stop need not wait out a whole period.
  std::unique_ptr<platform::Event> wake = platform::Event::Create(true, false);
};

QelQuirenIpc::QelQuirenIpc() : QelQuirenIpc(&base::BaseNamedPipeImpl::Create) {}

QelQuirenIpc::QelQuirenIpc(const EndpointFactory& makeEndpoint)
    : makeEndpoint_(makeEndpoint), shared_(boost::make_shared<Shared>()) {}

// Stop throws only where boost::mutex::lock does: for a corrupt mutex or one this thread holds.
QelQuirenIpc::~QelQuirenIpc() { Stop(); }  // NOLINT(bugprone-exception-escape): as above

bool QelQuirenIpc::Start(const LoginTicketCallback& callback) {
  // A channel runs once: a second thread on the same state would drain the queue beside a
  // thread that may still be finishing from the first run.
  if (started_) return false;
  started_ = true;
  shared_->answerCallback = callback;
  shared_->stopRequested.store(false);
  {
    boost::mutex::scoped_lock guard(shared_->lock);
    shared_->answerPending = false;
  }

  const base::BaseNamedPipePtr endpoint =
      makeEndpoint_ ? makeEndpoint_(kEndpointName, false, true) : base::BaseNamedPipePtr();
  if (!endpoint) return false;
  const boost::weak_ptr<Shared> weak = shared_;
  using boost::placeholders::_1;
  using boost::placeholders::_2;
  endpoint->SubscribeConnectResult(boost::bind(&QelQuirenIpc::OnPipeConnectResult, weak, _1, _2));
  endpoint->SubscribeMessage(boost::bind(&QelQuirenIpc::OnPipeMessage, weak, _1, _2));
  endpoint->SubscribeDisconnected(boost::bind(&QelQuirenIpc::OnPipeDisconnected, weak, _1, _2));
  {
    boost::mutex::scoped_lock guard(shared_->lock);
    shared_->endpoint = endpoint;
  }
  bool running = endpoint->Start(kNoTimeout, false);
  if (running) {
    try {
      channelThread_ =
          platform::StartThread(boost::bind(&QelQuirenIpc::ChannelThreadMain, shared_));
    } catch (...) {
      running = false;
    }
  }
  if (!running) {
    endpoint->Stop();
    boost::mutex::scoped_lock guard(shared_->lock);
    shared_->endpoint.reset();
    return false;
  }
  QelQosReporter::Instance().SetSender(
      boost::bind(&QelQuirenIpc::SendQosReport, this, boost::placeholders::_1));
  senderActive_ = true;
  return true;
}

void QelQuirenIpc::ChannelThreadMain(const boost::shared_ptr<Shared>& shared) {
  do {
    try {
      base::TaskQueue().RunPending();
    } catch (...) {
      // A throwing handler loses the rest of its batch; the thread goes on with the next.
    }
    if (shared->wake) {
      platform::WaitForSingleObject(*shared->wake, kRunPendingPeriodMs);
    } else {
      platform::Sleep(kRunPendingPeriodMs);
    }
  } while (!shared->stopRequested.load());
}

base::BaseNamedPipePtr QelQuirenIpc::CurrentEndpoint() const {
  boost::mutex::scoped_lock guard(shared_->lock);
  return shared_->endpoint;
}

bool QelQuirenIpc::RequestLoginTicket() {
  const base::BaseNamedPipePtr endpoint = CurrentEndpoint();
  if (!endpoint || !endpoint->IsConnected()) return false;
  {
    boost::mutex::scoped_lock guard(shared_->lock);
    if (shared_->answerPending) return true;  // the outstanding request's answer will serve
    // Asked again under the lock: a link that broke after the first look may already have had
    // its disconnection handled, which answers only a request pending by then. A request marked
    // pending after that would wait for an answer that never comes.
    if (!endpoint->IsConnected()) return false;
    shared_->answerPending = true;
  }
  static const LoginTicketRequest kRequest{kLoginTicketRequestType};
  if (!endpoint->SendBytes(&kRequest, sizeof kRequest, false)) {
    boost::mutex::scoped_lock guard(shared_->lock);
    shared_->answerPending = false;
    return false;
  }
  return true;
}

bool QelQuirenIpc::IsConnected() const {
  const base::BaseNamedPipePtr endpoint = CurrentEndpoint();
  return endpoint && endpoint->IsConnected();
}

bool QelQuirenIpc::SendQosReport(const tagZRQelReqQosReport& report) {
  const base::BaseNamedPipePtr endpoint = CurrentEndpoint();
  if (!endpoint || !endpoint->IsConnected()) return false;
  return endpoint->SendBytes(&report, sizeof(report), false);
}

void QelQuirenIpc::Stop() {
  // The reporter goes first, so that no reporter thread sends while the endpoint goes away.
  if (senderActive_) {
    QelQosReporter::Instance().Stop();
    senderActive_ = false;
  }
  shared_->stopRequested.store(true);
  if (shared_->wake) shared_->wake->Set();
  if (channelThread_.joinable()) {
    // On its own thread (the callback's owner let go of the channel) the thread cannot be
    // joined; it sees stopRequested when the callback returns. Either way, a thread that is
    // still running keeps the shared state alive by its own reference, so letting it go is safe.
    if (channelThread_.get_id() == boost::this_thread::get_id() ||
        !platform::JoinFor(channelThread_, kThreadStopWaitMs)) {
      platform::DetachThread(channelThread_, 0);
    }
  }
  base::BaseNamedPipePtr endpoint;
  {
    boost::mutex::scoped_lock guard(shared_->lock);
    endpoint.swap(shared_->endpoint);
  }
  if (endpoint) {
    endpoint->Stop();
    endpoint.reset();
  }
  boost::mutex::scoped_lock guard(shared_->lock);
  shared_->answerPending = false;
}

void QelQuirenIpc::OnPipeConnectResult(const boost::weak_ptr<Shared>& weak,
                                       const base::BaseNamedPipePtr& endpoint, int32_t code) {
  if (code == base::kPipeConnected && weak.lock()) QelQosReporter::Instance().OnChannelConnected();
}

void QelQuirenIpc::OnPipeDisconnected(const boost::weak_ptr<Shared>& weak,
                                      const base::BaseNamedPipePtr& endpoint, int32_t code) {
  const boost::shared_ptr<Shared> shared = weak.lock();
  if (!shared) return;
  QelQosReporter::Instance().OnChannelDisconnected();
  DeliverLoginTicket(*shared, false, std::string());
}

void QelQuirenIpc::OnPipeMessage(const boost::weak_ptr<Shared>& weak,
                                 const base::BaseNamedPipePtr& endpoint,
                                 const std::string& message) {
  const boost::shared_ptr<Shared> shared = weak.lock();
  if (!shared) return;
  bool success = false;
  std::string ticket;
  if (DecodeLoginTicketAnswer(message, &success, &ticket))
    DeliverLoginTicket(*shared, success, ticket);
}

void QelQuirenIpc::DeliverLoginTicket(Shared& shared, bool success, const std::string& ticket) {
  bool pending = false;
  {
    boost::mutex::scoped_lock guard(shared.lock);
    pending = shared.answerPending;
    shared.answerPending = false;
  }
  if (pending && !shared.answerCallback.empty()) shared.answerCallback(success, ticket);
}
