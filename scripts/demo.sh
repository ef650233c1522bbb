#!/usr/bin/env bash
# The main job: builds the default configuration and runs the host simulator, which loads the
# built plug-in from build/default/lib like the game's host does and replays a match script.
# Extra arguments go to the simulator (e.g. --size 2560x1440, --stay).
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset default >/dev/null
cmake --build --preset default -j"$(nproc)"

simulator=build/default/bin/qel_host_simulator
if [[ ! -x "$simulator" ]]; then
  echo "demo: $simulator was not built" >&2
  exit 1
fi
# The match script: QEL_DEMO_SCRIPT, else the first script in examples/ (demo* preferred).
script=${QEL_DEMO_SCRIPT:-}
if [[ -z "$script" ]]; then
  script=$( (ls examples/demo* 2>/dev/null; ls examples/* 2>/dev/null) | head -n 1 || true)
fi
if [[ -n "$script" ]]; then
  exec "$simulator" --install build/default/lib --script "$script" "$@"
fi
echo "demo: no match script in examples/; loading and unloading the plug-in only" >&2
exec "$simulator" --install build/default/lib "$@" </dev/null
