#!/usr/bin/env bash
# clang-tidy over the sources of src/ and tools/ with the checks of .clang-tidy, one file per job.
# The compile commands come from build/default (configured here when it is missing; nothing needs
# to be built). When the Windows build is configured (scripts/windows.sh build), the sources only
# Windows compiles (the win32 backends and the Windows companion client's files) are checked too,
# with its compile commands and the mingw-w64 compiler's own C++ headers.
# Usage: scripts/tidy.sh
# Environment: JOBS (files checked at once, default nproc).
# Exits non-zero when a file has a finding or clang-tidy cannot check it.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
jobs=${JOBS:-$(nproc)}

tidy=$(command -v clang-tidy-14 || command -v clang-tidy) ||
  { echo "tidy: clang-tidy is missing (run scripts/setup-debian.sh)" >&2; exit 1; }

# The sources of src/ and tools/ (their tests left out) in a compile_commands.json.
sources_of() {
  grep -o '"file": "[^"]*"' "$1" | sed 's/^"file": "//; s/"$//' |
    grep -E "^$repo/(src|tools)/" | grep -v "^$repo/tools/tests/" | sort -u
}

# Runs clang-tidy on each file named on standard input (NUL-separated) with the given database
# folder and further arguments; prints the findings, and fails when a file has one.
check_files() {
  local db=$1
  shift
  xargs -0 -r -n 1 -P "$jobs" bash -c '
    file=${@: -1}
    if ! out=$("$@" 2>&1); then
      printf "%s\n" "$out" | grep -v "^[0-9]* warnings\? generated\.$" >&2
      echo "tidy: findings in ${file#'"$repo"'/}" >&2
      exit 1
    fi' _ "$tidy" -p "$db" --quiet --extra-arg=-Wno-unknown-warning-option "$@"
}

status=0
start=$SECONDS

linux_db=build/default
if [[ ! -f $linux_db/compile_commands.json ]]; then
  cmake --preset default >/dev/null
fi
mapfile -t linux_files < <(sources_of "$linux_db/compile_commands.json")
echo "tidy: ${#linux_files[@]} files of build/default (-j$jobs)"
printf '%s\0' "${linux_files[@]}" | check_files "$linux_db" || status=1

windows_db=build/windows/build
if [[ -f $windows_db/compile_commands.json ]]; then
  # Only what the Linux pass did not see.
  mapfile -t windows_files < <(comm -13 <(printf '%s\n' "${linux_files[@]}") \
    <(sources_of "$windows_db/compile_commands.json"))
  # clang takes the target from the compiler's name but does not find the headers of Debian's
  # posix-threads flavour of mingw-w64's libstdc++, and refuses one GCC-only flag.
  compiler=$(awk -F'"' '$2 == "command" { split($4, word, " "); print word[1]; exit }' \
    "$windows_db/compile_commands.json")
  headers=()
  while IFS= read -r dir; do
    headers+=("--extra-arg=-isystem$dir")
  done < <(echo | "$compiler" -x c++ -E -v - 2>&1 |
    sed -n '/^#include <...> search starts here:/,/^End of search list/p' | grep '/c++' |
    sed 's/^ *//')
  mkdir -p build/tidy-windows
  sed 's/ -fno-keep-inline-dllexport//' "$windows_db/compile_commands.json" \
    >build/tidy-windows/compile_commands.json
  echo "tidy: ${#windows_files[@]} more files of $windows_db"
  printf '%s\0' "${windows_files[@]}" | check_files build/tidy-windows "${headers[@]}" || status=1
else
  echo "tidy: no Windows build configured; the win32 sources are not checked"
fi

if ((status == 0)); then
  echo "tidy: no findings ($((SECONDS - start)) s)"
fi
exit $status
