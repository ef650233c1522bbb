#include "ipc/channel_messages.h"

#include <cstring>

#include "base/little_endian.h"

bool ReadMessageType(const std::string& payload, uint32_t* type) {
  if (payload.size() < sizeof(uint32_t)) return false;
  *type = base::ReadLe32(payload.data());
  return true;
}

bool DecodeLoginTicketAnswer(const std::string& bytes, bool* success, std::string* ticket) {
  uint32_t type = 0;
  if (!ReadMessageType(bytes, &type) || type != kLoginTicketAnswerType) return false;
  std::string found;
  if (bytes.size() >= sizeof(LoginTicketAnswer)) {
    LoginTicketAnswer answer;
    std::memcpy(&answer, bytes.data(), sizeof answer);
    if (answer.result == 0) {
      const void* end = std::memchr(answer.ticket, 0, sizeof answer.ticket);
      found.assign(answer.ticket,
                   end ? static_cast<const char*>(end) - answer.ticket : sizeof answer.ticket);
    }
  }
  *success = !found.empty();
  ticket->swap(found);
  return true;
}
