// A program in a child process, as a test's far end, its host or a person at a terminal runs it:
// its arguments, on POSIX also changes to the environment it inherits; its standard input a pipe
// that the test writes and closes; its standard output read on a thread of its own, handed on
// line by line and kept whole; its standard error kept the same way when asked for, else it goes
// where the test's own goes (ctest's log shows it). Standard input is closed with the object; a
// child that has not ended 5 s later is killed. Use from one test thread; the line and end
// handlers run on the reading thread.
//
// Only the standard library and the system's calls: the programs of tests/platform, which link
// nothing but the platform layer, use it too.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/wait.h"

#if !defined(_WIN32)
extern char** environ;
#endif

struct ChildProgramOptions {
  // "NAME=value" added to the environment the child inherits, and names left out of it (POSIX
  // only: on Windows a child asked for either is not started).
  std::vector<std::string> env;
  std::vector<std::string> unset;
  // Standard error kept (ChildProgram::errors, WaitForErrors) rather than passed on.
  bool keepErrors = false;
  // Every line of standard output, without its line end, and once after the last.
  std::function<void(const std::string&)> onLine;
  std::function<void()> onEnd;
};

class ChildProgram {
 public:
  using Options = ChildProgramOptions;
  using LineHandler = std::function<void(const std::string&)>;
  using EndHandler = std::function<void()>;

  ChildProgram(const std::string& path, const std::vector<std::string>& args,
               Options options = Options())
      : options_(std::move(options)) {
    Start(path, args);
  }
  ChildProgram(const std::string& path, const std::vector<std::string>& args, LineHandler onLine,
               EndHandler onEnd = EndHandler())
      : ChildProgram(path, args, LineOptions(std::move(onLine), std::move(onEnd))) {}
  ~ChildProgram() {
    CloseInput();
    WaitExit(5000);
    Reap();
    for (std::thread& reader : readers_) {
      if (reader.joinable()) reader.join();
    }
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return started_; }

  // Writes to the child's standard input; false once that is closed or the child has gone.
  bool Write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const long n = WriteSome(text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool WriteLine(const std::string& line) { return Write(line + "\n"); }
  // Ends the child's standard input.
  void CloseInput() {
#if defined(_WIN32)
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
#else
    if (input_ >= 0) ::close(input_);
    input_ = -1;
#endif
  }

  // What the child wrote to standard output, and with keepErrors to standard error, so far.
  std::string output() const { return Text(kOutput); }
  std::string errors() const { return Text(kErrors); }
  // Waits until `text` has come on standard output (standard error) or the bound has passed.
  bool WaitForOutput(const std::string& text,
                     std::chrono::steady_clock::duration bound = kTestWait) const {
    return WaitUntil([&] { return Text(kOutput).find(text) != std::string::npos; }, bound);
  }
  bool WaitForErrors(const std::string& text,
                     std::chrono::steady_clock::duration bound = kTestWait) const {
    return WaitUntil([&] { return Text(kErrors).find(text) != std::string::npos; }, bound);
  }

  // Ends the child at once, as a crash would (Windows: with exit code 137, as 128 + SIGKILL).
  void Kill() {
#if defined(_WIN32)
    if (process_ != nullptr) ::TerminateProcess(process_, 137);
#else
    Signal(SIGKILL);
#endif
  }
#if !defined(_WIN32)
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // SIGTERM, then WaitExit.
  int Stop() {
    Signal(SIGTERM);
    return WaitExit();
  }
#endif

  // Waits at most timeoutMs for the child to end, and then for what it wrote to have been read.
  // Its exit code, 128 + the signal that ended it (POSIX; endedBySignal() tells the two apart),
  // or -1 while it still runs.
  int WaitExit(int timeoutMs = kTestWaitSeconds * 1000) {
    if (!Ended(std::chrono::milliseconds(timeoutMs))) return -1;
    // The pipes close as the child ends, unless a child of its own still holds them.
    WaitUntil([this] { return ReadersDone(); }, std::chrono::seconds(5));
    return exitCode_;
  }
  bool endedBySignal() const { return endedBySignal_; }

 private:
  enum Stream { kOutput = 0, kErrors = 1 };

  static Options LineOptions(LineHandler onLine, EndHandler onEnd) {
    Options options;
    options.onLine = std::move(onLine);
    options.onEnd = std::move(onEnd);
    return options;
  }

  std::string Text(Stream stream) const {
    std::lock_guard<std::mutex> guard(lock_);
    return text_[stream];
  }
  bool ReadersDone() const {
    std::lock_guard<std::mutex> guard(lock_);
    return readersDone_ == readerCount_;
  }

  // What a reader read: kept, and on standard output each complete line handed on.
  void Take(Stream stream, const char* data, size_t size) {
    std::vector<std::string> lines;
    {
      std::lock_guard<std::mutex> guard(lock_);
      text_[stream].append(data, size);
      if (stream != kOutput) return;
      pending_.append(data, size);
      size_t end = 0;
      while ((end = pending_.find('\n')) != std::string::npos) {
        lines.push_back(pending_.substr(0, end));
        pending_.erase(0, end + 1);
      }
    }
    if (options_.onLine) {
      for (const std::string& line : lines) options_.onLine(line);
    }
  }
  void ReaderDone(Stream stream) {
    if (stream == kOutput && options_.onEnd) options_.onEnd();
    std::lock_guard<std::mutex> guard(lock_);
    ++readersDone_;
  }

#if defined(_WIN32)
  static std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
  }
  // One argument as the child's command line parser reads it back (no quotes or backslashes
  // before quotes in what the tests pass).
  static std::wstring Quoted(const std::string& arg) { return L"\"" + Widen(arg) + L"\""; }

  void Start(const std::string& path, const std::vector<std::string>& args) {
    if (!options_.env.empty() || !options_.unset.empty()) return;
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, childErr = nullptr;
    HANDLE out[2] = {nullptr, nullptr};
    const int streams = options_.keepErrors ? 2 : 1;
    bool piped = ::CreatePipe(&childIn, &input_, &inherit, 0) != 0;
    piped = piped && ::CreatePipe(&out[kOutput], &childOut, &inherit, 0) != 0;
    if (streams == 2) piped = piped && ::CreatePipe(&out[kErrors], &childErr, &inherit, 0) != 0;
    if (piped) {
      // Only the child's ends go to the child.
      ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
      for (HANDLE h : out) {
        if (h != nullptr) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
      }
      std::wstring command = Quoted(path);
      for (const std::string& a : args) command += L" " + Quoted(a);
      STARTUPINFOW startup{};
      startup.cb = sizeof(startup);
      startup.dwFlags = STARTF_USESTDHANDLES;
      startup.hStdInput = childIn;
      startup.hStdOutput = childOut;
      startup.hStdError = streams == 2 ? childErr : ::GetStdHandle(STD_ERROR_HANDLE);
      PROCESS_INFORMATION info{};
      const std::wstring program = Widen(path);
      if (::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE,
                           CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
        ::CloseHandle(info.hThread);
        process_ = info.hProcess;
      }
    }
    for (HANDLE h : {childIn, childOut, childErr}) {
      if (h != nullptr) ::CloseHandle(h);
    }
    if (process_ == nullptr) {
      CloseInput();
      for (HANDLE h : out) {
        if (h != nullptr) ::CloseHandle(h);
      }
      return;
    }
    started_ = true;
    readerCount_ = streams;
    for (int i = 0; i < streams; ++i) {
      const Stream stream = static_cast<Stream>(i);
      const HANDLE pipe = out[i];
      readers_.emplace_back([this, stream, pipe] { Read(stream, pipe); });
    }
  }

  void Read(Stream stream, HANDLE pipe) {
    std::vector<char> buffer(65536);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
          got == 0) {
        break;
      }
      Take(stream, buffer.data(), got);
    }
    ::CloseHandle(pipe);
    ReaderDone(stream);
  }

  long WriteSome(const char* data, size_t size) {
    DWORD n = 0;
    if (input_ == nullptr ||
        !::WriteFile(input_, data, static_cast<DWORD>(size), &n, nullptr)) {
      return -1;
    }
    return static_cast<long>(n);
  }

  bool Ended(std::chrono::milliseconds bound) {
    if (process_ == nullptr) return started_;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(bound.count())) != WAIT_OBJECT_0) {
      return false;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    ::CloseHandle(process_);
    process_ = nullptr;
    exitCode_ = static_cast<int>(code);
    return true;
  }

  // Kills a child that still runs and waits for it.
  void Reap() {
    if (process_ == nullptr) return;
    ::TerminateProcess(process_, 137);
    ::WaitForSingleObject(process_, INFINITE);
    ::CloseHandle(process_);
    process_ = nullptr;
  }

  HANDLE process_ = nullptr;
  HANDLE input_ = nullptr;
#else
  void Start(const std::string& path, const std::vector<std::string>& args) {
    // A line written to a child that was killed must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    const int streams = options_.keepErrors ? 2 : 1;
    int in[2] = {-1, -1};
    int out[2][2] = {{-1, -1}, {-1, -1}};
    bool piped = ::pipe2(in, O_CLOEXEC) == 0;
    for (int i = 0; i < streams; ++i) piped = piped && ::pipe2(out[i], O_CLOEXEC) == 0;
    if (piped) {
      std::vector<std::string> argText{path};
      argText.insert(argText.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& a : argText) argv.push_back(&a[0]);
      argv.push_back(nullptr);
      std::vector<std::string> envText;
      std::vector<char*> envp;
      char** environment = environ;
      if (!options_.env.empty() || !options_.unset.empty()) {
        for (char** e = environ; *e != nullptr; ++e) {
          bool keep = true;
          for (const std::string& name : options_.unset) {
            keep = keep && std::strncmp(*e, (name + "=").c_str(), name.size() + 1) != 0;
          }
          if (keep) envText.push_back(*e);
        }
        envText.insert(envText.end(), options_.env.begin(), options_.env.end());
        for (std::string& e : envText) envp.push_back(&e[0]);
        envp.push_back(nullptr);
        environment = envp.data();
      }
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, in[0], 0);
      for (int i = 0; i < streams; ++i) {
        posix_spawn_file_actions_adddup2(&actions, out[i][1], 1 + i);
      }
      if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environment) != 0) {
        pid_ = -1;
      }
      posix_spawn_file_actions_destroy(&actions);
    }
    for (int fd : {in[0], out[0][1], out[1][1]}) {
      if (fd >= 0) ::close(fd);
    }
    input_ = in[1];
    if (pid_ <= 0) {
      CloseInput();
      for (int i = 0; i < streams; ++i) {
        if (out[i][0] >= 0) ::close(out[i][0]);
      }
      return;
    }
    started_ = true;
    readerCount_ = streams;
    for (int i = 0; i < streams; ++i) {
      const Stream stream = static_cast<Stream>(i);
      const int fd = out[i][0];
      readers_.emplace_back([this, stream, fd] { Read(stream, fd); });
    }
  }

  void Read(Stream stream, int fd) {
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      Take(stream, buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    ReaderDone(stream);
  }

  long WriteSome(const char* data, size_t size) {
    if (input_ < 0) return -1;
    for (;;) {
      const ssize_t n = ::write(input_, data, size);
      if (n < 0 && errno == EINTR) continue;
      return static_cast<long>(n);
    }
  }

  bool Ended(std::chrono::milliseconds bound) {
    if (pid_ <= 0) return started_;
    int status = 0;
    if (!WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, bound)) {
      return false;
    }
    pid_ = -1;
    endedBySignal_ = WIFSIGNALED(status);
    exitCode_ = endedBySignal_ ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
    return true;
  }

  // Kills a child that still runs and waits for it.
  void Reap() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
#endif

  Options options_;
  bool started_ = false;
  int exitCode_ = -1;
  bool endedBySignal_ = false;
  mutable std::mutex lock_;
  std::string text_[2];
  std::string pending_;
  int readerCount_ = 0;
  int readersDone_ = 0;
  // Last: the reading threads use the members above.
  std::vector<std::thread> readers_;
};
