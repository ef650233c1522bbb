// The companion client's pipe server: answers login-ticket requests and prints every quality
// report as one JSON line on standard output. Everything else goes to standard error.
//
// Threads: the endpoint's events come through base's deferred task queue; the owner drains it
// with Poll on one thread, and every method here runs on that thread.
#pragma once

#include <cstdint>
#include <string>

#include "base/base_named_pipe.h"

namespace qeltools {

struct CompanionOptions {
  std::u16string pipeName = u"6D1F04C7B92E4A83A5C0E71D384BF29A";
  bool haveTicket = false;
  std::string ticket;      // never printed
  int32_t result = 0;      // non-zero: every answer fails with it
  bool shortAnswer = false;
  bool noAnswer = false;
  uint32_t closeAfter = 0;  // 0: never
};

class CompanionServer {
 public:
  explicit CompanionServer(const CompanionOptions& options) : options_(options) {}
  ~CompanionServer() { Stop(); }

  bool Start();
  // Runs the events that are due; closes the link once --close-after is reached.
  void Poll();
  void Stop();

  uint64_t ReportsDecoded() const { return reports_; }

 private:
  bool CreateEndpoint();
  void OnConnectResult(int32_t code);
  void OnMessage(const std::string& message);
  void OnDisconnected(int32_t code);
  void AnswerTicketRequest();

  CompanionOptions options_;
  base::BaseNamedPipePtr endpoint_;
  uint32_t messages_ = 0;
  uint64_t reports_ = 0;
  bool closeRequested_ = false;
  uint32_t startError_ = 0;  // the last error of a failed CreateEndpoint
};

}  // namespace qeltools
