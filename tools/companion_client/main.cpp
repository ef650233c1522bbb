// qel_companion_client: the pipe server the plug-in talks to.
//
//   qel_companion_client [--ticket-file FILE] [--result N] [--short-answer] [--no-answer]
//                        [--close-after N] [--pipe-name NAME] [--stop-at-input-end] [--help]
//
// The ticket comes from --ticket-file or the environment variable QEL_COMPANION_TICKET; with
// neither, requests are answered with a non-zero result. The ticket is never printed. Every
// quality report is printed as one JSON line on standard output; everything else goes to
// standard error. Runs until SIGINT or SIGTERM, or with --stop-at-input-end also until its
// standard input ends (how a parent stops it on Windows, where no signal reaches another process).
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "common/command_line.h"
#include "companion_client/companion_server.h"
#include "ipc/channel_messages.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

// Set by the signal handler, which runs on whichever thread the signal reaches (the pipe's reader
// thread as often as the main one): a lock-free atomic, where a volatile sig_atomic_t is only safe
// for a handler that interrupts the thread reading it.
std::atomic<int> g_stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the stop flag is set in a signal handler");
extern "C" void OnStopSignal(int) { g_stopSignal.store(1); }
std::atomic<bool> g_inputEnded{false};

// Reads standard input away until it ends.
void WatchInput() {
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  g_inputEnded.store(true);
}

// The pipe's own name, "<NAME>" of \\.\pipe\loam_base_pipe<NAME>: 1 to 234 characters (a
// Windows pipe name has at most 256 in all) and neither separator, so that on POSIX it names one
// file in the runtime folder and on Windows one pipe.
struct PipeName {
  std::u16string name;
};
constexpr size_t kMaxPipeName = 234;

void validate(boost::any& out, const std::vector<std::string>& tokens, PipeName*, int) {
  qeltools::po::validators::check_first_occurrence(out);
  const std::string& token = qeltools::po::validators::get_single_string(tokens);
  const std::u16string name = platform::FromUtf8(token);
  if (name.empty()) qeltools::RefuseValue(token, "a pipe name cannot be empty");
  if (name.size() > kMaxPipeName) {
    qeltools::RefuseValue(
        token, "a pipe name has at most " + std::to_string(kMaxPipeName) + " characters");
  }
  if (token.find_first_of(std::string("/\\\0", 3)) != std::string::npos || token == "." ||
      token == "..") {
    qeltools::RefuseValue(token, "a pipe name takes no / or \\ and is not . or ..");
  }
  out = PipeName{name};
}

#if defined(_WIN32)
constexpr char kPipeNameHelp[] =
    "serve the pipe \\\\.\\pipe\\loam_base_pipe<NAME> instead of the plug-in's (NAME: 1 to 234 "
    "characters, no / or \\)";
#else
constexpr char kPipeNameHelp[] =
    "serve the pipe of that name instead of the plug-in's: the socket file loam_base_pipe<NAME> "
    "in $XDG_RUNTIME_DIR, or in /tmp/loam-<uid> when that is unset (NAME: 1 to 234 characters, "
    "no / or \\)";
#endif

// The ticket as configured, without the final line break a text editor leaves.
bool TakeTicket(std::string text, const char* from, qeltools::CompanionOptions* options) {
  const bool empty = text.empty();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    std::fprintf(stderr, "companion: %s holds no ticket: %s\n", from,
                 empty ? "it is empty" : "it holds a line break and nothing else");
    return false;
  }
  if (text.size() > kTicketFieldSize) {
    std::fprintf(stderr, "companion: the ticket in %s must be 1 to %zu bytes; it has %zu\n", from,
                 kTicketFieldSize, text.size());
    return false;
  }
  if (text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "companion: the ticket in %s holds a zero byte, which no ticket may\n",
                 from);
    return false;
  }
  options->ticket = text;
  options->haveTicket = true;
  return true;
}

// True when the client is to run; otherwise `exitCode` says how it ends (after --help, or a
// usage error already reported). `ticketFile` is empty when no --ticket-file was given.
bool ReadOptions(int argc, char** argv, qeltools::CompanionOptions* options,
                 std::string* ticketFile, bool* stopAtInputEnd, int* exitCode) {
  using qeltools::Integer;
  using qeltools::ReadableFile;
  namespace po = qeltools::po;
  po::options_description described("Options", 100, 50);
  // One option a line, as --help shows them.
  // clang-format off
  described.add_options()
      ("help", "show this help and exit")
      ("ticket-file", po::value<ReadableFile>()->value_name("FILE"),
       "answer login-ticket requests with the ticket in FILE (1 to 2048 bytes; a final line "
       "break is dropped); else the environment variable QEL_COMPANION_TICKET; with neither, "
       "requests are answered with result 1")
      ("result", po::value<Integer<INT32_MIN, INT32_MAX>>()->value_name("N"),
       "answer every login-ticket request with the non-zero result N and no ticket")
      ("short-answer", "send each answer one byte short (for tests)")
      ("no-answer", "leave login-ticket requests unanswered (for tests)")
      ("close-after", po::value<Integer<1, 1000000>>()->value_name("N"),
       "close the link after N messages, then serve the pipe again (for tests)")
      ("pipe-name", po::value<PipeName>()->value_name("NAME"), kPipeNameHelp)
      ("stop-at-input-end", "stop also when standard input ends (how a parent stops it on "
                            "Windows, where no signal reaches another process)");
  // clang-format on
  po::variables_map values;
  if (!qeltools::ReadCommandLine(
          argc, argv,
          "Usage: qel_companion_client [OPTIONS]\n"
          "The pipe server the plug-in talks to: answers login-ticket requests and prints every "
          "quality report\nas one JSON line on standard output; everything else goes to standard "
          "error. Runs until SIGINT\nor SIGTERM. Exit codes: 0 stopped, 1 the pipe cannot be "
          "served or the ticket read, 2 usage error.",
          described, &values, exitCode)) {
    return false;
  }
  if (values.count("result") != 0) {
    options->result =
        static_cast<int32_t>(values["result"].as<Integer<INT32_MIN, INT32_MAX>>().value);
    if (options->result == 0) {
      *exitCode = qeltools::UsageError("qel_companion_client",
                                       "the argument ('0') for option '--result' is invalid: a "
                                       "result of 0 is a success, leave the option out for it");
      return false;
    }
  }
  if (values.count("close-after") != 0) {
    options->closeAfter =
        static_cast<uint32_t>(values["close-after"].as<Integer<1, 1000000>>().value);
  }
  if (values.count("pipe-name") != 0) {
    options->pipeName = values["pipe-name"].as<PipeName>().name;
  }
  options->shortAnswer = values.count("short-answer") != 0;
  options->noAnswer = values.count("no-answer") != 0;
  *stopAtInputEnd = values.count("stop-at-input-end") != 0;
  if (values.count("ticket-file") != 0) *ticketFile = values["ticket-file"].as<ReadableFile>().path;
  return true;
}

// The ticket from `ticketFile`, else from QEL_COMPANION_TICKET; none from either is no error.
// False, with the reason printed, for a file that cannot be read or a ticket that is no ticket.
bool ReadTicket(const std::string& ticketFile, qeltools::CompanionOptions* options) {
  if (!ticketFile.empty()) {
    std::ifstream in(std::filesystem::u8path(ticketFile), std::ios::binary);
    std::string text;
    char chunk[4096];
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
      text.append(chunk, static_cast<size_t>(in.gcount()));
    }
    // An empty file is read, and found to hold no ticket below; only a file that cannot be
    // opened or read is this error.
    if (!in.is_open() || in.bad()) {
      std::fprintf(stderr, "companion: cannot read the ticket file %s: %s\n", ticketFile.c_str(),
                   std::generic_category().message(errno).c_str());
      return false;
    }
    return TakeTicket(text, ("the ticket file " + ticketFile).c_str(), options);
  }
  if (const char* fromEnv = std::getenv("QEL_COMPANION_TICKET")) {
    return *fromEnv == '\0' || TakeTicket(fromEnv, "QEL_COMPANION_TICKET", options);
  }
  return true;
}

// Serves the pipe until a stop signal, or the end of standard input when asked to.
int Serve(const qeltools::CompanionOptions& options, bool stopAtInputEnd) {
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  qeltools::CompanionServer server(options);
  if (!server.Start()) return 1;
  if (stopAtInputEnd) std::thread(&WatchInput).detach();  // blocked in a read until the end
  while (g_stopSignal.load() == 0 && !g_inputEnded.load()) {
    server.Poll();
    platform::Sleep(20);
  }
  server.Poll();  // what already arrived is still printed
  server.Stop();
  std::fprintf(stderr, "companion: stopped after %llu reports\n",
               static_cast<unsigned long long>(server.ReportsDecoded()));
  return 0;
}

int Run(int argc, char** argv) {
  qeltools::CompanionOptions options;
  std::string ticketFile;
  bool stopAtInputEnd = false;
  int exitCode = 0;
  if (!ReadOptions(argc, argv, &options, &ticketFile, &stopAtInputEnd, &exitCode)) return exitCode;
  if (!ReadTicket(ticketFile, &options)) return 1;
  return Serve(options, stopAtInputEnd);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return Run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "companion: %s\n", e.what());
    return 1;
  }
}
