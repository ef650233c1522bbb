// The pipe as a Unix domain stream socket. See platform/pipe.h for the rules both backends keep.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/thread/mutex.hpp>
#include <cstring>
#include <string>

#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/pipe.h"
#include "platform/posix/sync_posix.h"
#include "platform/text.h"

namespace platform {

namespace {

// Carries a byte stream between processes of one user through a socket file whose path both ends
// derive from the same pipe name. A server binds and listens in CreateServer, takes one client at
// a time in Accept and frees the place with Disconnect, while a client gets its link in
// OpenClient. Read and WriteFrame copy the shared link under linkLock and then work without the
// lock. Descriptors are non-blocking, so waiting happens in WaitFd, where a stop object can end
// it. The lock does not cover listenFd, so Close belongs after Accept has returned.
constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";
constexpr uint32_t kErrorInvalidHandle = 6;
constexpr uint32_t kErrorNotEnoughMemory = 8;
constexpr uint32_t kErrorGenFailure = 31;
constexpr int kListenBacklog = 16;

#ifdef MSG_NOSIGNAL
// Without MSG_NOSIGNAL a write to a peer that has gone raises SIGPIPE, which by default ends the
// process; with it the send fails with EPIPE.
constexpr int kSendFlags = MSG_NOSIGNAL | MSG_DONTWAIT;
#else
constexpr int kSendFlags = MSG_DONTWAIT;
#endif

uint32_t ErrorFromErrno(int error) {
  switch (error) {
    case EPIPE:
    case ECONNRESET:
    case ENOTCONN:
    case ESHUTDOWN:
      return kErrorBrokenPipe;
    // A missing file and a socket file nobody listens on look alike to a client: there is no
    // server.
    case ENOENT:
    case ECONNREFUSED:
      return kErrorFileNotFound;
    case EACCES:
    case EPERM:
      return kErrorAccessDenied;
    case EADDRINUSE:
    // A non-blocking connect gets EAGAIN when the listener's backlog is full, hence busy. Accept,
    // Read and WriteFrame handle their own EAGAIN before they come here.
    case EAGAIN:
      return kErrorPipeBusy;
    case ENAMETOOLONG:
      return kErrorInvalidName;
    case EBADF:
    case ENOTSOCK:
      return kErrorInvalidHandle;
    case ENOMEM:
    case ENOBUFS:
      return kErrorNotEnoughMemory;
    default:
      return kErrorGenFailure;
  }
}

// UTF-8 of the pipe's own name; empty when the name cannot be a file name in the folder.
std::string FileNameFor(const std::u16string& fullName) {
  const std::u16string prefix(kPipePrefix);
  // The prefix is 9 characters and must match exactly, case included. The bare prefix is refused
  // too, as it leaves no name.
  if (fullName.size() <= prefix.size() || fullName.compare(0, prefix.size(), prefix) != 0) {
    return std::string();
  }
  // Two names that differ only in an unpaired surrogate would share one file: refuse them.
  const std::u16string name = fullName.substr(prefix.size());
  if (HasUnpairedSurrogate(name)) return std::string();
  std::string out = ToUtf8(name);
  // The length 3 is given so that the zero byte belongs to the set. A slash would lead into
  // another folder, and a zero byte would cut the path short in sun_path.
  if (out.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return std::string();
  if (out == "." || out == "..") return std::string();
  return out;
}

// The fallback folder is shared /tmp, so it must be ours alone before a socket goes into it.
uint32_t EnsurePrivateFolder(const std::string& folder) {
  // A folder that already exists is no error here; the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return ErrorFromErrno(errno);
  struct stat info;
  // lstat does not follow a symbolic link, so a link put in the folder's place fails the S_ISDIR
  // test.
  if (::lstat(folder.c_str(), &info) != 0) return ErrorFromErrno(errno);
  // No permission bit for group or others may be set: 0755 & 077 leaves 055 and is refused, 0700
  // leaves 0.
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
    return kErrorAccessDenied;
  }
  return 0;
}

// Fills both outputs and returns 0. The path can be set even on failure, when it proves too long,
// so callers must go by the result. May create the fallback folder on the way.
uint32_t SocketAddressFor(const std::u16string& fullName, sockaddr_un* address, std::string* path) {
  const std::string file = FileNameFor(fullName);
  if (file.empty()) return kErrorInvalidName;
  std::string folder;
  const char* runtime = ::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] != '\0') {
    folder = runtime;
  } else {
    folder = "/tmp/loam-" + std::to_string(::geteuid());
    const uint32_t error = EnsurePrivateFolder(folder);
    if (error != 0) return error;
  }
  *path = folder + "/" + file;
  std::memset(address, 0, sizeof(*address));
  address->sun_family = AF_UNIX;
  // Keeps room for the closing zero that the copy below includes: where sun_path has 108 bytes,
  // the longest path is 107.
  if (path->size() >= sizeof(address->sun_path)) return kErrorInvalidName;
  std::memcpy(address->sun_path, path->c_str(), path->size() + 1);
  return 0;
}

// Asks the kernel, not the peer, who is at the other end. A failed query counts as another user.
bool PeerIsSameUser(int fd) {
#if defined(SO_PEERCRED)
  struct ucred cred;
  socklen_t length = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

void NoSigPipe(int fd) {
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof(on));
#else
  (void)fd;
#endif
}

// Close-on-exec matters for the link's end: a copy inherited by another program would keep the
// connection open after this process closed its own.
int NewSocket() {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) NoSigPipe(fd);
  return fd;
}

// Waits until `fd` has `events` or `stop` is signalled (the stop object wins when both are).
// 0, kPipeInterrupted, kErrorTimeout or an error.
uint32_t WaitFd(int fd, short events, WaitObject* stop, uint32_t timeoutMs) {
  WaitObject* objects[1] = {stop};
  const size_t count = stop != nullptr ? 1 : 0;
  short revents = 0;
  const uint32_t result =
      posix::WaitForObjectsOrFd(objects, count, fd, events, timeoutMs, &revents);
  // The descriptor's index equals count: with a stop object 0 means stop and 1 the descriptor,
  // without one 0 is the descriptor. A hang-up or error also counts as ready, and the socket call
  // that follows then reports it.
  if (result == count) return (revents & POLLNVAL) ? kErrorInvalidHandle : 0;
  if (result == kWaitTimeout) return kErrorTimeout;
  if (result < count) return kPipeInterrupted;
  return kErrorGenFailure;
}

// One link. The descriptor is closed only when the last thread using it lets go, so that a
// Disconnect on the reader thread never pulls the number from under a write in progress.
struct Link {
  explicit Link(int descriptor) : fd(descriptor) {}
  ~Link() { ::close(fd); }
  // A copy would close the same descriptor number twice, the second time perhaps one already
  // reused elsewhere.
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  int fd;
};

}  // namespace

struct Pipe::Impl {
  bool isServer = false;
  int listenFd = -1;
  std::string path;
  // With the inode, identifies the socket file this server made, since another file may later
  // stand under the same path.
  dev_t device = 0;
  ino_t inode = 0;
  // Guards the link pointer alone; it is not held during socket calls.
  boost::mutex linkLock;
  std::shared_ptr<Link> link;

  // The returned copy keeps the descriptor open even if Disconnect drops the link meanwhile.
  std::shared_ptr<Link> CurrentLink() {
    boost::mutex::scoped_lock guard(linkLock);
    return link;
  }
};

Pipe::Pipe(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Close throws only where boost::mutex::lock does: for a corrupt mutex or one this thread holds.
Pipe::~Pipe() { Close(); }  // NOLINT(bugprone-exception-escape): as above

std::unique_ptr<Pipe> Pipe::CreateServer(const std::u16string& fullName) {
  sockaddr_un address;
  std::string path;
  uint32_t error = SocketAddressFor(fullName, &address, &path);
  if (error != 0) {
    SetLastError(error);
    return nullptr;
  }
  const int fd = NewSocket();
  if (fd < 0) {
    SetLastError(ErrorFromErrno(errno));
    return nullptr;
  }
  const sockaddr* raw = reinterpret_cast<const sockaddr*>(&address);
  if (::bind(fd, raw, sizeof(address)) != 0) {
    if (errno != EADDRINUSE) {
      // errno is read before close, which may overwrite it.
      error = ErrorFromErrno(errno);
      ::close(fd);
      SetLastError(error);
      return nullptr;
    }
    // A file is in the way. Only a socket that no server answers on is ours to replace.
    struct stat info;
    bool stale = false;
    if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
      const int probe = NewSocket();
      if (probe >= 0) {
        // Only ECONNREFUSED proves that nobody listens. A successful connect means a live server,
        // and EAGAIN one with a full backlog.
        stale = ::connect(probe, raw, sizeof(address)) != 0 && errno == ECONNREFUSED;
        ::close(probe);
      }
    }
    // The order counts: the file is removed only once found stale, and bind is tried just once
    // more. If another server takes the path in between, the result is busy.
    if (!stale || ::unlink(path.c_str()) != 0 || ::bind(fd, raw, sizeof(address)) != 0) {
      ::close(fd);
      SetLastError(kErrorPipeBusy);
      return nullptr;
    }
  }
  struct stat info;
  // The mode is narrowed before listen, while connects are still refused. The path is examined,
  // not the descriptor, because fstat on a socket does not give the file's inode.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, kListenBacklog) != 0 ||
      ::stat(path.c_str(), &info) != 0) {
    error = ErrorFromErrno(errno);
    ::unlink(path.c_str());
    ::close(fd);
    SetLastError(error);
    return nullptr;
  }
  std::unique_ptr<Impl> impl(new Impl);
  impl->isServer = true;
  impl->listenFd = fd;
  impl->path = path;
  impl->device = info.st_dev;
  impl->inode = info.st_ino;
  return std::unique_ptr<Pipe>(new Pipe(std::move(impl)));
}

std::string Pipe::Location(const std::u16string& fullName) {
  sockaddr_un address;
  std::string path;
  return SocketAddressFor(fullName, &address, &path) == 0 ? path : std::string();
}

// Makes a single attempt and does not wait for a server to appear. On failure *out is left
// untouched.
uint32_t Pipe::OpenClient(const std::u16string& fullName, std::unique_ptr<Pipe>* out) {
  sockaddr_un address;
  std::string path;
  uint32_t error = SocketAddressFor(fullName, &address, &path);
  if (error != 0) return error;
  const int fd = NewSocket();
  if (fd < 0) return ErrorFromErrno(errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    error = ErrorFromErrno(errno);
    ::close(fd);
    return error;
  }
  if (!PeerIsSameUser(fd)) {
    ::close(fd);
    return kErrorAccessDenied;
  }
  std::unique_ptr<Impl> impl(new Impl);
  impl->link = std::make_shared<Link>(fd);
  out->reset(new Pipe(std::move(impl)));
  return 0;
}

uint32_t Pipe::Accept(WaitObject* stop, uint32_t timeoutMs) {
  if (!impl_->isServer || impl_->listenFd < 0) return kErrorInvalidHandle;
  // A link already in place counts as success, so Disconnect must come before the next client can
  // be taken.
  if (impl_->CurrentLink()) return 0;
  const uint32_t start = GetTickCount();
  for (;;) {
    // Counted from one start, so refused or vanished clients do not lengthen the wait.
    const uint32_t left = TimeLeftMs(GetTickCount(), start, timeoutMs);
    if (left == 0) return kErrorTimeout;
    const uint32_t waited = WaitFd(impl_->listenFd, POLLIN, stop, left);
    if (waited != 0) return waited;
    const int fd = ::accept4(impl_->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // The client can be gone again between the poll and the accept; that only sends us back to
      // waiting.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return ErrorFromErrno(errno);
    }
    if (!PeerIsSameUser(fd)) {
      // As if it had never connected: the wait for a client of our own goes on.
      ::close(fd);
      continue;
    }
    // Accepted sockets do not come from NewSocket, so they need this call of their own.
    NoSigPipe(fd);
    boost::mutex::scoped_lock guard(impl_->linkLock);
    impl_->link = std::make_shared<Link>(fd);
    return 0;
  }
}

// Returns after the first bytes in kSome mode, otherwise once size bytes are in. On failure the
// count tells how much of the buffer was already filled.
PipeIoResult Pipe::Read(void* buffer, uint32_t size, PipeRead mode, WaitObject* stop) {
  const std::shared_ptr<Link> link = impl_->CurrentLink();
  if (!link) return {kErrorPipeNotConnected, 0};
  char* bytes = static_cast<char*>(buffer);
  uint32_t done = 0;
  while (done < size) {
    // Waiting before each recv lets a signalled stop win even while data is ready.
    const uint32_t waited = WaitFd(link->fd, POLLIN, stop, kInfinite);
    if (waited != 0) return {waited, done};
    const ssize_t got = ::recv(link->fd, bytes + done, size - done, MSG_DONTWAIT);
    if (got > 0) {
      done += static_cast<uint32_t>(got);
      if (mode == PipeRead::kSome) break;
      continue;
    }
    // Since at least one byte was asked for, 0 means the peer has ended the stream.
    if (got == 0) return {kErrorBrokenPipe, done};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return {ErrorFromErrno(errno), done};
  }
  return {0, done};
}

PipeIoResult Pipe::Write(const void* data, uint32_t size, WaitObject* stop) {
  return WriteFrame(data, size, nullptr, 0, stop);
}

// Sends head and body as one run of bytes without joining them in memory. No lock spans the whole
// frame, so callers must keep to one writer at a time, and the two sizes together must fit in 32
// bits.
PipeIoResult Pipe::WriteFrame(const void* head, uint32_t headSize, const void* body,
                              uint32_t bodySize, WaitObject* stop) {
  const std::shared_ptr<Link> link = impl_->CurrentLink();
  if (!link) return {kErrorPipeNotConnected, 0};
  iovec parts[2] = {{const_cast<void*>(head), headSize}, {const_cast<void*>(body), bodySize}};
  const uint32_t size = headSize + bodySize;
  uint32_t done = 0;
  while (done < size) {
    // What is left of the two parts after `done` bytes.
    iovec left[2];
    int count = 0;
    uint32_t skip = done;
    for (const iovec& part : parts) {
      // With a head of 4, a body of 10 and 6 bytes done, the head is passed over, skip drops to 2
      // and 8 bytes of body remain. An empty part is passed over as well, such as the null body
      // from Write.
      if (skip >= part.iov_len) {
        skip -= static_cast<uint32_t>(part.iov_len);
        continue;
      }
      left[count].iov_base = static_cast<char*>(part.iov_base) + skip;
      left[count].iov_len = part.iov_len - skip;
      skip = 0;
      ++count;
    }
    msghdr message{};
    message.msg_iov = left;
    message.msg_iovlen = static_cast<size_t>(count);
    // Sending comes first and waiting only when the socket buffer is full, so stop is not looked
    // at while the data keeps flowing.
    const ssize_t put = ::sendmsg(link->fd, &message, kSendFlags);
    if (put > 0) {
      done += static_cast<uint32_t>(put);
      continue;
    }
    if (put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const uint32_t waited = WaitFd(link->fd, POLLOUT, stop, kInfinite);
      if (waited != 0) return {waited, done};
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    // A send of 0 bytes is treated as a broken pipe, or the loop would spin without progress.
    return {put < 0 ? ErrorFromErrno(errno) : kErrorBrokenPipe, done};
  }
  return {0, done};
}

void Pipe::Disconnect() {
  std::shared_ptr<Link> link;
  {
    boost::mutex::scoped_lock guard(impl_->linkLock);
    // Taking the pointer out under the lock makes a second call find nothing, and a final close of
    // the descriptor happens after the lock is released.
    link.swap(impl_->link);
  }
  // shutdown, not close: a thread still polling this link wakes up and fails.
  if (link) ::shutdown(link->fd, SHUT_RDWR);
}

void Pipe::Close() {
  Disconnect();
  if (impl_->listenFd >= 0) {
    // Remove the file only while it is still the one this server made.
    struct stat info;
    if (::lstat(impl_->path.c_str(), &info) == 0 && info.st_dev == impl_->device &&
        info.st_ino == impl_->inode) {
      ::unlink(impl_->path.c_str());
    }
    ::close(impl_->listenFd);
    // Makes a repeated Close, as from the destructor, skip this part, and makes Accept refuse.
    impl_->listenFd = -1;
  }
}

}  // namespace platform
