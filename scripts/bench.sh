#!/usr/bin/env bash
# Builds and runs every benchmark program and prints its figures: a measured path against its
# baseline as a ratio taken per pair of back-to-back runs, median and spread over the pairs, with
# its target; instruction counts under callgrind beside them. Benchmarks are not pass/fail: a
# missed target is printed as MISSED, a figure whose spread exceeds +-15 % as unstable, and
# neither is an error.
#
# Usage: scripts/bench.sh [--smoke] [options...]
#        scripts/bench.sh --compare REV [--rounds N] [--all] [--filter REGEX]
#   (default)  own build folder build/bench (RelWithDebInfo); every figure, instructions too when
#              valgrind is installed; a summary of all figures at the end
#   --smoke    one pair of tiny batches per figure and a few samples per distribution: checks
#              that every body and figure runs (CI stage). Reuses build/default when it is
#              configured with the benchmarks (scripts/test.sh builds it first), else build/bench.
#   --compare REV
#              builds REV beside this tree (a git worktree in build/compare/<rev>/src, built in
#              build/compare/<rev>/build, both kept for the next run) and runs both trees'
#              programs in alternating rounds; prints each benchmark's time in both with the
#              ratio between them, this tree's figures for both, instructions for both, and
#              whether the host path moved. bench_plugin only with --all.
# Extra options go to every program, e.g. --benchmark_filter=Army or --qel_pairs=81.
# Exits non-zero when a program fails to build or run, or a body reports an error.
set -uo pipefail
cd "$(dirname "$0")/.."

mode=full
if [[ ${1:-} == "--smoke" ]]; then
  mode=smoke
  shift
elif [[ ${1:-} == "--compare" ]]; then
  mode=compare
  compare_rev=${2:-}
  [[ -n $compare_rev ]] || { echo "bench: --compare needs a revision" >&2; exit 2; }
  shift 2
fi
jobs=${QEL_BENCH_JOBS:-$(nproc)}

# Configures (if needed) and builds the benchmarks of the tree in $1 into the folder $2.
build_tree() {
  local src=$1 dir=$2
  if [[ ! -f $dir/CMakeCache.txt ]]; then
    echo "=== bench: configure $dir"
    (cd "$src" && cmake --preset default -B "$dir" -DQEL_BUILD_BENCH=ON >/dev/null) || return 1
  fi
  echo "=== bench: build $dir"
  cmake --build "$dir" -j"$jobs" --target qel_benchmarks || return 1
}

build=build/bench
if [[ $mode == smoke ]] && grep -qs '^QEL_BUILD_BENCH:BOOL=ON' build/default/CMakeCache.txt; then
  build=build/default
fi
build_tree . "$PWD/$build" || exit 1

if [[ $mode == compare ]]; then
  rev=$(git rev-parse --verify --quiet "$compare_rev^{commit}") ||
    { echo "bench: $compare_rev is not a commit" >&2; exit 2; }
  short=$(git rev-parse --short "$rev")
  tree=$PWD/build/compare/$short
  if [[ ! -d $tree/src ]]; then
    mkdir -p "$tree"
    git worktree prune  # a compare folder deleted by hand stays registered until pruned
    git worktree add --detach "$tree/src" "$rev" >/dev/null || exit 1
  fi
  build_tree "$tree/src" "$tree/build" || exit 1
  echo "=== bench: this tree against $short, interleaved"
  # Times come from each tree's own bodies: where a program's source differs, part of a
  # difference may be the benchmark's, not the code's. Instruction counts of the code's own
  # functions are the firmer figure then.
  for source in bench/*.cpp; do
    git diff --quiet "$rev" -- "$source" 2>/dev/null ||
      echo "note: $source differs from $short"
  done
  exec "$build/bench/bench_compare" --this "$build" --other "$tree/build" --other-name "$short" "$@"
fi

list=$build/bench/benchmarks.txt
if [[ ! -s $list ]]; then
  echo "bench: no benchmark list in $list" >&2
  exit 1
fi

options=(--qel_figures)
if command -v valgrind >/dev/null; then
  options+=(--qel_instructions)
else
  echo "bench: valgrind is not installed: no instruction counts" >&2
fi
if [[ $mode == smoke ]]; then
  export QEL_BENCH_SMOKE=1
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0
while read -r program; do
  [[ -n $program ]] || continue
  echo "=== bench: $program"
  if ! "$build/bench/$program" "${options[@]}" "$@" 2>&1 | tee "$out/$program.txt"; then
    echo "bench: $program failed" >&2
    status=1
  fi
done <"$list"

echo "=== bench: summary"
[[ $mode == smoke ]] && echo "(smoke run: one pair of tiny batches, nothing is judged)"
while read -r program; do
  [[ -f $out/$program.txt ]] || continue
  echo "-- $program"
  sed -n '/^figure /,$p' "$out/$program.txt"
done <"$list" | tee "$out/summary.txt"
# Counts the verdicts of the figures with a target ("<=" or ">=" in the line): the verdict is
# the only field of a figure line that is one of these words.
awk '/ (<=|>=) / { for (i = 2; i <= NF; i++) if ($i == "met" || $i == "MISSED" || $i == "unstable") n[$i]++ }
     / (<=|>=) / && / unstable / { u = u (u == "" ? "" : "; ") substr($0, 1, 58) }
     /no result/ { n["no result"]++ }
     END { printf "targets: %d met, %d MISSED, %d unstable; %d without a result\n",
                  n["met"], n["MISSED"], n["unstable"], n["no result"]
           if (u != "") { gsub(/ +;/, ";", u); sub(/ +$/, "", u); print "unstable: " u } }' "$out/summary.txt"
exit $status
