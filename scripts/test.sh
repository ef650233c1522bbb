#!/usr/bin/env bash
# Checks that every include points down the layers (scripts/check-layers.sh), then builds and
# runs the whole test suite three ways: plain (preset default), AddressSanitizer with
# UndefinedBehaviorSanitizer (asan) and ThreadSanitizer (tsan). A sanitizer report stops the
# test program with a failure (the presets set halt_on_error / abort_on_error).
# Usage: scripts/test.sh [preset...]   (default: default asan tsan, then the stages below)
# Exits non-zero when any configuration fails to build or any test fails.
set -uo pipefail
cd "$(dirname "$0")/.."

presets=("$@")
[[ ${#presets[@]} -gt 0 ]] || presets=(default asan tsan)
jobs=$(nproc)

declare -A result
status=0
# The include layers first: a second, and no build needed.
echo "=== layers"
if scripts/check-layers.sh; then
  result[layers]="passed"
else
  result[layers]="failed"
  status=1
fi
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j"$jobs"; then
    result[$preset]="build failed"
    status=1
    continue
  fi
  echo "=== ${preset}: test"
  if ctest --preset "$preset" -j"$jobs"; then
    result[$preset]="passed"
  else
    result[$preset]="tests failed"
    status=1
  fi
done

# Further stages after the three configurations, each its own script with its own exit code:
# the fuzz targets for a bounded time, the Windows DLL cross-built and tested under Wine, the
# release package built twice and compared, clang-tidy over src/ and tools/, and one short run of
# every benchmark program. Run only with the default preset list (as CI does).
stages=()
if [[ $# -eq 0 ]]; then
  [[ -x scripts/fuzz.sh ]] && stages+=("fuzz:scripts/fuzz.sh ${QEL_FUZZ_SECONDS:-45}")
  # QEL_WINDOWS_STAGE=0 leaves the Windows stage out (e.g. on a machine without Wine).
  [[ -x scripts/windows.sh && "${QEL_WINDOWS_STAGE:-1}" != 0 ]] &&
    stages+=("windows:scripts/windows.sh test")
  # The release package built twice from clean clones of the commit and compared, and its DLL
  # with the one the Windows stage tested; after that stage, whose fetched source packages it
  # hands to both clones. Left out with that stage.
  [[ -x scripts/repro.sh && "${QEL_WINDOWS_STAGE:-1}" != 0 ]] &&
    stages+=("repro:scripts/repro.sh --against-tested")
  # After the Windows stage, whose compile commands it uses for the win32 sources.
  [[ -x scripts/tidy.sh ]] && stages+=("tidy:scripts/tidy.sh")
  [[ -x scripts/bench.sh ]] && stages+=("bench:scripts/bench.sh --smoke")
fi
for stage in "${stages[@]}"; do
  name=${stage%%:*}
  echo "=== ${name}"
  if ${stage#*:}; then
    result[$name]="passed"
  else
    result[$name]="failed"
    status=1
  fi
  presets+=("$name")
done

echo "=== summary"
for preset in layers "${presets[@]}"; do
  printf '%-8s %s\n' "$preset" "${result[$preset]}"
done
exit $status
