// The built plug-in loaded as the host loads it, for the benchmarks that run the whole path: an
// install folder beside it with the test overlay library, a runtime folder of its own for the
// pipe, a host table with a swap chain, and the page view created by a first game information.
//
// Use from the benchmark's main thread; one rig at a time in a process.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/qel_records.h"
#include "fakes/fake_overlay_control.h"
#include "fakes/install_folder.h"
#include "host/host_tables.h"
#include "platform/module.h"
#include "support/runtime_folder.h"

// Host-side records of a unit list as the host hands them over: the texts stay owned here.
class HostArmy {
 public:
  explicit HostArmy(const QelUnitList& units);
  const QelHostUnit* data() const { return units_.data(); }
  size_t size() const { return units_.size(); }

 private:
  QelUnitList source_;
  std::vector<std::vector<QelHostText>> equips_;
  std::vector<QelHostUnit> units_;
};

class HostTraits {
 public:
  explicit HostTraits(const QelTraitList& traits);
  const QelHostTrait* data() const { return traits_.data(); }
  size_t size() const { return traits_.size(); }

 private:
  QelTraitList source_;
  std::vector<QelHostTrait> traits_;
};

class HostTexts {
 public:
  explicit HostTexts(const QelBenchList& texts);
  const QelHostText* data() const { return texts_.data(); }
  size_t size() const { return texts_.size(); }

 private:
  QelBenchList source_;
  std::vector<QelHostText> texts_;
};

// The test overlay library as a benchmark drives it once the rig has started the view: page
// messages in, posts watched. Resetting the library's record or settings is the rig's alone, so
// a benchmark cannot end the post no-op by accident.
class BenchOverlay {
 public:
  explicit BenchOverlay(FakeOverlayControl& control) : control_(control) {}
  bool PostPageMessage(const std::string& text) { return control_.PostPageMessage(text); }
  bool PostPageMessages(const std::vector<std::string>& texts) {
    return control_.PostPageMessages(texts);
  }
  void SetPostObserver(FakeOverlayPostObserver observer, void* context) {
    control_.SetPostObserver(observer, context);
  }

 private:
  FakeOverlayControl& control_;
};

class PluginRig {
 public:
  PluginRig();
  ~PluginRig();  // unloads the plug-in if still loaded
  PluginRig(const PluginRig&) = delete;
  PluginRig& operator=(const PluginRig&) = delete;

  // Loads the plug-in from the install folder and calls IA (unless told not to); false (with
  // `error`) on failure.
  bool Load(bool callIA = true);
  // The first game information: the bridge creates the page view. Then waits until a delivery
  // reaches MVX_PostMessageToView, and turns the library's post into a no-op: from then on a
  // post without an observer costs the library nothing, as in a game, and is not recorded
  // (the record of 1.6 KB a call would grow by megabytes a minute). False, with `error`, when a
  // probe delivery after that is still recorded.
  bool StartWithView();
  // Whether every post since StartWithView went unrecorded; false, with `error`, once one was
  // recorded. A benchmark program checks it before it unloads.
  bool PostsUnrecorded();
  // Unloads the plug-in: its teardown stops every thread it started.
  void Unload();
  bool loaded() const { return module_ != nullptr; }

  QelPluginCallbacks& callbacks() { return *callbacks_; }
  BenchOverlay& overlay() { return *benchOverlay_; }
  const std::string& error() const { return error_; }

 private:
  RuntimeFolder runtime_;  // the plug-in's pipe: no companion client of the machine is met
  InstallFolder folder_;
  std::unique_ptr<FakeOverlayControl> overlay_;
  std::unique_ptr<BenchOverlay> benchOverlay_;
  platform::ModuleHandle module_ = nullptr;
  QelPluginCallbacks* callbacks_ = nullptr;
  std::string error_;
};

// Threads of this process right now.
size_t ThreadCount();
// Polls (10 ms steps, up to `ms`) until ThreadCount() is `expected`; returns the last count.
size_t SettleThreadCount(size_t expected, uint32_t ms);
// Polls (at most `ms`) until every thread of this process but the calling one is asleep, as a
// thread waiting for work is; false when one still runs by then. A timed hand-over to another
// thread then meets it asleep, as it would in the plug-in, and not still on its way to sleep.
bool WaitForOtherThreadsAsleep(uint32_t ms);
