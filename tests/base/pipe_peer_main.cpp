// qel_pipe_peer: a pipe endpoint in a process of its own, for the tests.
//   qel_pipe_peer server NAME [TICKET]   serves NAME: answers a login-ticket request with TICKET
//                                        (result 0), echoes every other message
//   qel_pipe_peer client NAME            connects to NAME and echoes every message
// It ends after its first link breaks, or after 60 s.
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "base/base_named_pipe_impl.h"
#include "base/deferred_task_queue.h"

namespace {

std::string LoginTicketAnswer(const std::string& ticket) {
  std::string answer(2056, '\0');
  answer[0] = 2;
  std::memcpy(&answer[8], ticket.data(), std::min<size_t>(ticket.size(), 2048));
  return answer;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::string mode = argv[1];
  const std::string name = argv[2];
  const std::string ticket = argc > 3 ? argv[3] : "";
  const bool isServer = mode == "server";
  const base::BaseNamedPipePtr endpoint =
      base::BaseNamedPipeImpl::Create(std::u16string(name.begin(), name.end()), isServer, true);
  std::atomic<bool> done{false};
  endpoint->SubscribeMessage([&](const base::BaseNamedPipePtr& self, const std::string& m) {
    if (isServer && m == std::string("\x01\0\0\0", 4)) {
      self->Send(LoginTicketAnswer(ticket), false);
    } else {
      self->Send(m, false);
    }
  });
  endpoint->SubscribeDisconnected([&](const base::BaseNamedPipePtr&, int32_t) { done = true; });
  if (!endpoint->Start(0xFFFFFFFFu, false)) return 3;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < deadline) {
    base::TaskQueue().RunPending();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  endpoint->Stop();
  return 0;
}
