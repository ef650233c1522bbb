// The plug-in's link to the companion client: login tickets for the helper core and the
// transport of the quality reporter, over one length-prefixed pipe endpoint in the client role.
//
// Threads: Start and Stop from the helper core's start-up and shut-down; RequestLoginTicket
// from the thread that handles page requests; SendQosReport from the reporter (its thread, or
// the channel thread when a connection makes it flush). The channel thread drains the
// process-wide DeferredTaskQueue every 50 ms, so the endpoint's handlers, DeliverLoginTicket and
// the answer callback all run there. The lock guards the pending request (and the endpoint
// reference) only; it is never held while sending or while the callback runs.
#pragma once

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include <cstdint>
#include <string>

#include "base/base_named_pipe.h"
#include "ipc/iqel_client_channel.h"
#include "qos/qel_qos_report.h"

class QelQuirenIpc : public IQelClientChannel {
 public:
  // Bare endpoint name agreed with the companion client.
  static const char16_t kEndpointName[];
  // Makes the channel's endpoint from (bare name, isServer, lengthPrefixed).
  using EndpointFactory =
      boost::function<base::BaseNamedPipePtr(const std::u16string&, bool, bool)>;

  QelQuirenIpc();
  // Tests pass an endpoint of their own; the plug-in uses BaseNamedPipeImpl::Create.
  explicit QelQuirenIpc(const EndpointFactory& makeEndpoint);
  ~QelQuirenIpc() override;  // NOLINT(bugprone-exception-escape): only a broken mutex throws
  QelQuirenIpc(const QelQuirenIpc&) = delete;
  QelQuirenIpc& operator=(const QelQuirenIpc&) = delete;

  // Once per channel. True when the endpoint and the channel thread run; the companion client
  // need not be there yet (the endpoint retries every 100 ms without end).
  bool Start(const LoginTicketCallback& callback) override;
  bool RequestLoginTicket() override;
  // Stops the reporter, the channel thread (waited for at most 200 ms) and the endpoint. A
  // pending request gets no answer. Safe to call more than once.
  void Stop() override;
  // The reporter's sender: true once the record is queued in the connected endpoint.
  bool SendQosReport(const tagZRQelReqQosReport& report);
  // True while the endpoint has a link to the companion client. Any thread.
  bool IsConnected() const;

 private:
  // Everything the channel thread and the endpoint's handlers touch. The thread holds a
  // reference of its own, so a thread that outlives Stop's bounded wait never reaches freed
  // memory; the handlers hold it weakly.
  struct Shared;

  static void ChannelThreadMain(const boost::shared_ptr<Shared>& shared);
  static void OnPipeConnectResult(const boost::weak_ptr<Shared>& weak,
                                  const base::BaseNamedPipePtr& endpoint, int32_t code);
  static void OnPipeMessage(const boost::weak_ptr<Shared>& weak,
                            const base::BaseNamedPipePtr& endpoint, const std::string& message);
  static void OnPipeDisconnected(const boost::weak_ptr<Shared>& weak,
                                 const base::BaseNamedPipePtr& endpoint, int32_t code);
  static void DeliverLoginTicket(Shared& shared, bool success, const std::string& ticket);
  base::BaseNamedPipePtr CurrentEndpoint() const;

  const EndpointFactory makeEndpoint_;
  const boost::shared_ptr<Shared> shared_;
  boost::thread channelThread_;
  bool started_ = false;       // Start has been called (owner's thread only)
  bool senderActive_ = false;  // our sender is registered with the reporter
};
