#!/usr/bin/env bash
# Checks that the release is reproducible: two clean clones of this checkout's commit, in two
# folders of different names and depths, each build the package (scripts/package.sh: the
# Windows dependencies, the DLL, the archive) one after the other, so at different times, the
# second with another time zone, locale and umask; then every file of the two packages and the
# two archives are compared byte for byte.
#
#   scripts/repro.sh [--keep] [--against-tested]
#
# --keep leaves the two clones in the temporary folder. The DLL is also compared with the one
# this checkout's Windows stage built and tested (build/windows/build/lib/QelHelper.dll), when
# there is one and nothing is uncommitted: built from the same commit, it is the same bytes. A
# difference there is a note (the folder may be older than the commit), and a failure with
# --against-tested (scripts/test.sh, right after its Windows stage).
#
# A clone holds what is committed: uncommitted changes are not checked (the script says so).
# Environment: JOBS (parallel jobs of each build, default nproc), TMPDIR. Exits 0 when both
# packages are the same bytes, 1 when a file differs (naming the DLL's sections that differ) or
# a build fails, 2 on a usage error.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

keep=0
against_tested=0
for option in "$@"; do
  case $option in
    --keep) keep=1 ;;
    --against-tested) against_tested=1 ;;
    -h|--help) sed -n '2,20p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "repro: unknown option $option; see scripts/repro.sh --help" >&2; exit 2 ;;
  esac
done

log() { echo "repro: [${SECONDS}s] $*"; }
rev=$(git rev-parse HEAD)
clean=1
if ! git diff --quiet HEAD || [[ -n $(git ls-files --others --exclude-standard) ]]; then
  clean=0
  echo "repro: note: this checkout has uncommitted changes; the clones build commit ${rev:0:12} without them" >&2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/qel-repro.XXXXXX")
if ((keep)); then
  trap 'echo "repro: the clones are in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT
fi
first=$work/a/qel-helper
second=$work/second-build/somewhere/much/deeper/qel

# Builds the package in a clean clone of the commit at $1; the rest of the arguments are the
# environment of the build.
build_in() {
  local dir=$1
  shift
  mkdir -p "$(dirname "$dir")"
  git clone --quiet --no-local --no-checkout "$repo" "$dir"
  git -C "$dir" checkout --quiet --detach "$rev"
  log "package in ${dir#"$work"/}"
  # The Debian source packages of the dependencies are the same inputs for both: those this
  # checkout fetched, when it has them.
  (cd "$dir" && env QEL_WINDOWS_SOURCES="$repo/build/windows/deps/src" "$@" bash -c 'umask "$QEL_REPRO_UMASK" && scripts/package.sh') \
    >"$dir.log" 2>&1 || { tail -n 30 "$dir.log" >&2; echo "repro: the build in $dir failed" >&2; exit 1; }
}
build_in "$first" QEL_REPRO_UMASK=022 TZ=UTC LC_ALL=C
build_in "$second" QEL_REPRO_UMASK=077 TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 LANG=C.UTF-8

one=$first/build/release
two=$second/build/release
archive=$(cd "$one" && ls ./*.zip | sed 's|^\./||')
[[ -f $two/$archive ]] || { echo "repro: the second build made no $archive" >&2; exit 1; }
name=${archive%.zip}

# The sections of two PE files whose bytes differ, by the file offsets objdump gives.
differing_sections() {
  if ! cmp -s <(head -c 1024 "$1") <(head -c 1024 "$2"); then printf ' (headers)'; fi
  # objdump -h: index, name, size, VMA, LMA, file offset, alignment.
  x86_64-w64-mingw32-objdump -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2, $6, $3 }' |
    while read -r section offset size; do
      offset=$((16#$offset))
      size=$((16#$size))
      if ! cmp -s <(tail -c +"$((offset + 1))" "$1" | head -c "$size") \
                  <(tail -c +"$((offset + 1))" "$2" | head -c "$size"); then
        printf ' %s' "$section"
      fi
    done
}

status=0
while IFS= read -r file; do
  if cmp -s "$one/$name/$file" "$two/$name/$file"; then
    echo "same       $(sha256sum <"$one/$name/$file" | cut -c1-16)  $file"
  else
    status=1
    echo "DIFFERENT  $file: $(cmp "$one/$name/$file" "$two/$name/$file" 2>&1 | head -n1)"
    if [[ $file == *.dll || $file == *.debug ]]; then
      echo "           sections that differ:$(differing_sections "$one/$name/$file" "$two/$name/$file")"
    fi
  fi
done < <(cd "$one/$name" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
if ! diff -q <(cd "$one/$name" && find . | LC_ALL=C sort) <(cd "$two/$name" && find . | LC_ALL=C sort) >/dev/null; then
  status=1
  echo "DIFFERENT  the two packages hold different files"
fi
if cmp -s "$one/$archive" "$two/$archive"; then
  echo "same       $(cut -c1-16 "$one/$archive.sha256")  $archive"
else
  status=1
  echo "DIFFERENT  $archive"
fi
if ((status == 0)); then
  log "reproducible: both builds of ${rev:0:12} gave the same bytes ($(cut -d' ' -f1 "$one/$archive.sha256"))"
else
  log "NOT reproducible: the builds of ${rev:0:12} differ (scripts/repro.sh --keep keeps them to compare)"
fi

tested=$repo/build/windows/build/lib/QelHelper.dll
if ((clean)) && [[ -f $tested ]]; then
  if cmp -s "$tested" "$one/$name/QelHelper.dll"; then
    log "the packaged DLL is the one build/windows/build tested"
  elif ((against_tested)); then
    status=1
    log "the packaged DLL is NOT the one build/windows/build tested:$(differing_sections "$tested" "$one/$name/QelHelper.dll")"
  else
    log "note: build/windows/build holds another DLL (built from another commit, or configured before these flags?)"
  fi
elif ((against_tested)); then
  status=1
  log "no tested DLL to compare with: build/windows/build, on a checkout without uncommitted changes"
fi
exit $status
