// A byte transport between two processes of the same user, named like a Windows pipe.
//
// The full name is "\\.\pipe\" followed by the pipe's own name. On Windows it is a named pipe
// with overlapped I/O; on POSIX a Unix domain stream socket whose file is
// $XDG_RUNTIME_DIR/<own name>, or /tmp/loam-<uid>/<own name> (a folder of the user's own, mode
// 0700) when XDG_RUNTIME_DIR is unset or empty. Both ends accept only a peer of the same user.
//
// Results are Windows error numbers on every platform. Every blocking call takes a stop object
// (an event of sync.h, may be null); when it is signalled the call ends with kPipeInterrupted
// without waiting for the other side.
//
// Windows specifics: the server's pipe is message-type and read in message mode, so each write
// of the client arrives as one message, and a read that gets only part of a longer message
// returns those bytes with ERROR_MORE_DATA (234); the client reads in byte mode. Between two
// links of a server (after Disconnect, before the next Accept) clients are told kErrorPipeBusy.
//
// Threads: one thread may read while another writes on the same pipe; Accept, Read and
// Disconnect belong to one thread (the reader), Write to one other. Close and the destructor
// run after both have finished with the pipe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/sync.h"

namespace platform {

constexpr uint32_t kErrorFileNotFound = 2;        // no server on that name
constexpr uint32_t kErrorAccessDenied = 5;        // folder or peer of another user
constexpr uint32_t kErrorInvalidData = 13;        // a PipeRead::kWhole read came up short
constexpr uint32_t kErrorInvalidName = 123;       // name that does not fit the path rule
constexpr uint32_t kErrorBrokenPipe = 109;        // the other side has gone
constexpr uint32_t kErrorPipeBusy = 231;          // another server owns the name
constexpr uint32_t kErrorPipeNotConnected = 233;  // no link on this pipe
constexpr uint32_t kPipeInterrupted = 995;        // ERROR_OPERATION_ABORTED: the stop object fired
constexpr uint32_t kErrorTimeout = 1460;

enum class PipeRead {
  // Up to `size` bytes, at least one: what the next read returns.
  kSome,
  // All `size` bytes, however the peer split its writes. A message that holds more than is still
  // wanted fails the read with ERROR_MORE_DATA: the peer did not frame its data as we read it.
  kExact,
  // `size` bytes that the peer wrote as one, as a length prefix is read. Windows: one read, which
  // fails with ERROR_MORE_DATA on a longer message and with kErrorInvalidData when it returns
  // fewer bytes. A stream keeps no boundaries, so on POSIX this is kExact.
  kWhole,
};

struct PipeIoResult {
  uint32_t error;  // 0 on success
  uint32_t bytes;  // bytes moved, also on failure
};

class Pipe {
 public:
  // Server side: creates the pipe under fullName. Null on failure, with the last error set
  // (kErrorPipeBusy when a live server already answers on that name).
  static std::unique_ptr<Pipe> CreateServer(const std::u16string& fullName);
  // Client side: connects to a server. 0 and *out set, or the error (kErrorFileNotFound while no
  // server runs, kErrorAccessDenied for a server of another user).
  static uint32_t OpenClient(const std::u16string& fullName, std::unique_ptr<Pipe>* out);
  // Where a pipe of that name lives, for a person to find it: the socket file's path on POSIX
  // (empty when the name fits no socket file), the name itself on Windows.
  static std::string Location(const std::u16string& fullName);

  ~Pipe();  // NOLINT(bugprone-exception-escape): only a broken mutex throws
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Server: waits for one client, at most timeoutMs (kInfinite: no limit). 0 when a client of the
  // same user connected (or one still is); kErrorTimeout after the time-out; kPipeInterrupted
  // when `stop` fired; another error when waiting failed. Clients of another user are dropped
  // and the wait goes on.
  uint32_t Accept(WaitObject* stop, uint32_t timeoutMs);
  // Reads `size` bytes as `mode` says. A closed peer gives kErrorBrokenPipe.
  PipeIoResult Read(void* buffer, uint32_t size, PipeRead mode, WaitObject* stop);
  // Writes all `size` bytes: on Windows one write, so one message for the server's end.
  PipeIoResult Write(const void* data, uint32_t size, WaitObject* stop);
  // Writes a head and its body (a length prefix and its payload) as the peer reads them: on
  // Windows as two writes, so that they arrive as two messages; on POSIX, whose stream keeps no
  // boundaries, as one gathered write. `bytes` of the result counts both.
  PipeIoResult WriteFrame(const void* head, uint32_t headSize, const void* body, uint32_t bodySize,
                          WaitObject* stop);
  // Ends the current link; I/O still running on it fails. A server may Accept again.
  void Disconnect();
  // Ends the link and, for a server, gives up the name.
  void Close();

  struct Impl;

 private:
  explicit Pipe(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace platform
