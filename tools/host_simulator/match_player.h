// Replays a match script against the plug-in's callbacks, one JSON object a line; the steps,
// their members and the exit codes are described in docs/match-scripts.md.
//
// Steps ("step" member): stage, traits, bench, army, gameInfo, resize, key, wait, swapChain,
// host, print, teams, expectTeam, quit. Host text is built as UTF-16 buffers that live until the
// callback returns. Blank lines and lines starting with '#' are skipped. A line is strict JSON:
// no comments inside it, nothing after its object, no member given twice, and no member its
// step does not know.
//
// Threads: one thread (the simulator's main thread) runs every step, so the plug-in's callbacks
// are never called at the same time. `stop` may be set from any thread or a signal handler.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_tables.h"

namespace qeltools {

class MatchPlayer {
 public:
  enum class Result {
    kDone,
    kQuit,
    kError,    // the line is not a valid step; `error` says why
    kStopped,  // `stop` was set during a wait or expectTeam step
  };

  // `callbacks` may be null: steps then reach no plug-in. With `checkOnly` a line is only
  // checked: nothing is called, waited for, changed or printed. `stop` (may be null) ends a
  // waiting step within 20 ms once set.
  explicit MatchPlayer(const QelPluginCallbacks* callbacks, bool checkOnly = false,
                       const std::atomic<bool>* stop = nullptr)
      : callbacks_(callbacks), checkOnly_(checkOnly), stop_(stop) {}

  // Runs one line; on kError `error` says why, with the column where JSON itself is wrong.
  Result RunLine(const std::string& line, std::string* error);

 private:
  // Waits `ms`, in short slices; false when `stop` was set meanwhile.
  bool Pause(uint32_t ms) const;
  bool Stopped() const { return stop_ != nullptr && stop_->load(); }

  const QelPluginCallbacks* callbacks_;
  bool checkOnly_;
  const std::atomic<bool>* stop_;
};

}  // namespace qeltools
