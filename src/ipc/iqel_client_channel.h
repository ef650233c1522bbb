// The client channel as the helper core sees it. QelQuirenIpc is the implementation.
#pragma once

#include <boost/function.hpp>

#include <string>

// (success, ticket); the ticket is empty on failure. Runs on the channel's thread.
using LoginTicketCallback = boost::function<void(bool, const std::string&)>;

class IQelClientChannel {
 public:
  virtual ~IQelClientChannel() = default;
  virtual bool Start(const LoginTicketCallback& callback) = 0;
  // True when a request is on its way or already outstanding; the answer then comes through
  // the callback. False when nothing could be sent; no answer will come for this call.
  virtual bool RequestLoginTicket() = 0;
  virtual void Stop() = 0;
};
