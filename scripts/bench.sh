#!/usr/bin/env bash
# Builds and runs every benchmark program and prints its figures: a measured path against its
# baseline as a ratio taken per pair of back-to-back runs, median and spread over the pairs, with
# its target; instruction counts under callgrind beside them. Benchmarks are not pass/fail: a
# missed target is printed as MISSED, a figure whose spread exceeds +-15 % as unstable, and
# neither is an error.
#
# Usage: scripts/bench.sh [--smoke] [options...]
#        scripts/bench.sh --readme
#        scripts/bench.sh --compare REV [--rounds N] [--all] [--filter REGEX]
#   (default)  own build folder build/bench (RelWithDebInfo); every figure, instructions too when
#              valgrind is installed; a summary of all figures at the end, then the figures
#              table of bench/README.md for this run (also in build/bench/figures.md)
#   --readme   a full run, as the default, that then writes its table into bench/README.md (only
#              when every program ran; no other options: the table is of a whole run)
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
readme=0
if [[ ${1:-} == "--smoke" ]]; then
  mode=smoke
  shift
elif [[ ${1:-} == "--readme" ]]; then
  readme=1
  shift
  [[ $# -eq 0 ]] || { echo "bench: --readme takes no other options: its table is of a whole run" >&2; exit 2; }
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
# What the table names of this run, taken before it starts.
run_commit=$(git rev-parse --short=12 HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || run_commit="$run_commit with uncommitted changes"
run_date=$(date -u +%Y-%m-%d)
run_load=$(cut -d' ' -f1 /proc/loadavg 2>/dev/null || echo unknown)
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
           if (u != "") { gsub(/ +;/, ";", u); sub(/ +$/, "", u); print "unstable: " u } }' "$out/summary.txt" |
  tee "$out/verdicts.txt"
[[ $mode == full ]] || exit $status

# --- the figures table of bench/README.md, from this run's figure lines. Each figure's words
# (what is measured, against what, by which command) are here, by the label its program prints;
# a figure without words here is listed by its label, so that a new one is never left out.
# label | figure | baseline | command
describe() {
  cat <<'TABLE'
army delivery / (plain build + WriteMessage)|Army delivery on the host thread: 10 units x 3 equips, from callback entry through the host record copy, the event subject, the helper core (cache, message) and the overlay bridge to `MVX_PostMessageToView` of the test overlay library (post is a no-op)|building the same `Json::Value` the plain way and `WriteMessage`|`bench_host_path --qel_figures --benchmark_filter='Army\|BuildWrite'`
army delivery / (plain build + FastWriter)|the same delivery|building the same `Json::Value` the plain way and `Json::FastWriter`|`bench_host_path --qel_figures --benchmark_filter='Army\|BuildFast'`
army delivery / BuildArmyUnits (what the path adds)|the same delivery (what the path adds to its message)|the plug-in's own `BuildArmyUnits` on the same units|`bench_host_path --qel_figures --benchmark_filter='Army\|BuildArmyUnits'`
instructions: army delivery / BuildArmyUnits|instructions per delivery|per `BuildArmyUnits`|`bench_host_path --qel_instructions`
instructions: the delivery's BuildArmyUnits / delivery|the share of a delivery's instructions spent in its `BuildArmyUnits`|per delivery|`bench_host_path --qel_instructions`
ready -> init x 64 / BuildInit x 64|"ready" answered with a full "init" (stage, 10 units, 8 traits, 9 bench items), posted by the page on the library's message thread, 64 per batch|`BuildInit` on the same state, 64 times|`bench_host_path --qel_figures --benchmark_filter='Ready\|BuildInit'`
ready -> init x 64 / ignored request x 64|the same|a request the helper core ignores, same thread and bridge, 64 per batch|`bench_host_path --qel_figures --benchmark_filter='Ready\|Ignored'`
WriteMessage / FastWriter|`WriteMessage` of the army message|`Json::FastWriter` on the same value|`bench_messages --qel_figures --benchmark_filter=Writ`
instructions: WriteMessage / FastWriter|instructions per `WriteMessage`|per `Json::FastWriter::write`|`bench_messages --qel_instructions`
WideToUtf8 / pointer loop|`WideToUtf8`, 2 KiB of ASCII names with CJK text|one pointer loop into a buffer sized for the worst case|`bench_messages --qel_figures --benchmark_filter=WideToUtf8`
Utf8ToWide / pointer loop|`Utf8ToWide`, the same text|one pointer loop into a pre-sized buffer|`bench_messages --qel_figures --benchmark_filter=Utf8ToWide`
Report while connected / (wake + 596-byte copy)|`Report` (10043) on the reporting thread while connected: record built, through the client channel's sender into the endpoint's queue, its sleeping writer woken|copying the 596-byte record into a slot and waking a thread asleep in the writer's kind of wait|`bench_reports --qel_figures --benchmark_filter='Connected\|Wake'`
instructions: Report / BuildRecord|instructions per `Report`|per `BuildRecord`|`bench_reports --qel_instructions`
report throughput: endpoint / raw length-prefixed writes|Report throughput (share of the raw rate), bursts of 2048 through the connected endpoint to a reader on the other end|the same reader fed by one plain length-prefixed write per record on the same kind of socket|`bench_reports --qel_figures --benchmark_filter=Throughput`
login ticket round trip p50 / 50 ms poll|Login ticket round trip, p50: page request to page answer, against a real server endpoint that answers at once, 200 requests at random points of the channel's turn|the channel thread's 50 ms poll|`bench_plugin --qel_figures --benchmark_filter=Ticket`
login ticket round trip p99 / 50 ms poll|the same, p99|the channel thread's 50 ms poll|`bench_plugin --qel_figures --benchmark_filter=Ticket`
unload of a running plug-in p99 / 500 ms|Unload of a running plug-in (bridge with its page view, channel, reporter), until the module is gone and all its threads have ended, 40 cycles, p99|the 500 ms bound|`bench_plugin --qel_figures --benchmark_filter=UnloadRunning`
unload running / unload without IA (median)|the same, median|loading and unloading the module without IA|`bench_plugin --qel_figures --benchmark_filter=Unload`
TABLE
}
figure_line='^(.*[^ ]) +(-?[0-9.]+) +(exact|\+-[0-9.]+%) +(([<>]=) ([0-9.]+) +)?(met|MISSED|unstable|-) +([0-9.]+( [a-z]+)?) +([0-9.]+( [a-z]+)?( bound)?)$'
table_rows() {
  local program line label
  while read -r program; do
    [[ -f $out/$program.txt ]] || continue
    while IFS= read -r line; do
      if [[ $line =~ $figure_line ]]; then
        label=${BASH_REMATCH[1]}
        local words figure baseline command
        words=$(describe | awk -F'|' -v l="$label" '$1 == l { print; exit }')
        IFS='|' read -r _ figure baseline command <<<"$words"
        local target=${BASH_REMATCH[5]:+${BASH_REMATCH[5]} ${BASH_REMATCH[6]}}
        local spread=${BASH_REMATCH[3]/+-/±}
        [[ $spread == exact ]] || spread="${spread%\%} %"
        local verdict=${BASH_REMATCH[7]/#-/—}
        echo "| ${figure:-$label} | ${baseline:-—} | ${BASH_REMATCH[2]} | $spread | ${target:-—} | $verdict | ${BASH_REMATCH[8]} / ${BASH_REMATCH[10]} | ${command:-\`$program\`} |"
      elif [[ $line == *" no result: "* ]]; then
        echo "| ${line%% no result: *} | — | — | — | — | no result: ${line#* no result: } | — | \`$program\` |"
      fi
    done <"$out/$program.txt"
  done <"$list"
}
{
  echo "Latest full run: \`scripts/bench.sh\` on commit \`$run_commit\`, $run_date, RelWithDebInfo,"
  echo "on a machine of $(nproc) cores with a load average of $run_load at its start."
  sed 's/$/./' "$out/verdicts.txt"
  echo
  echo "| Figure | Baseline | Median | Spread | Target | Verdict | Measured / baseline | Command |"
  echo "|---|---|---|---|---|---|---|---|"
  table_rows
} >"$out/figures.md"
cp "$out/figures.md" "$build/figures.md"
echo "=== bench: the figures table of bench/README.md (also in $build/figures.md)"
cat "$out/figures.md"

if ((readme)); then
  if ((status != 0)); then
    echo "bench: a program failed: bench/README.md keeps its table" >&2
  elif ! grep -q '^<!-- figures of scripts/bench.sh: begin -->$' bench/README.md ||
       ! grep -q '^<!-- figures of scripts/bench.sh: end -->$' bench/README.md; then
    echo "bench: bench/README.md has no figures block to replace" >&2
    status=1
  else
    awk -v table="$out/figures.md" '
      /^<!-- figures of scripts\/bench.sh: begin -->$/ { print; while ((getline l < table) > 0) print l; skip = 1; next }
      /^<!-- figures of scripts\/bench.sh: end -->$/ { skip = 0 }
      !skip { print }' bench/README.md >"$out/README.md"
    cp "$out/README.md" bench/README.md
    echo "bench: bench/README.md now holds the figures of this run"
  fi
fi
exit $status
