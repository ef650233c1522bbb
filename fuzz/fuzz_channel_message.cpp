// Messages the client channel receives from the companion client (one pipe message payload per
// input), read as the channel reads them. A message that is not a login-ticket answer leaves the
// outputs alone; an answer succeeds only with result 0 and a non-empty ticket that is the ticket
// field up to its first zero byte; every failure carries an empty ticket. No read past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/little_endian.h"
#include "ipc/channel_messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // An exact-size copy, as the endpoint hands it over, so ASan sees any read beyond it.
  const std::string message(reinterpret_cast<const char*>(data), size);
  bool success = true;
  std::string ticket = "untouched";
  const bool isAnswer = DecodeLoginTicketAnswer(message, &success, &ticket);

  if (isAnswer != (size >= 4 && base::ReadLe32(data) == kLoginTicketAnswerType)) std::abort();
  if (!isAnswer) {
    if (!success || ticket != "untouched") std::abort();
    return 0;
  }
  if (success != !ticket.empty() || ticket.size() > kTicketFieldSize) std::abort();
  if (!success) return 0;
  if (size < kLoginTicketAnswerSize || base::ReadLe32(data + 4) != 0) std::abort();
  if (std::memcmp(ticket.data(), data + 8, ticket.size()) != 0) std::abort();
  if (std::memchr(ticket.data(), 0, ticket.size()) != nullptr) std::abort();
  if (ticket.size() < kTicketFieldSize && data[8 + ticket.size()] != 0) std::abort();

  // The outputs are the answer's alone, whatever they held before.
  bool again = false;
  std::string previous(3000, 'x');
  if (!DecodeLoginTicketAnswer(message, &again, &previous) || !again || previous != ticket) {
    std::abort();
  }
  return 0;
}
