#!/usr/bin/env bash
# The life of the game's process, at length: LifeOfTheProcessTest.CyclesLeaveTheProcessAsItWas
# (tests/life) with 2,000 load/run/unload cycles in one host process instead of the suite's 60,
# with the same checks: after every 100th cycle the host gets the same thread-local slots back and
# has as many handles (descriptors), threads and mapped modules as after the first, and its private
# memory has grown by at most the bound the test states. It prints the host's measurements.
#
# Usage: scripts/life-cycles.sh [--windows] [CYCLES]
#   (default)  the POSIX build in build/default (configured and built first when missing)
#   --windows  the Windows DLL under Wine (scripts/windows.sh run: the Windows build, brought
#              up to date, and a fresh prefix)
# Takes about 0.25 s a cycle on POSIX and 0.5 s under Wine (some 8 and 16 minutes for 2,000).
# Exits non-zero when the test fails.
set -euo pipefail
cd "$(dirname "$0")/.."

windows=0
if [[ ${1:-} == "--windows" ]]; then
  windows=1
  shift
fi
cycles=${1:-2000}
if [[ ! $cycles =~ ^[1-9][0-9]*$ ]]; then
  echo "life-cycles: CYCLES must be a positive number" >&2
  exit 2
fi
filter=LifeOfTheProcessTest.CyclesLeaveTheProcessAsItWas

if ((windows)); then
  QEL_LIFE_CYCLES=$cycles scripts/windows.sh run tests/life/life_tests.exe --gtest_filter="$filter"
else
  [[ -f build/default/build.ninja ]] || cmake --preset default >/dev/null
  cmake --build --preset default --target life_tests qel_life_host QelHelper
  QEL_LIFE_CYCLES=$cycles build/default/tests/life/life_tests --gtest_filter="$filter"
fi
