#!/usr/bin/env bash
# The Windows build: cross-builds the plug-in DLL, the test overlay library and the test programs
# with mingw-w64, and runs the test suite under Wine.
#   scripts/windows.sh build   dependencies (scripts/windows-deps.sh), configure, build
#   scripts/windows.sh test    build, then ctest under wine64 on a fresh prefix, without a display
#   scripts/windows.sh bench   build, then the measuring programs of bench/windows under Wine
#                              (figures in bench/README.md); extra arguments go to each program
#   scripts/windows.sh run PROGRAM [ARGS...]
#                              build, then one program of the build (a path inside
#                              build/windows/build) under Wine on a fresh prefix
# Everything lives in build/windows: apt/ and deps/ (the prepared libraries, reused while their
# inputs are unchanged), build/ (the CMake build) and wineprefix/ (made anew by each test run).
# Environment: JOBS (parallel jobs, default nproc), CTEST_ARGS (more ctest arguments, e.g. -R x).
# Exits non-zero when a step fails or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

root=$repo/build/windows
builddir=$root/build
jobs=${JOBS:-$(nproc)}

log() { echo "windows: [${SECONDS}s] $*"; }
die() { echo "windows: $*" >&2; exit 1; }

build() {
  scripts/windows-deps.sh
  log "configure ${builddir#"$repo"/} (preset windows-mingw)"
  cmake --preset windows-mingw --log-level=WARNING >/dev/null
  log "build (-j$jobs)"
  cmake --build "$builddir" -j"$jobs"
}

# The Wine programs of Debian's wine64 package (wine64 and wineserver are not on PATH there).
find_wine() {
  local dir
  for dir in /usr/lib/wine /usr/lib64/wine; do
    if [[ -x $dir/wine64 ]]; then
      wine64=$dir/wine64
      wineserver=$dir/wineserver
      return
    fi
  done
  wine64=$(command -v wine64 || command -v wine) || die "wine64 is missing (run scripts/setup-debian.sh)"
  wineserver=$(command -v wineserver) || die "wineserver is missing"
}

# A fresh prefix, booted once before the tests so that no test pays for it. No display: the
# graphics driver is Wine's null driver, and Wine's Mono and Gecko installers are not offered.
# The wineserver is persistent for the whole run and started first, so that the prefix's
# services start here, with their output going nowhere, and not from a test program whose output
# ctest reads (it would wait for them to exit).
fresh_prefix() {
  export WINEPREFIX=$root/wineprefix WINEDEBUG=-all WINEARCH=win64
  export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe="
  unset DISPLAY WAYLAND_DISPLAY
  "$wineserver" -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  log "boot a fresh Wine prefix"
  "$wineserver" -p </dev/null >/dev/null 2>&1
  trap '"$wineserver" -k 2>/dev/null || true' EXIT
  "$wine64" wineboot --init </dev/null >/dev/null 2>&1 || die "wineboot failed"
  "$wine64" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f </dev/null >/dev/null 2>&1 \
    || die "cannot select the null graphics driver"
}

run_tests() {
  find_wine
  fresh_prefix
  local status=0
  log "ctest under $wine64"
  # shellcheck disable=SC2086
  ctest --test-dir "$builddir" -j"$jobs" --timeout 120 --output-on-failure \
    ${CTEST_ARGS:-} || status=$?
  log "ctest done, exit code $status"
  return $status
}

run_bench() {
  find_wine
  fresh_prefix
  local program
  for program in qel_unload_after_ia; do
    log "$program"
    "$builddir/wine-run.sh" "$builddir/bin/$program.exe" "$@" || return 1
  done
}

run_program() {
  local program=$builddir/$1
  shift
  [[ -f $program ]] || die "no program ${program#"$repo"/}"
  find_wine
  fresh_prefix
  log "${program#"$repo"/}"
  "$builddir/wine-run.sh" "$program" "$@"
}

case ${1:-} in
  build) build ;;
  test) build && run_tests ;;
  bench) shift; build && run_bench "$@" ;;
  run) shift; [[ $# -gt 0 ]] || die "run: which program?"; build && run_program "$@" ;;
  *) echo "usage: scripts/windows.sh build|test|bench|run PROGRAM [ARGS...]" >&2; exit 2 ;;
esac
