// The life of the game's process, at the real boundary: a host process of its own
// (life_host.cpp) loads the built plug-in with the system's loader from an install folder with
// the test overlay library, runs it with the overlay up and a companion connected, and unloads
// it, many times in one process, and lives on. Every process-wide resource comes back: the
// thread-local slot the host takes is the same after every cycle, and so are its handles (or
// descriptors), threads and mapped modules; its private memory grows by no more than a bound.
// The same host with nearly every thread-local slot taken sees the plug-in fail its start and
// lives on; and a plug-in in a folder whose path is longer than a Windows path buffer loads the
// overlay library from its own folder only.
//
// The cycle count is kCycles here; QEL_LIFE_CYCLES sets another (scripts/life-cycles.sh runs
// 2,000).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/install_folder.h"
#include "peers/channel_pipe.h"
#include "support/build_kind.h"
#include "support/child_program.h"
#include "support/runtime_folder.h"

namespace {

namespace fs = std::filesystem;
using build_kind::kSanitized;
using build_kind::kWindows;

constexpr long kCycles = 60;
// Private memory may grow this much over the cycles after the 100th (after the first when there
// are fewer): what the allocators keep of a load is not all handed back to the system at once.
constexpr long kPrivateGrowthBoundKib = 2048;
constexpr int kChildDeadlineMs = 3600 * 1000;
// Windows: the test overlay library (a stand-in for the platform's, not ours to ship) stays
// loaded once loaded, and its own threads runtime (winpthreads, linked into it) keeps handles for
// the process: the semaphores of its condition variables, a record (an event and a thread handle)
// of each thread not its own that passes through it and lives on, and for each of its mutexes an
// event from the first time two threads contend for it. The host counts what that library's own
// code does to the handle count (life_host.cpp); every other handle comes back exactly. Those are
// a handful, so it never keeps more than this many: one kept per cycle would pass it.
constexpr long kOverlayLibraryKeepsAtMost = 16;

long Cycles() {
  const char* text = std::getenv("QEL_LIFE_CYCLES");
  const long cycles = text != nullptr ? std::atol(text) : 0;
  return cycles > 0 ? cycles : kCycles;
}

// One measurement of the host: its label and key=value fields.
struct Sample {
  std::string label;
  std::map<std::string, std::string> fields;
  long Number(const std::string& key) const {
    auto it = fields.find(key);
    return it != fields.end() ? std::atol(it->second.c_str()) : -1;
  }
  // The slots the host found, as one text ("tls=3 tls_free=1085 fls=1 fls_free=..." or
  // "key=2 key_free=1022"): the first free index and how many are free, of each kind.
  std::string Slots() const {
    std::string out;
    for (const char* key : {"tls", "tls_free", "fls", "fls_free", "key", "key_free"}) {
      auto it = fields.find(key);
      if (it != fields.end()) out += std::string(key) + "=" + it->second + " ";
    }
    return out;
  }
};

struct HostRun {
  int exitCode = -1;
  std::map<std::string, std::string> values;  // the last value of each key
  std::vector<Sample> samples;
  std::vector<std::string> overlayModules;
  std::string output;
};

// An install folder as a player's: the plug-in, the test overlay library that stays loaded once
// loaded, and (POSIX) libqelsys beside the plug-in.
class Install {
 public:
  explicit Install(const std::string& subfolder = std::string())
      : folder_(FakeVariant::kFull, Options(), subfolder) {
#if !defined(_WIN32)
    fs::copy_file(QEL_SYSTEM_LIBRARY,
                  fs::path(folder_.directory()) / fs::path(QEL_SYSTEM_LIBRARY).filename());
#endif
  }
  const InstallFolder& folder() const { return folder_; }
  std::string plugin() const {
    return folder_.directory() + fs::path(QEL_PLUGIN_FILE).filename().string();
  }

 private:
  static InstallOptions Options() {
    InstallOptions options;
    options.pluginPath = QEL_PLUGIN_FILE;
    return options;
  }
  InstallFolder folder_;
};

// Runs the host on `plugin` with the companion's end where the plug-in looks for it.
HostRun RunHost(const std::string& plugin, const std::vector<std::string>& scenario) {
  // POSIX: the channel looks in its runtime folder (Windows pipe names have no folder).
  const RuntimeFolder runtime;
  const std::string pipe = runtime.SocketPath(channel_pipe::kProductName);
  ScopedSettingsFile noSettings("", false);
  std::vector<std::string> args = {plugin, pipe};
  args.insert(args.end(), scenario.begin(), scenario.end());

  HostRun run;
  std::vector<std::string> lines;
  {
    ChildProgram child(QEL_LIFE_HOST, args,
                       [&lines](const std::string& line) { lines.push_back(line); });
    if (!child.started()) return run;
    run.exitCode = child.WaitExit(kChildDeadlineMs);
  }
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // a Windows console's line end
    run.output += line + "\n";
    const size_t equals = line.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = line.substr(0, equals);
    const std::string value = line.substr(equals + 1);
    run.values[key] = value;
    if (key == "overlay_module") run.overlayModules.push_back(value);
    if (key != "sample") continue;
    std::istringstream fields(value);
    Sample sample;
    fields >> sample.label;
    for (std::string field; fields >> field;) {
      const size_t at = field.find('=');
      if (at != std::string::npos) sample.fields[field.substr(0, at)] = field.substr(at + 1);
    }
    run.samples.push_back(sample);
  }
  return run;
}

TEST(LifeOfTheProcessTest, CyclesLeaveTheProcessAsItWas) {
  const long cycles = Cycles();
  Install install;
  const HostRun run = RunHost(install.plugin(), {"cycles", std::to_string(cycles)});
  if (std::getenv("QEL_LIFE_CYCLES") != nullptr) std::printf("%s", run.output.c_str());
  SCOPED_TRACE(run.output);
  ASSERT_EQ(run.exitCode, 0) << "the host died (POSIX: 128 + signal; Windows: its exception code)";
  ASSERT_EQ(run.values.at("lived_on"), "1");
  ASSERT_GE(run.samples.size(), 3u);
  const Sample& before = run.samples[0];
  const Sample& first = run.samples[1];
  ASSERT_EQ(before.label, "before");
  ASSERT_EQ(first.label, "first");

  // What the first load takes once for the process and every later load reuses. Windows: only
  // the test overlay library, which stays loaded once loaded, with the TLS indexes and handles
  // its own code took (the host counts them): all else is as before the first load. POSIX: the
  // three keys of libqelsys and Boost.Thread, which stay with libqelsys, and the test overlay
  // library; descriptors are compared from the first cycle on.
  if (kWindows) {
    EXPECT_EQ(first.Number("modules"), before.Number("modules") + 1);
    EXPECT_EQ(first.Number("tls_free"), before.Number("tls_free") - first.Number("overlay_slots"));
    EXPECT_EQ(first.Number("fls_free"), before.Number("fls_free"));
  } else {
    EXPECT_LE(before.Number("key_free") - first.Number("key_free"), 3);
  }

  const Sample& handlesFrom = kWindows ? before : first;
  for (size_t i = 1; i < run.samples.size(); ++i) {
    const Sample& now = run.samples[i];
    SCOPED_TRACE(now.label);
    // The overlay library's own handles (none on POSIX).
    const long overlay =
        kWindows ? now.Number("overlay_net") - handlesFrom.Number("overlay_net") : 0;
    if (kWindows || i >= 2) {
      EXPECT_EQ(now.Number("handles"), handlesFrom.Number("handles") + overlay)
          << "the plug-in's handles did not all come back";
    }
    EXPECT_LE(overlay, kOverlayLibraryKeepsAtMost) << "the overlay library's own";
    if (i < 2) continue;
    EXPECT_EQ(now.Slots(), first.Slots()) << "a thread-local slot stayed taken";
    EXPECT_EQ(now.Number("modules"), first.Number("modules"));
    EXPECT_EQ(now.Number("threads"), before.Number("threads"));
  }
  EXPECT_EQ(first.Number("threads"), before.Number("threads"));

  // The sanitizers' allocators keep what a load frees for their own reasons (ASan's quarantine
  // and its growth per unload, TSan's shadow): memory is judged in the plain builds only.
  if (!kSanitized) {
    const Sample* reference = &first;
    for (const Sample& s : run.samples) {
      if (s.label == "cycle100") reference = &s;
    }
    const Sample& last = run.samples.back();
    EXPECT_LE(last.Number("private_kib") - reference->Number("private_kib"), kPrivateGrowthBoundKib)
        << "from " << reference->label << " to " << last.label;
  }
}

// The thread-local slots a start of the plug-in needs. Windows: its runtime's TLS index (taken as
// the module is mapped), its two own (with its static objects) and Boost.Thread's; POSIX: the
// three keys of libqelsys and Boost.Thread, made once for the process.
constexpr int kSlotsNeeded = kWindows ? 4 : 3;

// One slot fewer than that, or none: the plug-in starts nothing, the host lives on, and once the
// slots are back the next load runs as ever. With just enough it starts.
TEST(LifeOfTheProcessTest, TooFewThreadLocalSlotsFailTheStartAndTheHostLivesOn) {
  Install install;
  for (int left = 0; left <= kSlotsNeeded; ++left) {
    SCOPED_TRACE("slots left: " + std::to_string(left));
    const HostRun run = RunHost(install.plugin(), {"slots", std::to_string(left)});
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.exitCode, 0) << "the host died";
    EXPECT_EQ(run.values.at("lived_on"), "1");
    EXPECT_NE(run.values.at("slots_taken"), "0");
    if (kWindows && left == 0) {
      // Without its runtime's index the module refuses its load: ERROR_DLL_INIT_FAILED.
      EXPECT_EQ(run.values.at("loaded"), "0");
      EXPECT_EQ(run.values.at("load_error"), "1114");
    } else {
      ASSERT_EQ(run.values.at("loaded"), "1");
      if (left < kSlotsNeeded) {
        EXPECT_EQ(run.values.at("threads_after_ia"), "0") << "the plug-in started threads";
      } else {
        EXPECT_NE(run.values.at("threads_after_ia"), "0") << "the plug-in did not start";
      }
    }
    EXPECT_EQ(run.values.at("threads_after_unload"), "0");
    EXPECT_EQ(run.values.at("version_after"), QEL_PROJECT_VERSION);
  }
}

// A folder whose path is longer than 259 UTF-16 units, with the overlay library planted in every
// folder above it, where a path cut to a 260-unit buffer would point: the plug-in loads the one in
// its own folder, and its start-up report carries the file's real version. Windows also loads the
// plug-in by its \\?\ path.
TEST(LifeOfTheProcessTest, LongInstallFolderLoadsOnlyItsOwnOverlayLibrary) {
  const std::string part(90, 'q');
  const fs::path below = fs::path(part + "1") / (part + "2") / (part + "3");
  Install install(below.string());
  const fs::path own = fs::path(install.folder().directory()) / "MorvikOverlay.dll";
  ASSERT_GT(fs::path(install.plugin()).u16string().size(), 259u);
  for (fs::path above = fs::path(install.folder().directory()).parent_path().parent_path();
       above.string().size() + 1 >= install.folder().root().size(); above = above.parent_path()) {
    fs::copy_file(InstallFolder::VariantPath(FakeVariant::kFull), above / "MorvikOverlay.dll");
  }
  std::vector<std::string> plugins = {install.plugin()};
  if (kWindows) plugins.push_back("\\\\?\\" + install.plugin());
  for (const std::string& plugin : plugins) {
    SCOPED_TRACE(plugin);
    const HostRun run = RunHost(plugin, {"cycles", "1"});
    SCOPED_TRACE(run.output);
    ASSERT_EQ(run.exitCode, 0) << "the host died";
    EXPECT_EQ(run.values.at("version"), QEL_PROJECT_VERSION);
    ASSERT_EQ(run.overlayModules.size(), 1u) << "another folder's overlay library was loaded";
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(fs::path(run.overlayModules[0]), own, error))
        << run.overlayModules[0];
  }
}

}  // namespace
