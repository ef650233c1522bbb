// robust_companion_peer: a companion client that dies in the middle of a login-ticket request,
// in a process of its own. Plain system calls only.
//
//   robust_companion_peer SOCKET_PATH after-request | mid-answer
//
// Listens on SOCKET_PATH, accepts one client and reads its length-prefixed messages. Once the
// plug-in's start-up report (id 10040) has arrived it writes "connected\n" on standard output.
// When the login-ticket request arrives it kills itself with SIGKILL: at once (after-request),
// or after writing the length prefix and half of an answer (mid-answer).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace {

bool ReadExact(int fd, unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(fd, p + done, n - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool midAnswer = std::strcmp(argv[2], "mid-answer") == 0;
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, argv[1], sizeof(address.sun_path) - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0) {
    return 3;
  }
  const int link = ::accept(listener, nullptr, nullptr);
  if (link < 0) return 4;
  static unsigned char payload[131072];
  for (;;) {
    unsigned char prefix[4];
    if (!ReadExact(link, prefix, 4)) return 5;
    const uint32_t length = Le32(prefix);
    if (length < 4 || length > sizeof(payload) || !ReadExact(link, payload, length)) return 6;
    const uint32_t type = Le32(payload);
    if (type == 3 && length >= 8 && Le32(payload + 4) == 10040) {
      if (!WriteAll(1, "connected\n", 10)) return 7;
    }
    if (type != 1) continue;
    if (midAnswer) {
      const unsigned char half[4 + 1028] = {0x08, 0x08, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 't', 'k'};
      WriteAll(link, half, sizeof(half));
    }
    ::kill(::getpid(), SIGKILL);
  }
}
