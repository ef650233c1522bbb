#include "companion_client/companion_server.h"

#include <cstdio>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"
#include "companion_client/companion_messages.h"
#include "ipc/channel_messages.h"
#include "platform/last_error.h"
#include "platform/pipe.h"
#include "platform/text.h"

namespace qeltools {
namespace {

void Note(const std::string& line) {
  std::fprintf(stderr, "companion: %s\n", line.c_str());
  std::fflush(stderr);
}


// "code 109 (Broken pipe)": the endpoint's codes are Windows error numbers on every platform.
std::string CodeText(int32_t code) {
  if (code == 0) return "code 0";
  return "code " + std::to_string(code) + " (" +
         platform::ErrorText(static_cast<uint32_t>(code)) + ")";
}

}  // namespace

bool CompanionServer::CreateEndpoint() {
  endpoint_ = base::BaseNamedPipeImpl::Create(options_.pipeName, true, true);
  if (!endpoint_) return false;
  endpoint_->SubscribeConnectResult(
      [this](const base::BaseNamedPipePtr&, int32_t code) { OnConnectResult(code); });
  endpoint_->SubscribeMessage(
      [this](const base::BaseNamedPipePtr&, const std::string& message) { OnMessage(message); });
  endpoint_->SubscribeDisconnected(
      [this](const base::BaseNamedPipePtr&, int32_t code) { OnDisconnected(code); });
  if (!endpoint_->Start(0xFFFFFFFFu, false)) {
    // What the pipe's creation left, before the endpoint's teardown can change it.
    startError_ = platform::GetLastError();
    endpoint_.reset();
    return false;
  }
  return true;
}

bool CompanionServer::Start() {
  const std::u16string fullName = base::BaseNamedPipeImpl::FullPipeName(options_.pipeName);
  // On POSIX the pipe is a socket file; its path is what a person looks for. A name that fits
  // no socket file there is named by the file it would have.
  const std::string location = platform::Pipe::Location(fullName);
  const std::string shown =
      location.empty() ? platform::ToUtf8(fullName.substr(fullName.rfind(u'\\') + 1)) : location;
  startError_ = 0;
  if (!CreateEndpoint()) {
    std::string why = startError_ == 0 ? std::string("it could not be started")
                                       : CodeText(static_cast<int32_t>(startError_));
    if (startError_ == platform::kErrorPipeBusy) {
      why += ": another companion client serves it";
    } else if (startError_ == platform::kErrorInvalidName && location.empty()) {
      why += ": the socket file's path would be longer than a socket address holds (107 bytes)";
    }
    Note("cannot serve the pipe " + shown + " (" + why + ")");
    return false;
  }
  Note("serving " + shown);
  if (!options_.haveTicket && options_.result == 0) {
    Note("no ticket configured (--ticket-file or QEL_COMPANION_TICKET): login-ticket requests "
         "are answered with result 1");
  }
  return true;
}

void CompanionServer::Poll() {
  base::TaskQueue().RunPending();
  // The handlers run inside RunPending, so the endpoint is replaced only after it returns, not
  // while one of its own callbacks is active.
  if (closeRequested_) {
    closeRequested_ = false;
    Note("closing the link after " + std::to_string(messages_) + " messages");
    if (endpoint_) endpoint_->Stop();
    endpoint_.reset();
    // The next link counts from zero, so a limit of 3 allows it three messages again.
    messages_ = 0;
    // A fresh server on the same name, so that a new client can connect.
    Note(CreateEndpoint() ? "serving the pipe again" : "cannot serve the pipe again");
  }
}

// Does nothing when the endpoint is already gone, so the destructor may call it after an explicit
// stop.
void CompanionServer::Stop() {
  if (endpoint_) {
    endpoint_->Stop();
    endpoint_.reset();
  }
}

void CompanionServer::OnConnectResult(int32_t code) {
  if (code == 0) {
    Note("client connected");
  } else {
    Note("waiting for a client failed with " + CodeText(code));
  }
}

void CompanionServer::OnDisconnected(int32_t code) {
  // The endpoint reports a client that closed its end as a broken pipe, which is how every clean
  // run ends: only another code means that the link failed.
  if (code == static_cast<int32_t>(platform::kErrorBrokenPipe)) {
    Note("client disconnected (it closed the pipe)");
  } else {
    Note("client disconnected: the link failed with " + CodeText(code));
  }
}

void CompanionServer::OnMessage(const std::string& message) {
  ++messages_;
  uint32_t type = 0;
  if (!ReadMessageType(message, &type)) {
    Note("ignored a message of " + std::to_string(message.size()) + " bytes: too short");
  } else if (type == kLoginTicketRequestType) {
    if (message.size() != sizeof(LoginTicketRequest)) {
      Note("login-ticket request of " + std::to_string(message.size()) +
           " bytes (expected 4); answering it anyway");
    }
    AnswerTicketRequest();
  } else if (type == kQosMessageType) {
    std::string json, error;
    if (DecodeQosReport(message, &json, &error)) {
      ++reports_;
      std::printf("%s\n", json.c_str());
      std::fflush(stdout);
    } else {
      Note("rejected a report: " + error);
    }
  } else {
    Note("ignored a message of type " + std::to_string(type));
  }
  if (options_.closeAfter != 0 && messages_ >= options_.closeAfter) closeRequested_ = true;
}

void CompanionServer::AnswerTicketRequest() {
  if (options_.noAnswer) {
    Note("login-ticket request left unanswered (--no-answer)");
    return;
  }
  int32_t result = options_.result;
  std::string ticket;
  if (result == 0 && options_.haveTicket) {
    ticket = options_.ticket;
  } else if (result == 0) {
    // A success without a ticket is turned into result 1; a configured result of, say, 7 goes out
    // unchanged, also without a ticket.
    result = 1;
  }
  const std::string answer = BuildLoginTicketAnswer(result, ticket, options_.shortAnswer);
  const bool queued = endpoint_ && endpoint_->Send(answer, false);
  Note("login-ticket request answered with result " + std::to_string(result) +
       (ticket.empty() ? ", no ticket" : ", a ticket of " + std::to_string(ticket.size()) + " bytes") +
       (options_.shortAnswer ? ", one byte short" : "") + (queued ? "" : " (could not queue it)"));
}

}  // namespace qeltools
