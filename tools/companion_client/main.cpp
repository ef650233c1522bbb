// qel_companion_client: the pipe server the plug-in talks to.
//
//   qel_companion_client [--ticket-file FILE] [--result N] [--short-answer] [--no-answer]
//                        [--close-after N] [--pipe-name NAME] [--stop-at-input-end]
//
// The ticket comes from --ticket-file or the environment variable QEL_COMPANION_TICKET; with
// neither, requests are answered with a non-zero result. The ticket is never printed. Every
// quality report is printed as one JSON line on standard output; everything else goes to
// standard error. Runs until SIGINT or SIGTERM, or with --stop-at-input-end also until its
// standard input ends (how a parent stops it on Windows, where no signal reaches another process).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "companion_client/companion_messages.h"
#include "companion_client/companion_server.h"
#include "platform/clock.h"
#include "platform/text.h"

namespace {

volatile std::sig_atomic_t g_stopSignal = 0;
extern "C" void OnStopSignal(int) { g_stopSignal = 1; }
std::atomic<bool> g_inputEnded{false};

// Reads standard input away until it ends.
void WatchInput() {
  char buffer[256];
  while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
  }
  g_inputEnded.store(true);
}

void Usage() {
  std::fprintf(stderr,
               "usage: qel_companion_client [--ticket-file FILE] [--result N] [--short-answer]\n"
               "                            [--no-answer] [--close-after N] [--pipe-name NAME]\n"
               "                            [--stop-at-input-end]\n");
}

bool ParseNumber(const char* text, long low, long high, long* out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// The ticket as configured, without the final line break a text editor leaves.
bool TakeTicket(std::string text, const char* from, qeltools::CompanionOptions* options) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    std::fprintf(stderr, "companion: the ticket from %s is empty\n", from);
    return false;
  }
  if (text.size() > qeltools::kTicketFieldSize || text.find('\0') != std::string::npos) {
    std::fprintf(stderr, "companion: the ticket from %s must be 1 to %zu bytes without zero bytes\n",
                 from, qeltools::kTicketFieldSize);
    return false;
  }
  options->ticket = text;
  options->haveTicket = true;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  qeltools::CompanionOptions options;
  std::string ticketFile;
  bool stopAtInputEnd = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    long n = 0;
    if (arg == "--ticket-file" && i + 1 < argc) {
      ticketFile = argv[++i];
    } else if (arg == "--result" && i + 1 < argc && ParseNumber(argv[i + 1], INT32_MIN, INT32_MAX, &n) && n != 0) {
      options.result = static_cast<int32_t>(n);
      ++i;
    } else if (arg == "--close-after" && i + 1 < argc && ParseNumber(argv[i + 1], 1, 1000000, &n)) {
      options.closeAfter = static_cast<uint32_t>(n);
      ++i;
    } else if (arg == "--pipe-name" && i + 1 < argc) {
      options.pipeName = platform::FromUtf8(argv[++i]);
    } else if (arg == "--short-answer") {
      options.shortAnswer = true;
    } else if (arg == "--no-answer") {
      options.noAnswer = true;
    } else if (arg == "--stop-at-input-end") {
      stopAtInputEnd = true;
    } else {
      Usage();
      return 1;
    }
  }
  if (!ticketFile.empty()) {
    std::ifstream in(ticketFile, std::ios::binary);
    std::ostringstream text;
    if (!in || !(text << in.rdbuf())) {
      std::fprintf(stderr, "companion: cannot read the ticket file %s\n", ticketFile.c_str());
      return 1;
    }
    if (!TakeTicket(text.str(), "the ticket file", &options)) return 1;
  } else if (const char* fromEnv = std::getenv("QEL_COMPANION_TICKET")) {
    if (*fromEnv != '\0' && !TakeTicket(fromEnv, "QEL_COMPANION_TICKET", &options)) return 1;
  }

  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  qeltools::CompanionServer server(options);
  if (!server.Start()) return 1;
  if (stopAtInputEnd) std::thread(&WatchInput).detach();  // blocked in a read until the end
  while (!g_stopSignal && !g_inputEnded.load()) {
    server.Poll();
    platform::Sleep(20);
  }
  server.Poll();  // what already arrived is still printed
  server.Stop();
  std::fprintf(stderr, "companion: stopped after %llu reports\n",
               static_cast<unsigned long long>(server.ReportsDecoded()));
  return 0;
}
