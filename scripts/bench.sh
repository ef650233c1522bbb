#!/usr/bin/env bash
# Builds and runs every benchmark program; each prints its figures (a measured path against its
# baseline from the same run, as a ratio, with its target) and this script gathers them at the
# end. Benchmarks are not pass/fail: a missed target is printed as MISSED, not an error.
#
# Usage: scripts/bench.sh [--smoke] [benchmark options...]
#   (default)  own build folder build/bench (RelWithDebInfo), 5 repetitions in random order,
#              medians reported
#   --smoke    each program once with a tiny iteration count: checks that they build and run.
#              Reuses build/default when it is configured with the benchmarks (scripts/test.sh
#              builds it first), else builds in build/bench.
# Extra options go to every program, e.g. --benchmark_filter=BM_Write --benchmark_repetitions=9.
# Exits non-zero when a program fails to build, fails to run, or a benchmark reports an error.
set -uo pipefail
cd "$(dirname "$0")/.."

smoke=0
if [[ ${1:-} == "--smoke" ]]; then
  smoke=1
  shift
fi
jobs=${QEL_BENCH_JOBS:-$(nproc)}

build=build/bench
if [[ $smoke -eq 1 ]] && grep -qs '^QEL_BUILD_BENCH:BOOL=ON' build/default/CMakeCache.txt; then
  build=build/default
fi
if [[ ! -f $build/CMakeCache.txt ]]; then
  echo "=== bench: configure $build"
  cmake --preset default -B "$build" -DQEL_BUILD_BENCH=ON >/dev/null || exit 1
fi
echo "=== bench: build $build"
cmake --build "$build" -j"$jobs" --target qel_benchmarks || exit 1

list=$build/bench/benchmarks.txt
if [[ ! -s $list ]]; then
  echo "bench: no benchmark list in $list" >&2
  exit 1
fi

if [[ $smoke -eq 1 ]]; then
  export QEL_BENCH_SMOKE=1
  options=(--benchmark_min_time=0.0001 "$@")
else
  # Repetitions of all benchmarks in a random order: a burst of load on this shared machine then
  # falls on a measured path and its baseline alike.
  options=(--benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
           --benchmark_report_aggregates_only=true "$@")
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
while read -r program; do
  [[ -n $program ]] || continue
  echo "=== bench: $program"
  if ! "$build/bench/$program" --benchmark_color=false "${options[@]}" 2>&1 | tee "$out/$program.txt"; then
    echo "bench: $program failed" >&2
    status=1
  fi
done <"$list"

echo "=== bench: figures"
while read -r program; do
  [[ -f $out/$program.txt ]] || continue
  echo "-- $program"
  sed -n '/^figure /,$p' "$out/$program.txt"
done <"$list"
exit $status
