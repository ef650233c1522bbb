#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each on its seed corpus for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]   (default 60)
# A finding fails the run; its input is left in build/fuzz/findings/<target>/ — add it to
# fuzz/corpus/<target>/ as a regression case once fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target qel_fuzz_targets -j"$(nproc)"
status=0
for corpus in fuzz/corpus/*/; do
  name=$(basename "$corpus")
  target=build/fuzz/fuzz/fuzz_$name
  [ -x "$target" ] || { echo "fuzz: no target for $name"; status=1; continue; }
  findings=build/fuzz/findings/$name
  work=build/fuzz/scratch/$name
  rm -rf "$work"; mkdir -p "$findings" "$work"
  # The host delivery target's inputs change the plug-in's cached state, so nearly every input
  # would set off libFuzzer's leak check, a scan of the whole heap; leaks are checked at exit.
  extra=()
  [ "$name" = host_delivery ] && extra=(-detect_leaks=0)
  echo "fuzz: $name for ${seconds}s"
  # New inputs go to a scratch corpus; the committed seeds stay as they are.
  if ! ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${extra[@]}" \
      -artifact_prefix="$findings/" "$work" "$corpus" >"build/fuzz/$name.log" 2>&1; then
    echo "fuzz: $name FAILED"; tail -40 "build/fuzz/$name.log"; status=1
  else
    grep -E 'stat::number_of_executed_units|Done' "build/fuzz/$name.log" | tail -2
  fi
done
exit $status
