// A client channel that records the helper core's calls and lets a test deliver the answer to a
// login-ticket request. Every member may be called from any thread.
#pragma once

#include <boost/thread/mutex.hpp>

#include <functional>
#include <string>

#include "ipc/iqel_client_channel.h"

class RecordingChannel : public IQelClientChannel {
 public:
  bool acceptsRequests = true;
  std::function<void(const char*)> onLifecycle;

  bool Start(const LoginTicketCallback& callback) override {
    boost::mutex::scoped_lock lock(mutex_);
    callback_ = callback;
    ++startCount_;
    return true;
  }
  bool RequestLoginTicket() override {
    boost::mutex::scoped_lock lock(mutex_);
    ++requestCount_;
    return acceptsRequests;
  }
  void Stop() override {
    if (onLifecycle) onLifecycle("channel stop");
    boost::mutex::scoped_lock lock(mutex_);
    ++stopCount_;
  }

  // Plays the channel thread delivering an answer; false when Start never gave a callback.
  bool Answer(bool success, const std::string& ticket) {
    LoginTicketCallback callback;
    {
      boost::mutex::scoped_lock lock(mutex_);
      callback = callback_;
    }
    if (!callback) return false;
    callback(success, ticket);
    return true;
  }

  int StartCount() const {
    boost::mutex::scoped_lock lock(mutex_);
    return startCount_;
  }
  int RequestCount() const {
    boost::mutex::scoped_lock lock(mutex_);
    return requestCount_;
  }
  int StopCount() const {
    boost::mutex::scoped_lock lock(mutex_);
    return stopCount_;
  }

 private:
  mutable boost::mutex mutex_;
  LoginTicketCallback callback_;
  int startCount_ = 0;
  int requestCount_ = 0;
  int stopCount_ = 0;
};
