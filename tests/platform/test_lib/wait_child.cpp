// qel_test_child, a child process for the platform tests:
//   qel_test_child FILE             runs while FILE exists, at most 60 seconds
//   qel_test_child --exit-running LIB
//                                   loads the unload test library LIB, starts its threads (one
//                                   never ends) and lets the process end with them running
//   qel_test_child --orphan-pipe NAME FILE [--keep-creator]
//                                   starts a child of its own that makes the server end of the
//                                   pipe NAME, hands it to a child of its own, which serves it
//                                   (accepts and drops every client) while FILE exists, at most 60
//                                   seconds, and ends; then this process ends too. The pipe
//                                   outlives the process that made it, as with a launcher that
//                                   left. With --keep-creator the server also holds its maker's
//                                   handle, so that the ended process can still be looked at.
//                                   (Wine keeps an ended process while its parent runs, which
//                                   Windows does not: the maker's parent ends right after it.)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// The platform layer's names, not the system's macros.
#undef GetModuleFileName
#undef LoadLibrary

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/module.h"
#include "support/wait.h"
#include "unload_lib.h"

namespace {

bool Running(const char* file, std::chrono::steady_clock::time_point deadline) {
  return std::filesystem::exists(file) && std::chrono::steady_clock::now() < deadline;
}

// Runs this program again with `args` and, when `wait`, waits for it and returns its exit code.
int RunSelf(const std::string& args, bool inherit, bool wait) {
  wchar_t program[MAX_PATH] = {};
  ::GetModuleFileNameW(nullptr, program, MAX_PATH);
  std::wstring command =
      L"\"" + std::wstring(program) + L"\" " + std::wstring(args.begin(), args.end());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION child{};
  if (!::CreateProcessW(nullptr, &command[0], nullptr, nullptr, inherit ? TRUE : FALSE, 0,
                        nullptr, nullptr, &startup, &child)) {
    return 6;
  }
  ::CloseHandle(child.hThread);
  DWORD code = 0;
  if (wait) {
    ::WaitForSingleObject(child.hProcess, INFINITE);
    ::GetExitCodeProcess(child.hProcess, &code);
  }
  ::CloseHandle(child.hProcess);
  return static_cast<int>(code);
}

int MakeOrphanPipe(const std::string& name, const char* file, bool keepCreator) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const std::wstring wide(name.begin(), name.end());
  const HANDLE pipe = ::CreateNamedPipeW(
      wide.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 4096, 4096, 0, &inherit);
  if (pipe == INVALID_HANDLE_VALUE) return 4;
  HANDLE self = nullptr;
  if (keepCreator && !::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentProcess(),
                                        ::GetCurrentProcess(), &self, SYNCHRONIZE, TRUE, 0)) {
    return 5;
  }
  return RunSelf("--serve-pipe " + std::to_string(reinterpret_cast<uintptr_t>(pipe)) + " \"" +
                     file + "\" " + std::to_string(reinterpret_cast<uintptr_t>(self)),
                 true, false);
}

int ServePipe(HANDLE pipe, const char* file) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  while (Running(file, deadline)) {
    OVERLAPPED connect{};
    connect.hEvent = event;
    ::ResetEvent(event);
    bool connected = ::ConnectNamedPipe(pipe, &connect) != 0;
    if (!connected) {
      const DWORD error = ::GetLastError();
      connected = error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA;
      if (error == ERROR_IO_PENDING) {
        while (!connected && Running(file, deadline)) {
          connected = ::WaitForSingleObject(event, 20) == WAIT_OBJECT_0;
        }
        if (!connected) ::CancelIoEx(pipe, &connect);
        DWORD ignored = 0;
        ::GetOverlappedResult(pipe, &connect, &ignored, TRUE);
      }
    }
    ::DisconnectNamedPipe(pipe);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  const std::string mode = argv[1];
  if (mode == "--exit-running") {
    if (argc < 3) return 2;
    static UnloadRecord record;
    platform::ModuleHandle lib = platform::LoadLibrary(std::filesystem::path(argv[2]).u16string());
    auto start = reinterpret_cast<UnloadStart>(platform::GetProcAddress(lib, "qel_unload_start"));
    if (start == nullptr || start(&record, 1, 1) == 0) return 3;
    return 0;  // the library's threads still run
  }
  if (mode == "--orphan-pipe" || mode == "--make-pipe") {
    if (argc < 4) return 2;
    const bool keepCreator = argc > 4 && std::string(argv[4]) == "--keep-creator";
    if (mode == "--make-pipe") return MakeOrphanPipe(argv[2], argv[3], keepCreator);
    return RunSelf(std::string("--make-pipe ") + argv[2] + " \"" + argv[3] + "\"" +
                       (keepCreator ? " --keep-creator" : ""),
                   false, true);
  }
  if (mode == "--serve-pipe") {
    if (argc < 4) return 2;
    // The creator's handle, when given, is only held: it keeps the ended process there.
    return ServePipe(reinterpret_cast<HANDLE>(std::strtoull(argv[2], nullptr, 10)), argv[3]);
  }
  const char* file = argv[1];
  WaitUntil([file] { return !std::filesystem::exists(file); }, std::chrono::seconds(60),
            std::chrono::milliseconds(10));
  return 0;
}
