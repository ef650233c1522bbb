// qel_host_simulator: loads the plug-in from an install folder the way the host does, hands it
// a host function table and replays a match script through its callbacks (docs/match-scripts.md).
//
//   qel_host_simulator --install DIR [--script FILE|-] [--swapchain-delay MS] [--size WxH]
//                      [--stay] [--plugin FILE]
//   qel_host_simulator --check [--script FILE|-]
//
// SIGINT and SIGTERM end the replay within 50 ms, also inside a wait or expectTeam step and
// while standard input sends nothing; the plug-in is then unloaded before the simulator exits.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "common/command_line.h"
#include "host/host_tables.h"
#include "host_simulator/match_player.h"
#include "host_simulator/sim_host.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitBadLine = 2;  // the same code as a usage error: the input is at fault
constexpr size_t kMaxLineBytes = 16u << 20;

std::atomic<bool> g_stop{false};  // lock-free, so a signal handler may set it
volatile std::sig_atomic_t g_signal = 0;

extern "C" void OnStopSignal(int signal) {
  g_signal = signal;
  g_stop.store(true);
}

// Without SA_RESTART, so that a blocking call (opening a FIFO) gives up with EINTR.
void CatchStopSignals() {
  struct sigaction action {};
  action.sa_handler = &OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

// The lines of a script, read from a descriptor in waits of at most 50 ms, so that a stop
// request ends even a read from a terminal or a pipe that sends nothing.
class LineReader {
 public:
  enum class Status { kLine, kEnd, kStopped, kFailed };

  explicit LineReader(int fd) : fd_(fd) {}

  Status Next(std::string* line, std::string* why) {
    for (;;) {
      const size_t newline = buffer_.find('\n', scanned_);
      if (newline != std::string::npos) {
        line->assign(buffer_, 0, newline);
        buffer_.erase(0, newline + 1);
        scanned_ = 0;
        return Status::kLine;
      }
      scanned_ = buffer_.size();
      if (ended_) {
        if (buffer_.empty()) return Status::kEnd;
        line->swap(buffer_);
        buffer_.clear();
        scanned_ = 0;
        return Status::kLine;
      }
      if (buffer_.size() > kMaxLineBytes) {
        *why = "a line longer than " + std::to_string(kMaxLineBytes >> 20) + " MiB";
        return Status::kFailed;
      }
      if (g_stop.load()) return Status::kStopped;
      pollfd ready{fd_, POLLIN, 0};
      const int n = ::poll(&ready, 1, 50);
      if (n < 0 && errno != EINTR) {
        *why = std::generic_category().message(errno);
        return Status::kFailed;
      }
      if (n <= 0) continue;
      char chunk[65536];
      const ssize_t got = ::read(fd_, chunk, sizeof chunk);
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        *why = std::generic_category().message(errno);
        return Status::kFailed;
      }
      if (got == 0) {
        ended_ = true;
      } else {
        buffer_.append(chunk, static_cast<size_t>(got));
      }
    }
  }

 private:
  int fd_;
  std::string buffer_;
  size_t scanned_ = 0;  // bytes of buffer_ known to hold no line feed
  bool ended_ = false;
};

// Exit code of a stop by signal: 128 and its number, as a shell reports it.
int StoppedCode() { return 128 + static_cast<int>(g_signal); }

// 0 when every line ran (or, checking, was valid), kExitBadLine at a bad line (a file stops
// there, standard input reads on), kExitFailed when the script cannot be read, StoppedCode()
// after a stop signal.
int RunScript(qeltools::MatchPlayer& player, const qeltools::InputFile& script, bool checking) {
  const bool fromStdin = script.IsStandardInput();
  const std::string name = fromStdin ? std::string("stdin") : script.path;
  int fd = STDIN_FILENO;
  if (!fromStdin) {
    fd = ::open(script.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && g_stop.load()) return StoppedCode();
      std::fprintf(stderr, "host: cannot open script %s: %s\n", name.c_str(),
                   std::generic_category().message(errno).c_str());
      return kExitFailed;
    }
  }
  LineReader reader(fd);
  int exitCode = 0;
  size_t steps = 0;
  std::string line, why;
  for (size_t number = 1;; ++number) {
    const LineReader::Status status = reader.Next(&line, &why);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kStopped) {
      exitCode = StoppedCode();
      break;
    }
    if (status == LineReader::Status::kFailed) {
      std::fprintf(stderr, "host: %s:%zu: cannot be read: %s\n", name.c_str(), number, why.c_str());
      exitCode = kExitFailed;
      break;
    }
    std::string error;
    const auto result = player.RunLine(line, &error);
    if (result == qeltools::MatchPlayer::Result::kQuit) {
      ++steps;  // the quit step itself counts; the lines after it are not read
      break;
    }
    if (result == qeltools::MatchPlayer::Result::kStopped) {
      exitCode = StoppedCode();
      break;
    }
    if (result == qeltools::MatchPlayer::Result::kError) {
      std::fprintf(stderr, "host: %s:%zu: %s\n", name.c_str(), number, error.c_str());
      exitCode = kExitBadLine;
      if (!fromStdin) break;
    } else if (line.find_first_not_of(" \t\r") != std::string::npos &&
               line[line.find_first_not_of(" \t\r")] != '#') {
      ++steps;
    }
  }
  if (!fromStdin) ::close(fd);
  if (exitCode == 0) {
    Say(checking ? name + ": " + std::to_string(steps) + (steps == 1 ? " step" : " steps") +
                       ", every line valid"
                 : "script done");
  } else if (g_stop.load()) {
    Say(std::string("stopped by ") + (g_signal == SIGTERM ? "SIGTERM" : "SIGINT"));
  }
  return exitCode;
}

// What the command line asks for.
struct SimulatorOptions {
  qeltools::InputFile script;
  bool check = false;
  std::string pluginPath;  // the plug-in's file in the install folder, made absolute
  uint32_t swapChainDelayMs = 0;
  qeltools::WindowSize size{1920, 1080};
  bool stay = false;
};

// True when the simulator is to run; otherwise `exitCode` says how it ends (after --help, or a
// usage error already reported).
bool ReadOptions(int argc, char** argv, SimulatorOptions* options, int* exitCode) {
  using qeltools::Folder;
  using qeltools::InputFile;
  using qeltools::Integer;
  using qeltools::WindowSize;
  namespace po = qeltools::po;
  po::options_description described("Options", 100, 50);
  // One option a line, as --help shows them.
  // clang-format off
  described.add_options()
      ("help", "show this help and exit")
      ("install", po::value<Folder>()->value_name("DIR"),
       "the install folder to load the plug-in from (required unless --check)")
      ("script", po::value<InputFile>()->default_value(InputFile{"-"}, "-")->value_name("FILE"),
       "the match script to replay; - reads steps from standard input as they come")
      ("check", "only check every line of the script: nothing is loaded, called or waited for")
      ("plugin", po::value<std::string>()->default_value("libQelHelper.so")->value_name("FILE"),
       "the plug-in's file in the install folder")
      ("swapchain-delay", po::value<Integer<0, 3600000>>()->value_name("MS"),
       "milliseconds until the host has a swap chain to hand out (0 to 3600000; default 0)")
      ("size", po::value<WindowSize>()->value_name("WxH"),
       "the game window's size and its swap chain's (default 1920x1080)")
      ("stay", "after the script, keep the plug-in loaded until SIGINT or SIGTERM");
  // clang-format on
  po::variables_map values;
  if (!qeltools::ReadCommandLine(
          argc, argv,
          "Usage: qel_host_simulator --install DIR [--script FILE|-] [OPTIONS]\n"
          "       qel_host_simulator --check [--script FILE|-]\n"
          "Loads the plug-in like the host does, fills the host table and replays a match script, "
          "one JSON step\na line (docs/match-scripts.md). A bad line of a file stops the replay; "
          "on "
          "standard input the\nnext line is read. SIGINT or SIGTERM ends the replay; the plug-in "
          "is "
          "always unloaded before the\nsimulator exits. Exit codes: 0 done, 1 the plug-in or the "
          "script cannot be loaded, 2 a usage\nerror or a bad script line, 128+N stopped by signal "
          "N (130 for SIGINT).",
          described, &values, exitCode)) {
    return false;
  }
  options->script = values["script"].as<InputFile>();
  options->check = values.count("check") != 0;
  if (options->check) return true;
  if (values.count("install") == 0) {
    *exitCode = qeltools::UsageError("qel_host_simulator",
                                     "the option '--install' is required (or --check to only "
                                     "check a script)");
    return false;
  }
  if (values.count("swapchain-delay") != 0) {
    options->swapChainDelayMs =
        static_cast<uint32_t>(values["swapchain-delay"].as<Integer<0, 3600000>>().value);
  }
  if (values.count("size") != 0) options->size = values["size"].as<WindowSize>();
  std::error_code ec;
  const std::filesystem::path folder =
      std::filesystem::absolute(values["install"].as<Folder>().path, ec);
  options->pluginPath = (folder / values["plugin"].as<std::string>()).string();
  options->stay = values.count("stay") != 0;
  return true;
}

// Loads the plug-in and calls IA as the host does, the host table filled once IA has handed it
// out. Null, with the reason printed, when the plug-in cannot be loaded or refuses the host.
platform::ModuleHandle LoadPlugin(const SimulatorOptions& options, QelPluginCallbacks** callbacks) {
  const std::string& path = options.pluginPath;
  std::string why;
  platform::ModuleHandle module = platform::LoadLibrary(platform::FromUtf8(path), &why);
  if (module == nullptr) {
    std::fprintf(stderr, "host: cannot load %s: error %u (%s)\n", path.c_str(),
                 platform::GetLastError(), why.c_str());
    return nullptr;
  }
  auto entry = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
  if (entry == nullptr) {
    const uint32_t error = platform::GetLastError();
    std::fprintf(stderr, "host: %s has no export IA: error %u (%s)\n", path.c_str(), error,
                 platform::ErrorText(error).c_str());
    platform::FreeLibrary(module);
    return nullptr;
  }
  QelHostFunctions* hostTable = nullptr;
  int32_t hostTableSize = 0, callbacksSize = 0;
  auto& host = qeltools::SimHost::Instance();
  host.StartSwapChainClock(options.swapChainDelayMs);
  const float accepted =
      entry(kInterfaceVersion, &hostTable, &hostTableSize, callbacks, &callbacksSize);
  if (accepted != 1.0f || hostTable == nullptr || *callbacks == nullptr ||
      hostTableSize != static_cast<int32_t>(sizeof(QelHostFunctions)) ||
      callbacksSize != static_cast<int32_t>(sizeof(QelPluginCallbacks))) {
    std::fprintf(stderr, "host: IA refused the host (result %g, sizes %d/%d)\n",
                 static_cast<double>(accepted), hostTableSize, callbacksSize);
    platform::FreeLibrary(module);
    return nullptr;
  }
  host.FillHostTable(hostTable);
  return module;
}

int Run(int argc, char** argv) {
  SimulatorOptions options;
  int exitCode = 0;
  if (!ReadOptions(argc, argv, &options, &exitCode)) return exitCode;
  CatchStopSignals();
  if (options.check) {
    qeltools::MatchPlayer checker(nullptr, true);
    return RunScript(checker, options.script, true);
  }
  qeltools::SimHost::Instance().SetSize(options.size.width, options.size.height);
  QelPluginCallbacks* callbacks = nullptr;
  const platform::ModuleHandle module = LoadPlugin(options, &callbacks);
  if (module == nullptr) return kExitFailed;
  Say("plug-in " + options.pluginPath + " loaded; swap chain " +
      std::to_string(options.size.width) + "x" + std::to_string(options.size.height) + " after " +
      std::to_string(options.swapChainDelayMs) + " ms");

  qeltools::MatchPlayer player(callbacks, false, &g_stop);
  exitCode = RunScript(player, options.script, false);
  if (options.stay && exitCode == 0) {
    Say("staying; stop with Ctrl+C");
    while (!g_stop.load()) platform::Sleep(50);
  }
  Say("unloading the plug-in");
  platform::FreeLibrary(module);
  Say("plug-in unloaded");
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host: %s\n", e.what());
    return kExitFailed;
  }
}
