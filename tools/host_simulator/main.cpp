// qel_host_simulator: loads the plug-in from an install folder the way the host does, hands it
// a host function table and replays a match script through its callbacks.
//
//   qel_host_simulator --install DIR [--script FILE|-] [--swapchain-delay MS] [--size WxH]
//                      [--stay] [--plugin FILE]
//
// --check only checks every line of the script, loading nothing. Without --script (or with "-") steps are read from standard input. A bad line of a script
// file stops the replay (exit code 2) with its line number and the reason; on standard input
// the bad line is reported and the next one read. --stay keeps the plug-in loaded after the
// script until SIGINT or SIGTERM. The plug-in is always unloaded at the end.
#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>

#include "host_simulator/match_player.h"
#include "host_simulator/sim_host.h"
#include "platform/clock.h"
#include "platform/last_error.h"
#include "platform/module.h"
#include "platform/text.h"

namespace {

int RunScript(qeltools::MatchPlayer& player, const std::string& script);

volatile std::sig_atomic_t g_stopSignal = 0;

extern "C" void OnStopSignal(int) { g_stopSignal = 1; }

struct Options {
  std::string install;
  std::string script;  // empty or "-": standard input
  std::string plugin = "libQelHelper.so";
  uint32_t swapChainDelayMs = 0;
  int32_t width = 1920;
  int32_t height = 1080;
  bool stay = false;
  bool check = false;  // only check the script; no plug-in is loaded
};

void Usage() {
  std::fprintf(stderr,
               "usage: qel_host_simulator --install DIR [--script FILE|-] [--swapchain-delay MS]\n"
               "                          [--size WxH] [--stay] [--plugin FILE]\n"
               "       qel_host_simulator --check --script FILE\n");
}

bool ParseOptions(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--install") {
      if (!value(&o->install)) return false;
    } else if (arg == "--script") {
      if (!value(&o->script)) return false;
    } else if (arg == "--plugin") {
      if (!value(&o->plugin)) return false;
    } else if (arg == "--swapchain-delay") {
      if (!value(&v)) return false;
      char* end = nullptr;
      const unsigned long ms = std::strtoul(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || ms > 3600000) return false;
      o->swapChainDelayMs = static_cast<uint32_t>(ms);
    } else if (arg == "--size") {
      if (!value(&v)) return false;
      // <width>x<height>, each a positive 32-bit number.
      char* end = nullptr;
      const long w = std::strtol(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != 'x') return false;
      const char* const heightText = end + 1;
      const long h = std::strtol(heightText, &end, 10);
      if (end == heightText || *end != '\0' || w <= 0 || h <= 0 || w > INT32_MAX || h > INT32_MAX) {
        return false;
      }
      o->width = static_cast<int32_t>(w);
      o->height = static_cast<int32_t>(h);
    } else if (arg == "--stay") {
      o->stay = true;
    } else if (arg == "--check") {
      o->check = true;
    } else {
      return false;
    }
  }
  return o->check ? !o->script.empty() : !o->install.empty();
}

void Say(const std::string& line) {
  std::printf("host: %s\n", line.c_str());
  std::fflush(stdout);
}

// 0 when every line ran, 2 at a bad line (a file stops there), 1 when the file cannot be read.
int RunScript(qeltools::MatchPlayer& player, const std::string& script) {
  const bool fromStdin = script.empty() || script == "-";
  std::ifstream file;
  if (!fromStdin) {
    file.open(script);
    if (!file) {
      std::fprintf(stderr, "host: cannot open script %s\n", script.c_str());
      return 1;
    }
  }
  std::istream& in = fromStdin ? std::cin : file;
  const std::string name = fromStdin ? std::string("stdin") : script;
  int exitCode = 0;
  std::string line;
  for (size_t number = 1; !g_stopSignal && std::getline(in, line); ++number) {
    std::string error;
    const auto result = player.RunLine(line, &error);
    if (result == qeltools::MatchPlayer::Result::kQuit) break;
    if (result == qeltools::MatchPlayer::Result::kError) {
      std::fprintf(stderr, "host: %s:%zu: %s\n", name.c_str(), number, error.c_str());
      exitCode = 2;
      if (!fromStdin) break;
    }
  }
  if (exitCode == 0) Say("script done");
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    Usage();
    return 1;
  }
  std::signal(SIGINT, OnStopSignal);
  std::signal(SIGTERM, OnStopSignal);
  if (options.check) {
    qeltools::MatchPlayer checker(nullptr, true);
    return RunScript(checker, options.script);
  }

  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::absolute(options.install, ec);
  const std::string pluginPath = (folder / options.plugin).string();
  auto& host = qeltools::SimHost::Instance();
  host.SetSize(options.width, options.height);

  platform::ModuleHandle module = platform::LoadLibrary(platform::FromUtf8(pluginPath));
  if (module == nullptr) {
    std::fprintf(stderr, "host: cannot load %s (error %u)\n", pluginPath.c_str(),
                 platform::GetLastError());
    return 1;
  }
  auto entry = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module, "IA"));
  if (entry == nullptr) {
    std::fprintf(stderr, "host: %s has no export IA\n", pluginPath.c_str());
    platform::FreeLibrary(module);
    return 1;
  }
  QelHostFunctions* hostTable = nullptr;
  QelPluginCallbacks* callbacks = nullptr;
  int32_t hostTableSize = 0, callbacksSize = 0;
  host.StartSwapChainClock(options.swapChainDelayMs);
  const float accepted = entry(kInterfaceVersion, &hostTable, &hostTableSize, &callbacks,
                               &callbacksSize);
  if (accepted != 1.0f || hostTable == nullptr || callbacks == nullptr ||
      hostTableSize != static_cast<int32_t>(sizeof(QelHostFunctions)) ||
      callbacksSize != static_cast<int32_t>(sizeof(QelPluginCallbacks))) {
    std::fprintf(stderr, "host: IA refused the host (result %g, sizes %d/%d)\n",
                 static_cast<double>(accepted), hostTableSize, callbacksSize);
    platform::FreeLibrary(module);
    return 1;
  }
  host.FillHostTable(hostTable);
  Say("plug-in " + pluginPath + " loaded; swap chain " + std::to_string(options.width) + "x" +
      std::to_string(options.height) + " after " + std::to_string(options.swapChainDelayMs) +
      " ms");

  qeltools::MatchPlayer player(callbacks);
  const int exitCode = RunScript(player, options.script);
  if (options.stay && exitCode == 0) {
    Say("staying; stop with Ctrl+C");
    while (!g_stopSignal) platform::Sleep(100);
  }
  Say("unloading the plug-in");
  platform::FreeLibrary(module);
  Say("plug-in unloaded");
  return exitCode;
}
