/*
 * Plays the game host for the built plug-in: wraps record lists as host structures, loads the
 * module, fills in its host table and drives its callbacks. Load() must succeed with IA called
 * before StartWithView(), which waits for posts to arrive and then stops their recording. The
 * overlay control outlives Unload(), and its call record shows whether posts got through. The
 * thread helpers read /proc to tell when the process has settled.
 */
#include "bench_rig.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "support/wait.h"

namespace fs = std::filesystem;

namespace {

// The game's swap chain: an object whose interface slot 12 is GetDesc, 1920 x 1080.
int32_t GetDesc(void*, void* desc) {
  const uint32_t size[2] = {1920, 1080};
  std::memcpy(desc, size, sizeof size);
  return 0;
}
void* const* SwapChainTable() {
  static void* table[16] = {};
  table[12] = reinterpret_cast<void*>(&GetDesc);
  return table;
}
void* SwapChain() {
  static void* const* object = SwapChainTable();
  // An interface pointer leads to an object whose first word points to its function table. The
  // static variable is that word, so its address serves as the object.
  return &object;
}
void WindowSize(int32_t* width, int32_t* height, int32_t*) {
  *width = 1920;
  *height = 1080;
}

InstallOptions WithPlugin() {
  InstallOptions options;
  options.pluginPath = QEL_PLUGIN_FILE;
  return options;
}

}  // namespace

HostArmy::HostArmy(const QelUnitList& units) : source_(units) {
  equips_.reserve(source_.size());
  for (const QelUnit& u : source_) {
    std::vector<QelHostText> texts;
    for (const std::u16string& e : u.equips) texts.push_back(e.c_str());
    equips_.push_back(std::move(texts));
  }
  // The records borrow pointers into source_ and equips_, so equips_ is complete before the first
  // is taken, and both must stay unchanged afterwards.
  for (size_t i = 0; i < source_.size(); ++i) {
    QelHostUnit host{};
    host.nameId = source_[i].nameId.c_str();
    host.slot = source_[i].slot;
    host.location = source_[i].location;
    host.level = source_[i].level;
    host.equips = equips_[i].data();
    host.equipCount = equips_[i].size();
    units_.push_back(host);
  }
}

HostTraits::HostTraits(const QelTraitList& traits) : source_(traits) {
  for (const QelTrait& t : source_) traits_.push_back({t.name.c_str(), t.count, t.level});
}

HostTexts::HostTexts(const QelBenchList& texts) : source_(texts) {
  // Points into the member copy, not the argument, so a caller may pass a temporary, as
  // StartWithView() does.
  for (const std::u16string& t : source_) texts_.push_back(t.c_str());
}

PluginRig::PluginRig() : folder_(FakeVariant::kFull, WithPlugin()) {}

// Runs before the members are destroyed, so the plug-in is unloaded while its folder and the
// overlay control still exist.
PluginRig::~PluginRig() { Unload(); }

bool PluginRig::Load(bool callIA) {
  const std::string plugin = folder_.directory() + fs::path(QEL_PLUGIN_FILE).filename().string();
  // The rig's control handle keeps the library loaded between plug-in loads, so its recorder
  // and settings survive them.
  if (!overlay_) {
    overlay_.reset(new FakeOverlayControl(folder_.overlayLibraryPath()));
    benchOverlay_.reset(new BenchOverlay(*overlay_));
  }
  if (!overlay_->loaded()) {
    error_ = "cannot load the test overlay library";
    return false;
  }
  // Drops the posts of an earlier load, which StartWithView() would take for new ones, and ends
  // its no-op, under which new posts would go unrecorded.
  overlay_->Reset();
  module_ = platform::LoadLibrary(Widen(plugin));
  if (module_ == nullptr) {
    error_ = "cannot load " + plugin;
    return false;
  }
  auto ia = reinterpret_cast<QelEntryPoint>(platform::GetProcAddress(module_, "IA"));
  // Without the IA call callbacks_ is not set, so StartWithView() and callbacks() must not follow.
  if (!callIA) return ia != nullptr;
  QelHostFunctions* host = nullptr;
  int32_t hostSize = 0;
  int32_t callbacksSize = 0;
  if (ia == nullptr ||
      ia(kInterfaceVersion, &host, &hostSize, &callbacks_, &callbacksSize) != 1.0f) {
    error_ = "IA refused the host";
    Unload();
    return false;
  }
  host->GetSwapChain = &SwapChain;
  host->GetWindowSize = &WindowSize;
  return true;
}

bool PluginRig::StartWithView() {
  QelHostGameInfo info{};
  info.gameId = 4242;
  info.gameMode = 1090;
  callbacks_->OnGameInfo(&info, 0);
  const HostTexts probe(QelBenchList{u"probe"});
  // The delivery sits inside the condition, so each check sends the probe again: one sent before
  // the view is up may get nowhere.
  const bool posted = WaitUntil(
      [&] {
        callbacks_->OnBenchItems(probe.data(), probe.size());
        return !overlay_->Calls("MVX_PostMessageToView").empty();
      },
      std::chrono::seconds(20));
  if (!posted) {
    error_ = "no page message reached the overlay library";
    return false;
  }
  // A reset of the library's record also ends the no-op, so it comes first.
  overlay_->Reset();
  overlay_->SetPostNoOp(true);
  callbacks_->OnBenchItems(probe.data(), probe.size());
  return PostsUnrecorded();
}

bool PluginRig::PostsUnrecorded() {
  const size_t recorded = overlay_ ? overlay_->Calls("MVX_PostMessageToView").size() : 0;
  if (recorded == 0) return true;
  error_ = std::to_string(recorded) + " posts were recorded although the post is a no-op";
  return false;
}

void PluginRig::Unload() {
  if (module_ == nullptr) return;
  platform::FreeLibrary(module_);
  module_ = nullptr;
  callbacks_ = nullptr;
}

size_t ThreadCount() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it)
    ++n;
  return n;
}

size_t SettleThreadCount(size_t expected, uint32_t ms) {
  size_t now = 0;
  WaitUntil(
      [&] {
        now = ThreadCount();
        return now == expected;
      },
      std::chrono::milliseconds(ms), std::chrono::milliseconds(10));
  // After a timeout this differs from the expected count, which is how the caller can tell.
  return now;
}

namespace {

// Whether the thread `tid` of this process is in an interruptible sleep (state S of its stat
// line, after the command name, which may hold spaces and parentheses).
bool Asleep(const std::string& tid) {
  std::ifstream stat("/proc/self/task/" + tid + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;  // gone meanwhile
  const size_t close = line.rfind(')');
  // The state follows the last parenthesis and a space: in "77 (my (x)) S 1" they are at indexes
  // 10 and 12. Uninterruptible sleep (D) counts as awake.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

}  // namespace

bool WaitForOtherThreadsAsleep(uint32_t ms) {
  const std::string self = std::to_string(static_cast<long>(syscall(SYS_gettid)));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    bool all = true;
    for (const auto& entry : fs::directory_iterator("/proc/self/task")) {
      const std::string tid = entry.path().filename().string();
      // The calling thread is running while it looks, so counting it would make the wait fail.
      if (tid != self && !Asleep(tid)) {
        all = false;
        break;
      }
    }
    if (all) return true;
    // Tested after a pass, so even with ms at 0 the threads are looked at once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
}
