#!/usr/bin/env bash
# Plants the faults of scripts/mutants.txt one at a time in a scratch copy of this checkout,
# rebuilds only the test program that must catch each, runs the cases named for it, and reports
# every fault that no case caught (a survivor).
#
# A record whose test program is named windows:TARGET is built by the Windows cross-build (its
# dependencies prepared by scripts/windows-deps.sh, reused as the Windows stage leaves them) and
# run under Wine, in a prefix of its own beside that build.
#
# Usage: scripts/mutants.sh [--list | --check] [ID...]     (no ID: the whole table)
#   --list   prints the table
#   --check  only checks that every text to replace is found exactly once, without building
# Environment: JOBS (build jobs, default 4), QEL_MUTANT_TIMEOUT (seconds a test run may take,
# default 300; a run that takes longer counts as caught, and says so).
#
# The copy is the checkout as it stands, uncommitted changes included, in build/mutants/src with a
# RelWithDebInfo build beside it in build/mutants/build (and the Windows one in
# build/mutants/windows); all are kept for the next run, which then only rebuilds what changed
# since. Before any fault is planted, every named test program is built
# and its cases are run unchanged: a table whose cases fail without a fault is no measure.
#
# Exit status: 0 when every fault was caught; 1 when one survived, a "from" text is missing or
# not unique or the named cases are none (the table is stale), a mutant does not build, or the
# unchanged cases fail.
set -uo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

table=$repo/scripts/mutants.txt
work=$repo/build/mutants
src=$work/src
build=$work/build
winbuild=$work/windows
logs=$work/logs
jobs=${JOBS:-4}
limit=${QEL_MUTANT_TIMEOUT:-300}

log() { echo "mutants: $*"; }
die() { echo "mutants: $*" >&2; exit 1; }

# --- the table

ids=() files=() froms=() tos=() targets=() filters=() whys=()
load_table() {
  local id="" file="" from="" to="" test="" why="" line key value
  flush() {
    [[ -z $id$file$from$to$test$why ]] && return
    [[ -n $id && -n $file && -n $from && -n $to && -n $test ]] ||
      die "incomplete record '${id:-?}' in ${table#"$repo"/}"
    ids+=("$id") files+=("$file") froms+=("$from") tos+=("$to") whys+=("$why")
    targets+=("${test%% *}") filters+=("${test#* }")
    id="" file="" from="" to="" test="" why=""
  }
  while IFS= read -r line || [[ -n $line ]]; do
    [[ $line == \#* ]] && continue
    if [[ -z ${line//[[:space:]]/} ]]; then
      flush
      continue
    fi
    key=${line%%:*}
    value=${line#*:}
    value=${value#"${value%%[![:space:]]*}"}   # leading blanks
    value=${value%"${value##*[![:space:]]}"}   # trailing blanks
    case $key in
      id) id=$value ;;
      file) file=$value ;;
      from) from=$value ;;
      to) to=$value ;;
      test) test=$value ;;
      why) why=$value ;;
      *) die "unknown key '$key' in ${table#"$repo"/}: $line" ;;
    esac
  done <"$table"
  flush
}

# \n is a line break and \\ a backslash; nothing else is special.
unescape() {
  local text=$1 out="" rest
  while [[ $text == *\\* ]]; do
    out+=${text%%\\*}
    rest=${text#*\\}
    case ${rest:0:1} in
      n) out+=$'\n' ;;
      \\) out+='\' ;;
      *) die "unknown escape \\${rest:0:1} in the table" ;;
    esac
    text=${rest:1}
  done
  printf '%s' "$out$text"
}

# A file's whole text, trailing newlines included.
read_text() {
  local text
  text=$(cat "$1"; printf x)
  printf '%s' "${text%x}"
}

# --- the scratch copy and its build

copy_checkout() {
  mkdir -p "$src" "$logs"
  # Tracked and new files as they stand now. Only a file whose text differs is copied, and it
  # gets the time of the copy, so the build redoes what depends on it and nothing else; a file a
  # fault was planted in was written back after its build, so it is newer than what was built from
  # the fault. Files deleted here are deleted in the copy too.
  local list=$work/files.txt f
  git ls-files -z --cached --others --exclude-standard | grep -zv '^build/' >"$list"
  (cd "$src" && find . -type f -print0) | while IFS= read -r -d '' f; do
    f=${f#./}
    [[ -e $repo/$f ]] || rm -f "$src/$f"
  done
  while IFS= read -r -d '' f; do
    [[ -f $f ]] || continue
    if ! cmp -s "$f" "$src/$f"; then
      mkdir -p "$(dirname "$src/$f")"
      cp "$f" "$src/$f"
    fi
  done <"$list"
}

configure() {
  if [[ ! -f $build/build.ninja ]]; then
    log "configure ${build#"$repo"/}"
    cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DQEL_BUILD_BENCH=OFF >"$logs/configure.log" 2>&1 ||
      die "configure failed, see ${logs#"$repo"/}/configure.log"
  fi
}

# The Windows cross-build, as the Windows stage configures its own (preset windows-mingw), with
# the dependencies that stage prepares in this checkout's build/windows/deps.
configure_windows() {
  [[ -f $winbuild/build.ninja ]] && return
  log "prepare the Windows dependencies (scripts/windows-deps.sh)"
  "$repo/scripts/windows-deps.sh" >"$logs/windows-deps.log" 2>&1 ||
    die "scripts/windows-deps.sh failed, see ${logs#"$repo"/}/windows-deps.log"
  log "configure ${winbuild#"$repo"/}"
  cmake -S "$src" -B "$winbuild" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$src/cmake/toolchains/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_WINDOWS_DEPS="$repo/build/windows/deps/prefix" \
    -DQEL_BUILD_BENCH=OFF >"$logs/configure-windows.log" 2>&1 ||
    die "configure failed, see ${logs#"$repo"/}/configure-windows.log"
}

# A record's test program: windows:TARGET is the Windows build's.
is_windows() { [[ $1 == windows:* ]]; }
build_of() { if is_windows "$1"; then echo "$winbuild"; else echo "$build"; fi; }

build_target() {  # target logfile
  cmake --build "$(build_of "$1")" --target "${1#windows:}" -j"$jobs" >"$2" 2>&1
}

program_of() {
  local dir name=${1#windows:}
  dir=$(build_of "$1")
  is_windows "$1" && name+=.exe
  # The build's own record of where the target's program is: a program of that name left in
  # another folder by an older layout of the tests is not it.
  local path
  path=$(ninja -C "$dir" -t query "${1#windows:}" 2>/dev/null |
    sed -n '/^  input: phony$/{n;s/^ *//p;q}')
  [[ -n $path && $path == */"$name" && -x $dir/$path ]] && echo "$dir/$path"
}

# The command that runs a record's program: under Wine through the build's launcher (which
# boots the build's own prefix), or as it is. Sets `runner`; false when there is no program.
command_of() {  # target
  local program
  program=$(program_of "$1")
  [[ -n $program ]] || return 1
  runner=("$program")
  if is_windows "$1"; then runner=("$winbuild/wine-run.sh" "$program"); fi
  cd_to=$(dirname "$program")
}

# How many cases of the program the filter names.
count_cases() {  # target filter
  local runner cd_to
  command_of "$1" || { echo 0; return; }
  (cd "$cd_to" && "${runner[@]}" --gtest_filter="$2" --gtest_list_tests) |
    grep -c '^  ' || true
}

run_cases() {  # target filter logfile -> exit status of the test program
  local runner cd_to
  command_of "$1" || { echo "no program $1" >"$3"; return 127; }
  (cd "$cd_to" && timeout --kill-after=10 "$limit" "${runner[@]}" --gtest_filter="$2" \
    >"$3" 2>&1)
}

# The file a record names, or the one file of that name under src/ when it moved; relative to
# the current folder, the top of a checkout.
locate() {
  local file=$1 found
  if [[ -f $file ]]; then
    printf '%s' "$file"
    return
  fi
  found=$(find src -name "$(basename "$file")" -type f)
  [[ -n $found && $(wc -l <<<"$found") -eq 1 ]] || return 1
  printf '%s' "$found"
}

# --- main

list_only=0
check_only=0
wanted=()
for arg in "$@"; do
  case $arg in
    --list) list_only=1 ;;
    --check) check_only=1 ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) wanted+=("$arg") ;;
  esac
done

load_table
chosen=()
for i in "${!ids[@]}"; do
  if [[ ${#wanted[@]} -eq 0 ]] || [[ " ${wanted[*]} " == *" ${ids[$i]} "* ]]; then
    chosen+=("$i")
  fi
done
[[ ${#chosen[@]} -gt 0 ]] || die "no mutant of that name (scripts/mutants.sh --list)"
for name in "${wanted[@]}"; do
  [[ " ${ids[*]} " == *" $name "* ]] || die "no mutant '$name'"
done

if [[ $list_only -eq 1 ]]; then
  for i in "${chosen[@]}"; do
    printf '%-30s %-40s %s\n' "${ids[$i]}" "${files[$i]}" "${whys[$i]}"
  done
  exit 0
fi

# The record's file under `root` (the checkout or the copy) into `file`, its text into
# `original`; false, with the reason in `problem`, when the record is stale.
find_text() {  # root index
  local root=$1 i=$2 rest
  problem=""
  if ! file=$(cd "$root" && locate "${files[$i]}"); then
    problem="${files[$i]} not found"
    return 1
  fi
  original=$(read_text "$root/$file")
  from=$(unescape "${froms[$i]}")
  to=$(unescape "${tos[$i]}")
  rest=${original#*"$from"}
  if [[ $rest == "$original" ]]; then
    problem="the text to replace is no longer in $file"
    return 1
  fi
  if [[ $rest == *"$from"* ]]; then
    problem="the text to replace occurs more than once in $file"
    return 1
  fi
  mutated=${original%%"$from"*}$to$rest
}

if [[ $check_only -eq 1 ]]; then
  stale=0
  for i in "${chosen[@]}"; do
    if ! find_text "$repo" "$i"; then
      echo "stale: ${ids[$i]}: $problem"
      stale=$((stale + 1))
    fi
  done
  echo "=== mutants: ${#chosen[@]} checked, $stale stale"
  [[ $stale -eq 0 ]]
  exit
fi

copy_checkout
configure
for i in "${chosen[@]}"; do
  if is_windows "${targets[$i]}"; then
    configure_windows
    break
  fi
done

# The unchanged code must pass every case the table names.
declare -A checked
for i in "${chosen[@]}"; do
  key="${targets[$i]} ${filters[$i]}"
  [[ -n ${checked[$key]:-} ]] && continue
  checked[$key]=1
  log "build ${targets[$i]}"
  build_target "${targets[$i]}" "$logs/baseline-build.log" ||
    die "${targets[$i]} does not build unchanged, see ${logs#"$repo"/}/baseline-build.log"
  if [[ $(count_cases "${targets[$i]}" "${filters[$i]}") -eq 0 ]]; then
    die "no case of ${targets[$i]} matches ${filters[$i]}"
  fi
  if ! run_cases "${targets[$i]}" "${filters[$i]}" "$logs/baseline-run.log"; then
    die "the unchanged code fails ${targets[$i]} ${filters[$i]}, see ${logs#"$repo"/}/baseline-run.log"
  fi
done

survivors=() broken=()
caught=0
for i in "${chosen[@]}"; do
  id=${ids[$i]}
  if ! find_text "$src" "$i"; then
    broken+=("$id: $problem")
    log "STALE     $id ($problem)"
    continue
  fi
  [[ $file == "${files[$i]}" ]] || log "note: $id: ${files[$i]} is now $file"
  path=$src/$file
  printf '%s' "$mutated" >"$path"
  started=$SECONDS
  if ! build_target "${targets[$i]}" "$logs/$id.build.log"; then
    broken+=("$id: does not build, see ${logs#"$repo"/}/$id.build.log")
    log "NO BUILD  $id"
  else
    run_cases "${targets[$i]}" "${filters[$i]}" "$logs/$id.run.log"
    status=$?
    if [[ $status -eq 0 ]]; then
      survivors+=("$id ($file): ${whys[$i]}")
      log "SURVIVED  $id: ${whys[$i]}"
    elif [[ $status -eq 124 || $status -eq 137 ]]; then
      caught=$((caught + 1))
      log "caught    $id (${targets[$i]} ran out of its ${limit} s, $((SECONDS - started)) s)"
    else
      caught=$((caught + 1))
      log "caught    $id ($((SECONDS - started)) s)"
    fi
  fi
  printf '%s' "$original" >"$path"
done

echo "=== mutants: ${#chosen[@]} planted, $caught caught, ${#survivors[@]} survived," \
  "${#broken[@]} not usable"
for s in "${survivors[@]}"; do echo "survived: $s"; done
for b in "${broken[@]}"; do echo "not usable: $b"; done
[[ ${#survivors[@]} -eq 0 && ${#broken[@]} -eq 0 ]]
