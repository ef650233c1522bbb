/*
 * Turns one received pipe message into the success flag and ticket for the answer callback, using
 * nothing but its arguments.
 */
#include "ipc/login_ticket_answer.h"

#include <cstring>

namespace {

// The caller checks the length first; bytes 02 00 00 00 read as 2.
uint32_t ReadLe32(const std::string& bytes, size_t offset) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + offset;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

bool DecodeLoginTicketAnswer(const std::string& bytes, bool* success, std::string* ticket) {
  if (bytes.size() < 4 || ReadLe32(bytes, 0) != kLoginTicketAnswerType) return false;
  std::string found;
  if (bytes.size() >= kLoginTicketAnswerSize && static_cast<int32_t>(ReadLe32(bytes, 4)) == 0) {
    const char* field = bytes.data() + 8;
    // A field without a zero byte is taken whole, 2048 characters.
    const void* end = std::memchr(field, 0, kTicketFieldSize);
    found.assign(field, end ? static_cast<const char*>(end) - field : kTicketFieldSize);
  }
  *success = !found.empty();
  ticket->swap(found);
  return true;
}
