// Replays a match script against the plug-in's callbacks, one JSON object a line.
//
// Steps ("step" member): stage, traits, bench, army, gameInfo, resize, key, wait, swapChain,
// host, print, teams, expectTeam, quit. Host text is built as UTF-16 buffers that live until the
// callback returns. Blank lines and lines starting with '#' are skipped.
//
// Threads: one thread (the simulator's main thread) runs every step, so the plug-in's callbacks
// are never called at the same time.
#pragma once

#include <cstddef>
#include <string>

#include "host/host_tables.h"

namespace qeltools {

class MatchPlayer {
 public:
  enum class Result { kDone, kQuit, kError };

  // `callbacks` may be null: steps then reach no plug-in. With `checkOnly` a line is only
  // checked: no callback, key, wait or change of the simulated host.
  explicit MatchPlayer(const QelPluginCallbacks* callbacks, bool checkOnly = false)
      : callbacks_(callbacks), checkOnly_(checkOnly) {}

  // Runs one line; on kError `error` says why.
  Result RunLine(const std::string& line, std::string* error);

 private:
  const QelPluginCallbacks* callbacks_;
  bool checkOnly_;
};

}  // namespace qeltools
