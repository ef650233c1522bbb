// robust_companion_peer: a companion client that dies in the middle of a login-ticket request,
// in a process of its own. Plain system calls only.
//
//   robust_companion_peer PIPE_PATH after-request | mid-answer
//
// Serves PIPE_PATH (POSIX: a listening socket on that file; Windows: a message-mode named pipe
// made with the companion's arguments), takes one client and reads its length-prefixed messages
// as the companion does: on Windows the prefix as one read of exactly 4 bytes, then the payload.
// Once the plug-in's start-up report (id 10040) has arrived it writes "connected\n" on standard
// output. When the login-ticket request arrives it ends itself as SIGKILL would (on Windows with
// exit code 137, 128 + 9): at once (after-request), or after writing the length prefix and half
// of an answer (mid-answer).
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstring>
#include <string>

namespace {

#if defined(_WIN32)
using Link = HANDLE;

// One read: the whole of a message that fits, else a failure (ERROR_MORE_DATA included).
bool ReadMessage(Link link, unsigned char* out, size_t n) {
  DWORD got = 0;
  return ::ReadFile(link, out, static_cast<DWORD>(n), &got, nullptr) && got == n;
}

bool WriteAll(Link link, const void* data, size_t n) {
  DWORD put = 0;
  return ::WriteFile(link, data, static_cast<DWORD>(n), &put, nullptr) && put == n;
}

bool WriteOut(const char* text) {
  return WriteAll(::GetStdHandle(STD_OUTPUT_HANDLE), text, std::strlen(text));
}

Link Serve(const char* path) {
  const std::string narrow(path);
  const std::wstring name(narrow.begin(), narrow.end());
  const HANDLE pipe = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                         PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT,
                                         PIPE_UNLIMITED_INSTANCES, 0x140000, 0x140000, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return nullptr;
  if (!::ConnectNamedPipe(pipe, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
    return nullptr;
  }
  return pipe;
}

[[noreturn]] void Die() {
  ::TerminateProcess(::GetCurrentProcess(), 137);
  for (;;) ::Sleep(INFINITE);
}
#else
using Link = int;

// A stream keeps no boundaries: n bytes, however they came.
bool ReadMessage(Link link, unsigned char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(link, out + done, n - done);
    if (got <= 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(Link link, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  size_t done = 0;
  while (done < n) {
    const ssize_t put = ::write(link, p + done, n - done);
    if (put <= 0) return false;
    done += static_cast<size_t>(put);
  }
  return true;
}

bool WriteOut(const char* text) { return WriteAll(1, text, std::strlen(text)); }

Link Serve(const char* path) {
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address;
  std::memset(&address, 0, sizeof(address));
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path, sizeof(address.sun_path) - 1);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listener, 1) != 0) {
    return -1;
  }
  return ::accept(listener, nullptr, nullptr);
}

[[noreturn]] void Die() {
  ::kill(::getpid(), SIGKILL);
  for (;;) ::pause();
}
#endif

uint32_t Le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const bool midAnswer = std::strcmp(argv[2], "mid-answer") == 0;
  const Link link = Serve(argv[1]);
#if defined(_WIN32)
  if (link == nullptr) return 3;
#else
  if (link < 0) return 3;
#endif
  static unsigned char payload[131072];
  for (;;) {
    unsigned char prefix[4];
    if (!ReadMessage(link, prefix, 4)) return 5;
    const uint32_t length = Le32(prefix);
    if (length < 4 || length > sizeof(payload) || !ReadMessage(link, payload, length)) return 6;
    const uint32_t type = Le32(payload);
    if (type == 3 && length >= 8 && Le32(payload + 4) == 10040) {
      if (!WriteOut("connected\n")) return 7;
    }
    if (type != 1) continue;
    if (midAnswer) {
      // The prefix of a 2056-byte answer, then its first 1028 bytes, each a write of its own.
      const unsigned char answerPrefix[4] = {0x08, 0x08, 0, 0};
      const unsigned char half[1028] = {2, 0, 0, 0, 0, 0, 0, 0, 't', 'k'};
      WriteAll(link, answerPrefix, sizeof(answerPrefix));
      WriteAll(link, half, sizeof(half));
    }
    Die();
  }
}
