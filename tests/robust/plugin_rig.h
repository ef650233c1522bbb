// The whole plug-in inside the test program, as the host meets it: IA hands out the tables, the
// root creates the helper core with the real overlay bridge (over the test overlay library in an
// install folder of its own) and, when asked, the real client channel (over a private runtime
// folder). A fake game behind the host table can answer, fail, stall or be missing per function.
// Use from the test's main thread, which plays the host's delivering thread.
#pragma once

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/bridge_rig.h"
#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "host/host_tables.h"
#include "overlay/qel_overlay_bridge.h"
#include "peers/channel_pipe.h"
#include "peers/pipe_test_support.h"
#include "support/process_counts.h"
#include "support/runtime_folder.h"
#include "support/wait.h"

namespace robust {

// The rig's channels meet their companion on channel_pipe::TestName().
using channel_pipe::MakeChannel;

using process_counts::BaselineThreadCount;
using process_counts::DescriptorCount;
using process_counts::SettleTo;
using process_counts::ThreadCount;
using ::WaitUntil;  // bridge_rig.h: polls pred with a generous real-time bound

// Host deliveries of every kind with `count` entries each, which own their texts: entry i of a
// kind is named name(kind, i), the kinds "trait", "bench", "equipA", "equipB" and "unit". Each unit
// carries two equips.
struct HostDeliveries {
  using Namer = std::function<std::u16string(const std::u16string& kind, int i)>;
  HostDeliveries(int count, const Namer& name);

  std::deque<std::u16string> texts;  // a deque: a text stays where it is as more are added
  std::vector<QelHostTrait> traits;
  std::vector<QelHostText> bench;
  std::vector<QelHostUnit> units;
  std::vector<std::vector<QelHostText>> equips;
};

// A gate a fake function can be held at until the test opens it. Any thread.
class Gate {
 public:
  void Close();
  void Open();
  // Waits while closed; counts the callers held at it.
  void Pass();
  int Waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable opened_;
  bool closed_ = false;
  int waiting_ = 0;
};

// The game behind the host function table. Each function's behaviour is chosen per test.
struct FakeGame {
  enum class Answer { kOk, kNull, kEmpty, kHeld };
  // AddTeam: kOk returns "T" followed by the name, kNull null, kEmpty "", kHeld waits at
  // `held` and then answers kOk. DeleteTeam: kOk true, kNull/kEmpty false, kHeld waits then true.
  static std::atomic<Answer> addTeam;
  static std::atomic<Answer> deleteTeam;
  // GetWindowSize: kOk stores the window size, kNull/kEmpty leaves both at 0, kHeld waits first.
  static std::atomic<Answer> windowSize;
  // GetSwapChain: kOk the swap chain, kNull none, kHeld waits then the swap chain.
  static std::atomic<Answer> swapChain;
  // GetDesc of the swap chain: this result (negative = failure) and size.
  static std::atomic<int32_t> descResult;
  static std::atomic<int32_t> width, height;
  static std::atomic<int> addTeamCalls, deleteTeamCalls;
  static Gate held;

  // Fills the host table (this program's own, or `table`) with these functions; with
  // `withFunctions` false every slot is null.
  static void Install(bool withFunctions = true, QelHostFunctions* table = nullptr);
  static void Reset();
};

// Page traffic as the test overlay library saw it.
std::vector<std::string> PostedTexts(const FakeOverlayControl& control);
// The posted texts whose "type" is `type`.
std::vector<std::string> PostedOfType(const FakeOverlayControl& control, const std::string& type);

class PluginRig {
 public:
  struct Options {
    bool withChannel = false;      // the real client channel; else none (reports stay queued)
    FakeVariant variant = FakeVariant::kFull;
    InstallOptions install;
  };
  PluginRig();
  explicit PluginRig(const Options& options);
  ~PluginRig();
  PluginRig(const PluginRig&) = delete;
  PluginRig& operator=(const PluginRig&) = delete;

  // IA with a fresh root (the once flag is cleared first); the callback table it handed out.
  QelPluginCallbacks* Load();
  // The module's unload, as its unload hook runs it: the root goes, then the subject.
  void Unload();
  bool loaded() const { return loaded_; }
  // Unload on a thread of its own, for unloads that the test holds up: true once it returned
  // within `seconds` (real time). Join waits for it in any case.
  void StartUnloadAside();
  bool UnloadedWithin(int seconds);
  void JoinUnload();

  // OnGameInfo with this mode (and a game id).
  void GameInfo(int32_t mode = 1090);
  // Waits until the overlay runs, with a page view and a page-message handler.
  bool WaitForView();
  // The overlay bridge the root's helper core made last; empty once it is gone.
  boost::shared_ptr<QelOverlayBridge> Bridge() const;
  // The page sends `text`; false when no handler is registered.
  bool FromPage(const std::string& text);
  // Waits until the page has received `count` messages of `type`.
  bool WaitPosted(const std::string& type, size_t count);
  // Load, game information, view, page ready and its "init" answer.
  bool LoadWithReadyPage();

  QelPluginCallbacks* callbacks = nullptr;
  RuntimeFolder runtime;  // the channel's pipe lives here
  InstallFolder folder;
  FakeOverlayControl control;

 private:
  bool loaded_ = false;
  std::atomic<bool> unloadedAside_{false};
  std::thread unloading_;
};

}  // namespace robust
