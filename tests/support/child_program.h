// A program in a child process, its standard output read line by line: for tests whose far end
// or whose host is another process. Use from the test's main thread.
#pragma once

#if defined(_WIN32)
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
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace pipe_test {

// Hands each complete line of `pending` to onLine and keeps the incomplete rest.
inline void TakeLines(std::string* pending, const std::function<void(const std::string&)>& onLine) {
  size_t end = 0;
  while ((end = pending->find('\n')) != std::string::npos) {
    if (onLine) onLine(pending->substr(0, end));
    pending->erase(0, end + 1);
  }
}

#if defined(_WIN32)
// A program in a child process whose standard output is read line by line on a thread of its
// own. Standard input is closed with the object; a child that has not ended 5 s later is killed.
class ChildProgram {
 public:
  using LineHandler = std::function<void(const std::string&)>;
  using EndHandler = std::function<void()>;

  // onLine runs for every line of the child's output, onEnd once after the last, both on the
  // reading thread.
  ChildProgram(const std::string& path, const std::vector<std::string>& args, LineHandler onLine,
               EndHandler onEnd = EndHandler())
      : onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE childIn = nullptr, childOut = nullptr, output = nullptr;
    if (!::CreatePipe(&childIn, &input_, &inherit, 0)) return;
    if (!::CreatePipe(&output, &childOut, &inherit, 0)) {
      ::CloseHandle(childIn);
      CloseInput();
      return;
    }
    // Only the child's ends go to the child.
    ::SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
    std::wstring command = Quoted(path);
    for (const std::string& a : args) command += L" " + Quoted(a);
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = childIn;
    startup.hStdOutput = childOut;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    const std::wstring program = Widen(path);
    if (::CreateProcessW(program.c_str(), &command[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW,
                         nullptr, nullptr, &startup, &info)) {
      ::CloseHandle(info.hThread);
      process_ = info.hProcess;
    }
    ::CloseHandle(childIn);
    ::CloseHandle(childOut);
    if (process_ == nullptr) {
      ::CloseHandle(output);
      return;
    }
    reader_ = std::thread([this, output] { ReadLines(output); });
  }
  ~ChildProgram() {
    CloseInput();
    WaitExit(5000);
    if (process_ != nullptr) {
      ::TerminateProcess(process_, 137);
      ::WaitForSingleObject(process_, INFINITE);
      ::CloseHandle(process_);
      process_ = nullptr;
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return reader_.joinable(); }

  bool WriteLine(const std::string& line) {
    if (input_ == nullptr) return false;
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      DWORD n = 0;
      if (!::WriteFile(input_, out.data() + done, static_cast<DWORD>(out.size() - done), &n,
                       nullptr) ||
          n == 0) {
        return false;
      }
      done += n;
    }
    return true;
  }
  void CloseInput() {
    if (input_ != nullptr) ::CloseHandle(input_);
    input_ = nullptr;
  }
  // Ends the child at once, as a crash would.
  void Kill() {
    if (process_ != nullptr) ::TerminateProcess(process_, 137);
  }
  // Waits at most timeoutMs for the child to end; its exit code, or -1 while it still runs.
  int WaitExit(int timeoutMs) {
    if (process_ == nullptr) return exitCode_;
    if (::WaitForSingleObject(process_, static_cast<DWORD>(timeoutMs)) != WAIT_OBJECT_0) {
      return -1;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    ::CloseHandle(process_);
    process_ = nullptr;
    exitCode_ = static_cast<int>(code);
    return exitCode_;
  }

 private:
  static std::wstring Widen(const std::string& text) {
    return std::wstring(text.begin(), text.end());
  }
  // One argument as the child's command line parser reads it back (no quotes or backslashes
  // before quotes in what the tests pass).
  static std::wstring Quoted(const std::string& arg) { return L"\"" + Widen(arg) + L"\""; }

  void ReadLines(HANDLE pipe) {
    std::string pending;
    std::vector<char> buffer(65536);
    for (;;) {
      DWORD got = 0;
      if (!::ReadFile(pipe, buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) ||
          got == 0) {
        break;
      }
      pending.append(buffer.data(), got);
      TakeLines(&pending, onLine_);
    }
    ::CloseHandle(pipe);
    if (onEnd_) onEnd_();
  }

  LineHandler onLine_;
  EndHandler onEnd_;
  HANDLE process_ = nullptr;
  int exitCode_ = -1;
  HANDLE input_ = nullptr;
  std::thread reader_;
};
#else
// A program in a child process whose standard output is read line by line on a thread of its
// own. Standard input is closed with the object; a child that has not ended 5 s later is killed.
class ChildProgram {
 public:
  using LineHandler = std::function<void(const std::string&)>;
  using EndHandler = std::function<void()>;

  // onLine runs for every line of the child's output, onEnd once after the last, both on the
  // reading thread.
  ChildProgram(const std::string& path, const std::vector<std::string>& args, LineHandler onLine,
               EndHandler onEnd = EndHandler())
      : onLine_(std::move(onLine)), onEnd_(std::move(onEnd)) {
    // A line written to a child that was killed must fail, not end the test program.
    ::signal(SIGPIPE, SIG_IGN);
    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    if (::pipe2(toChild, O_CLOEXEC) != 0) return;
    if (::pipe2(fromChild, O_CLOEXEC) != 0) {
      ::close(toChild[0]);
      ::close(toChild[1]);
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : all) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    input_ = toChild[1];
    const int output = fromChild[0];
    if (pid_ <= 0) {
      ::close(output);
      return;
    }
    reader_ = std::thread([this, output] { ReadLines(output); });
  }
  ~ChildProgram() {
    CloseInput();
    WaitExit(5000);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;

  bool started() const { return reader_.joinable(); }

  bool WriteLine(const std::string& line) {
    if (input_ < 0) return false;
    const std::string out = line + "\n";
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::write(input_, out.data() + done, out.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  void CloseInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void Signal(int signal) {
    if (pid_ > 0) ::kill(pid_, signal);
  }
  // Ends the child at once, as a crash would.
  void Kill() { Signal(SIGKILL); }
  // Waits at most timeoutMs for the child to end; its exit code, 128 + the signal that ended
  // it, or -1 while it still runs.
  int WaitExit(int timeoutMs) {
    if (pid_ <= 0) return exitCode_;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return exitCode_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  void ReadLines(int fd) {
    std::string pending;
    char buffer[65536];
    for (;;) {
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      pending.append(buffer, static_cast<size_t>(got));
      TakeLines(&pending, onLine_);
    }
    ::close(fd);
    if (onEnd_) onEnd_();
  }

  LineHandler onLine_;
  EndHandler onEnd_;
  pid_t pid_ = -1;
  int exitCode_ = -1;
  int input_ = -1;
  std::thread reader_;
};
#endif

}  // namespace pipe_test
