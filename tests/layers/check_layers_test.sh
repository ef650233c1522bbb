#!/usr/bin/env bash
# The layer check of scripts/check-layers.sh on small trees with one include each: the includes
# the layers allow pass, and each way of pointing up or across fails and names its line.
# Usage: check_layers_test.sh <path of check-layers.sh>
set -uo pipefail
check=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
n=0
# expect <pass|fail> <file> <include line>
expect() {
  local want=$1 file=$2 line=$3 tree output rc
  n=$((n + 1))
  tree=$work/$n
  mkdir -p "$tree/src/core" "$tree/tools/host_simulator" "$tree/tools/browser_overlay" \
    "$tree/tools/common" \
    "$tree/$(dirname "$file")"
  printf '// fixture\n%s\n' "$line" >"$tree/$file"
  output=$("$check" "$tree" 2>&1)
  rc=$?
  if [[ $want == pass && $rc -ne 0 ]]; then
    echo "FAIL: $file with '$line' should pass; the check said: $output"
    failures=$((failures + 1))
  elif [[ $want == fail && $rc -eq 0 ]]; then
    echo "FAIL: $file with '$line' should fail; the check said: $output"
    failures=$((failures + 1))
  elif [[ $want == fail && $output != *"$file:2: "* ]]; then
    echo "FAIL: $file with '$line' failed without naming $file:2: $output"
    failures=$((failures + 1))
  fi
}

expect pass src/core/a.cpp '#include "core/qel_helper.h"'
expect pass src/core/a.cpp '#include "host/host_functions.h"'
expect pass src/core/a.cpp '#include <boost/thread/mutex.hpp>'
expect pass src/plugin/a.cpp '#include "core/qel_event.h"'
expect pass src/platform/posix/a.cpp.in '#include "platform/posix/version_record_posix.h"'
expect pass src/ipc/a.cpp '#include "base/base_named_pipe.h"'
expect pass src/overlay/a.cpp '#include "qos/qel_qos_reporter.h"'
expect pass src/platform/posix/a.cpp '#include "platform/common/tick_seam.h"'
expect pass src/platform/posix/sys/a.cpp '#include "platform/posix/sys/call_out_sys.h"'
expect pass src/platform/win32/a.cpp '#include "platform/win32/win32_util.h"'
expect pass tools/browser_overlay/a.cpp '#include "overlay/overlay_api.h"'
expect pass tools/browser_overlay/a.cpp '#include "browser_overlay/overlay_server.h"'
expect pass tools/host_simulator/a.cpp '#include "host/host_tables.h"'
expect pass tools/host_simulator/a.cpp '#include "common/command_line.h"'
expect pass tests/core/a.cpp '#include "plugin/ostrav_qel.h"'
expect pass tools/tests/a.cpp '#include "host_simulator/sim_host.h"'
expect pass src/overlay/a.cpp '#include "overlay/bridge/overlay_view.h"'
expect pass src/overlay/bridge/a.cpp '#include "overlay/bridge/overlay_geometry.h"'
expect pass src/plugin/a.cpp '#include "overlay/qel_overlay_bridge.h"'

expect fail src/core/a.cpp '#include "plugin/host_records.h"'
expect fail src/plugin/a.cpp '#include "overlay/bridge/overlay_view.h"'
expect fail tools/browser_overlay/a.cpp '#include "overlay/bridge/overlay_geometry.h"'
expect fail src/overlay/a.cpp '#include "core/qel_helper.h"'
expect fail src/host/a.h '#include <core/qel_event.h>'
expect fail src/qos/a.h '  #  include "plugin/ostrav_qel.h"'
expect fail src/platform/a.cpp '#include "qos/qel_qos_reporter.h"'
expect fail src/overlay/a.cpp '#include "ipc/iqel_client_channel.h"'
expect fail src/base/a.cpp '#include "qos/qel_qos_report.h"'
expect fail src/core/a.cpp '#include "platform/posix/sync_posix.h"'
expect fail src/platform/win32/a.cpp '#include "platform/posix/sync_posix.h"'
expect fail src/platform/process.cpp '#include "platform/common/static_state.h"'
expect fail src/overlay/a.cpp '#include "../plugin/host_records.h"'
expect fail src/newlayer/a.cpp '#include "platform/clock.h"'
expect fail tools/host_simulator/a.cpp '#include "core/qel_helper.h"'
expect fail tools/host_simulator/a.cpp '#include "plugin/plugin_entry.h"'
expect fail tools/host_simulator/a.cpp '#include "browser_overlay/browser_overlay.h"'
expect fail tools/common/a.cpp '#include "host_simulator/sim_host.h"'
expect fail tools/common/a.cpp '#include "core/qel_helper.h"'
expect fail tools/browser_overlay/a.cpp '#include "platform/posix/sys/module_sys.h"'

echo "$n cases, $failures failed"
[[ $failures -eq 0 ]]
