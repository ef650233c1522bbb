// The pipe as a Windows named pipe with overlapped I/O. See platform/pipe.h for the rules both
// backends keep.
//
// The server creates one instance of a message-type pipe; a second server on the name fails,
// since the instance asks to be the first (FILE_FLAG_FIRST_PIPE_INSTANCE), and clients on other
// machines are refused (PIPE_REJECT_REMOTE_CLIENTS). The client opens the pipe with
// SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION: the server may learn who the client is, but
// cannot act as the client. Both ends then check that the process at the other end runs as the
// same user. Every wait includes the caller's stop object; a stopped or timed-out operation is
// cancelled, and finished, before the call returns.
#include <atomic>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/pipe.h"
#include "platform/text.h"
#include "platform/win32/sync_win32.h"
#include "platform/win32/win32_util.h"

namespace platform {

namespace {

constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";
constexpr size_t kMaxPipeNameUnits = 256;
constexpr DWORD kServerOpenMode =
    PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
constexpr DWORD kServerPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kMaxInstances = PIPE_UNLIMITED_INSTANCES;  // 255
constexpr DWORD kBufferSize = 0x140000;                    // 1310720 bytes each way
constexpr DWORD kClientAccess = GENERIC_READ | GENERIC_WRITE;
constexpr DWORD kClientShare = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr DWORD kClientFlags =
    FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

bool ValidName(const std::u16string& fullName) {
  const std::u16string prefix(kPipePrefix);
  if (fullName.size() <= prefix.size() || fullName.size() > prefix.size() + kMaxPipeNameUnits) {
    return false;
  }
  if (fullName.compare(0, prefix.size(), prefix) != 0) return false;
  return fullName.find(u'\0') == std::u16string::npos;
}

// The user a process runs as, compared with this process's user. False when either token
// cannot be read, as for a process of another user that we may not open.
bool UserOf(HANDLE process, std::string* sid) {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  win32::ScopedHandle token(raw);
  DWORD size = 0;
  ::GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  std::string buffer(size, '\0');
  if (!::GetTokenInformation(token.get(), TokenUser, &buffer[0], size, &size)) return false;
  const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
  const DWORD length = ::GetLengthSid(user->User.Sid);
  sid->assign(static_cast<const char*>(user->User.Sid), length);
  return true;
}

bool IsSameUser(ULONG processId) {
  static const std::string own = [] {
    std::string sid;
    UserOf(::GetCurrentProcess(), &sid);
    return sid;
  }();
  if (own.empty()) return false;
  if (processId == ::GetCurrentProcessId()) return true;
  win32::ScopedHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId));
  if (!process.valid()) return false;
  std::string sid;
  return UserOf(process.get(), &sid) && sid == own;
}

// One link. A client's handle is closed only when the last thread using the link lets go, so
// that a Disconnect on the reader thread never closes it under a write in progress. A server's
// handle belongs to the server and outlives its links.
struct Link {
  Link(HANDLE h, bool owns) : handle(h), ownsHandle(owns) {}
  ~Link() {
    if (ownsHandle) ::CloseHandle(handle);
  }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  const HANDLE handle;
  const bool ownsHandle;
  std::atomic<bool> ended{false};
};

// Runs one overlapped operation that `start` begins with the given OVERLAPPED, waiting for it,
// for `stop` or for timeoutMs. 0 or the operation's error, kPipeInterrupted when stop fired,
// kErrorTimeout after the time; *bytes gets what was moved. The operation has finished, or has
// been cancelled and finished, when this returns, so the OVERLAPPED is free again.
// A template, not a std::function: the writer's starter holds more than a std::function keeps
// in place, and every message would allocate for it.
template <typename Start>
uint32_t RunOverlapped(HANDLE file, HANDLE event, WaitObject* stop, uint32_t timeoutMs,
                       const Start& start, DWORD* bytes) {
  *bytes = 0;
  OVERLAPPED ov{};
  ov.hEvent = event;
  ::ResetEvent(event);
  if (start(&ov)) {
    return ::GetOverlappedResult(file, &ov, bytes, FALSE) ? 0 : ::GetLastError();
  }
  const DWORD started = ::GetLastError();
  if (started == ERROR_MORE_DATA) {
    // Completed at once with part of a message.
    ::GetOverlappedResult(file, &ov, bytes, FALSE);
    return ERROR_MORE_DATA;
  }
  if (started != ERROR_IO_PENDING) return started;

  HANDLE handles[2] = {event, win32::WaitObjectHandle(stop)};
  const uint32_t waited = win32::WaitHandles(handles, stop != nullptr ? 2 : 1, timeoutMs);
  if (waited == 0) {
    return ::GetOverlappedResult(file, &ov, bytes, FALSE) ? 0 : ::GetLastError();
  }
  const DWORD waitError = ::GetLastError();
  ::CancelIoEx(file, &ov);
  // The operation may have finished before the cancel came: its result then stands.
  if (::GetOverlappedResult(file, &ov, bytes, TRUE)) return 0;
  const DWORD error = ::GetLastError();
  if (error != ERROR_OPERATION_ABORTED) return error;
  if (waited == kWaitTimeout) return kErrorTimeout;
  if (waited == 1) return kPipeInterrupted;
  return waitError != 0 ? waitError : ERROR_GEN_FAILURE;
}

HANDLE NewManualEvent() { return ::CreateEventW(nullptr, TRUE, FALSE, nullptr); }

}  // namespace

struct Pipe::Impl {
  bool isServer = false;
  HANDLE server = INVALID_HANDLE_VALUE;              // the server's pipe instance
  win32::ScopedHandle readEvent{NewManualEvent()};   // Accept and Read: the reader thread
  win32::ScopedHandle writeEvent{NewManualEvent()};  // Write: the writer thread
  std::mutex linkLock;
  std::shared_ptr<Link> link;

  bool EventsMade() const { return readEvent.valid() && writeEvent.valid(); }

  std::shared_ptr<Link> CurrentLink() {
    std::lock_guard<std::mutex> guard(linkLock);
    return link;
  }
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Pipe::~Pipe() { Close(); }

std::unique_ptr<Pipe> Pipe::CreateServer(const std::u16string& fullName) {
  if (!ValidName(fullName)) {
    SetLastError(kErrorInvalidName);
    return nullptr;
  }
  std::unique_ptr<Impl> impl(new Impl);
  if (!impl->EventsMade()) return nullptr;  // with the system's last error
  const HANDLE pipe = ::CreateNamedPipeW(win32::Wide(fullName), kServerOpenMode, kServerPipeMode,
                                         kMaxInstances, kBufferSize, kBufferSize, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    // A first instance exists already: another server owns the name.
    SetLastError(error == ERROR_ACCESS_DENIED ? kErrorPipeBusy : error);
    return nullptr;
  }
  // Not every system keeps to the first-instance flag; the count of instances tells as well.
  DWORD instances = 0;
  if (::GetNamedPipeHandleStateW(pipe, nullptr, &instances, nullptr, nullptr, nullptr, 0) &&
      instances > 1) {
    ::CloseHandle(pipe);
    SetLastError(kErrorPipeBusy);
    return nullptr;
  }
  impl->isServer = true;
  impl->server = pipe;
  return std::unique_ptr<Pipe>(new Pipe(std::move(impl)));
}

std::string Pipe::Location(const std::u16string& fullName) { return ToUtf8(fullName); }

uint32_t Pipe::OpenClient(const std::u16string& fullName, std::unique_ptr<Pipe>* out) {
  if (!ValidName(fullName)) return kErrorInvalidName;
  std::unique_ptr<Impl> impl(new Impl);
  if (!impl->EventsMade()) return ::GetLastError();
  // The handle stays in byte read mode: a length prefix and its payload are read to completion,
  // whatever the sizes of the server's writes.
  const HANDLE handle = ::CreateFileW(win32::Wide(fullName), kClientAccess, kClientShare, nullptr,
                                      OPEN_EXISTING, kClientFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return ::GetLastError();
  auto link = std::make_shared<Link>(handle, true);
  ULONG serverProcess = 0;
  if (!::GetNamedPipeServerProcessId(handle, &serverProcess) || !IsSameUser(serverProcess)) {
    return kErrorAccessDenied;
  }
  impl->link = std::move(link);
  out->reset(new Pipe(std::move(impl)));
  return 0;
}

uint32_t Pipe::Accept(WaitObject* stop, uint32_t timeoutMs) {
  if (!impl_->isServer || impl_->server == INVALID_HANDLE_VALUE) return ERROR_INVALID_HANDLE;
  if (impl_->CurrentLink()) return 0;
  const HANDLE pipe = impl_->server;
  const uint32_t start = GetTickCount();
  for (;;) {
    const uint32_t left = TimeLeftMs(GetTickCount(), start, timeoutMs);
    if (left == 0) return kErrorTimeout;
    DWORD ignored = 0;
    uint32_t error = RunOverlapped(
        pipe, impl_->readEvent.get(), stop, left,
        [pipe](OVERLAPPED* ov) { return ::ConnectNamedPipe(pipe, ov); }, &ignored);
    if (error == ERROR_PIPE_CONNECTED) error = 0;  // the client came before the call
    if (error == ERROR_NO_DATA) {
      // The client came and went already; make room for the next one.
      ::DisconnectNamedPipe(pipe);
      continue;
    }
    if (error != 0) return error;
    ULONG clientProcess = 0;
    if (!::GetNamedPipeClientProcessId(pipe, &clientProcess) || !IsSameUser(clientProcess)) {
      // As if it had never connected: the wait for a client of our own goes on.
      ::DisconnectNamedPipe(pipe);
      continue;
    }
    std::lock_guard<std::mutex> guard(impl_->linkLock);
    impl_->link = std::make_shared<Link>(pipe, false);
    return 0;
  }
}

PipeIoResult Pipe::Read(void* buffer, uint32_t size, PipeRead mode, WaitObject* stop) {
  const std::shared_ptr<Link> link = impl_->CurrentLink();
  if (!link || link->ended.load()) return {kErrorPipeNotConnected, 0};
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    DWORD got = 0;
    const HANDLE file = link->handle;
    const uint32_t error = RunOverlapped(
        file, impl_->readEvent.get(), stop, kInfinite,
        [file, bytes, done, size](OVERLAPPED* ov) {
          return ::ReadFile(file, bytes + done, size - done, nullptr, ov);
        },
        &got);
    done += got;
    // ERROR_MORE_DATA: a message longer than the room left, its rest left for the next read.
    if (error != 0) return {error, done};
    if (mode == PipeRead::kWhole) return {done == size ? 0u : kErrorInvalidData, done};
    if (got > 0 && mode == PipeRead::kSome) break;
  }
  return {0, done};
}

PipeIoResult Pipe::Write(const void* data, uint32_t size, WaitObject* stop) {
  const std::shared_ptr<Link> link = impl_->CurrentLink();
  if (!link || link->ended.load()) return {kErrorPipeNotConnected, 0};
  const char* bytes = static_cast<const char*>(data);
  uint32_t done = 0;
  while (done < size) {
    DWORD put = 0;
    const HANDLE file = link->handle;
    const uint32_t error = RunOverlapped(
        file, impl_->writeEvent.get(), stop, kInfinite,
        [file, bytes, done, size](OVERLAPPED* ov) {
          return ::WriteFile(file, bytes + done, size - done, nullptr, ov);
        },
        &put);
    done += put;
    if (error != 0) return {error, done};
    if (put == 0) return {kErrorBrokenPipe, done};
  }
  return {0, done};
}

PipeIoResult Pipe::WriteFrame(const void* head, uint32_t headSize, const void* body,
                              uint32_t bodySize, WaitObject* stop) {
  const PipeIoResult first = Write(head, headSize, stop);
  if (first.error != 0) return first;
  const PipeIoResult second = Write(body, bodySize, stop);
  return {second.error, first.bytes + second.bytes};
}

void Pipe::Disconnect() {
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> guard(impl_->linkLock);
    link.swap(impl_->link);
  }
  if (!link) return;
  link->ended.store(true);
  // I/O still running on the link, on any thread, fails now.
  ::CancelIoEx(link->handle, nullptr);
  if (impl_->isServer) ::DisconnectNamedPipe(link->handle);
}

void Pipe::Close() {
  if (!impl_->isServer) {
    Disconnect();
    return;
  }
  // The instance is closed, not disconnected first, so that a client sees its server gone
  // (ERROR_BROKEN_PIPE) rather than a disconnection.
  std::shared_ptr<Link> link;
  {
    std::lock_guard<std::mutex> guard(impl_->linkLock);
    link.swap(impl_->link);
  }
  if (link) link->ended.store(true);
  if (impl_->server != INVALID_HANDLE_VALUE) {
    ::CancelIoEx(impl_->server, nullptr);
    ::CloseHandle(impl_->server);
    impl_->server = INVALID_HANDLE_VALUE;
  }
}

}  // namespace platform
