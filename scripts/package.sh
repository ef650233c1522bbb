#!/usr/bin/env bash
# Builds the release a game team takes: the Windows DLL cross-built with mingw-w64 and one
# archive named with the project version,
#   build/release/qel-helper-<version>-windows-x64.zip
# holding QelHelper.dll (stripped), QelHelper.dll.debug, host_tables.h, INTEGRATION.md (from
# docs/integration.md), licenses/ (the copyright files of everything linked into the DLL, from
# the Debian packages of this machine), BUILD.txt (version, commit, page origins, tools, the DLL's
# imports) and SHA256SUMS; the archive's own SHA-256 beside it (.sha256).
#
#   scripts/package.sh [--out DIR] [-DQEL_PAGE_ORIGIN_PRODUCTION=URL ...]
#
# -D options go to CMake: a release for players sets its page origins (README, Settings). The DLL
# is built in build/windows/release, configured afresh each time, with tests and tools off. Two
# runs on the same commit give the same bytes, in any folder and at any time (scripts/repro.sh
# checks it). Environment: JOBS (parallel jobs, default nproc). Exits non-zero when a step fails,
# the DLL's tables are not as shipped, or something linked into it has no known licence.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

out=$repo/build/release
cmake_args=()
while [[ $# -gt 0 ]]; do
  case $1 in
    --out) [[ $# -ge 2 ]] || { echo "package: --out needs a folder" >&2; exit 2; }
           out=$(realpath -m -- "$2"); shift 2 ;;
    -D*) cmake_args+=("$1"); shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "package: unknown option $1; see scripts/package.sh --help" >&2; exit 2 ;;
  esac
done
build=$repo/build/windows/release
deps=$repo/build/windows/deps
jobs=${JOBS:-$(nproc)}
triple=x86_64-w64-mingw32

log() { echo "package: [${SECONDS}s] $*"; }
die() { echo "package: $*" >&2; exit 1; }
for tool in cmake ninja git zip sha256sum dpkg-query "$triple-objdump" "$triple-g++-posix"; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup-debian.sh)"
done

# --- the DLL
JOBS=$jobs scripts/windows-deps.sh
log "configure ${build#"$repo"/} (preset windows-mingw, tests and tools off)"
# The linker's map says which archive members went into the DLL: the licences follow from it.
cmake --preset windows-mingw -B "$build" --fresh --log-level=WARNING \
  -DQEL_BUILD_TESTS=OFF -DQEL_BUILD_TOOLS=OFF \
  "-DCMAKE_SHARED_LINKER_FLAGS_RELWITHDEBINFO=-Wl,-Map=$build/QelHelper.dll.map" \
  "${cmake_args[@]}" >/dev/null
log "build QelHelper (-j$jobs)"
cmake --build "$build" -j"$jobs" --target QelHelper >/dev/null
dll=$build/lib/QelHelper.dll
cmake -DDLL="$dll" -DOBJDUMP="$(command -v "$triple-objdump")" -DEXPORTS=IA -DSTRIPPED=ON \
  -P cmake/windows/check_dll.cmake >/dev/null || die "the DLL's tables are not as shipped"

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
version=$(cache_value CMAKE_PROJECT_VERSION)
[[ $version =~ ^[0-9]+(\.[0-9]+)*$ ]] || die "no project version in the build's cache"
production=$(cache_value QEL_PAGE_ORIGIN_PRODUCTION)
if [[ $production == *.invalid* ]]; then
  echo "package: note: the production page origin is the placeholder $production;" \
    "a release for players sets it (-DQEL_PAGE_ORIGIN_PRODUCTION=URL)" >&2
fi

name=qel-helper-$version-windows-x64
stage=$out/$name
rm -rf "$stage" "$out/$name.zip" "$out/$name.zip.sha256"
mkdir -p "$stage/licenses"
cp "$dll" "$dll.debug" "$stage/"
cp src/host/host_tables.h "$stage/host_tables.h"
cp docs/integration.md "$stage/INTEGRATION.md"

# --- licences: every archive member and object file the linker took, by the Debian source
# package it comes from. Our own libraries have relative paths in the map.
declare -A source_of copyright_of parts_of
package_version() { dpkg-query -W -f='${Version}' "$1" 2>/dev/null; }
# A library of build/windows/deps comes from a Debian source package; its copyright file is that
# of an installed binary package of the same source and version, else the source package's own.
deps_source() {
  [[ $1 == "$deps"/* ]] || return 1
  case $(basename "$1") in
    libjsoncpp*.a) echo libjsoncpp ;;
    libboost_*.a) echo boost1.74 ;;
    *) return 1 ;;
  esac
}
source_copyright() {
  local src=$1 ver=$2 bin
  bin=$(dpkg-query -W -f='${binary:Package} ${source:Package} ${source:Version} ${db:Status-Status}\n' |
    awk -v s="$src" -v v="$ver" '$2 == s && $3 == v && $4 == "installed" { print $1; exit }')
  if [[ -n $bin && -f /usr/share/doc/${bin%%:*}/copyright ]]; then
    echo "/usr/share/doc/${bin%%:*}/copyright"
  elif [[ -f $deps/src/$src/debian/copyright ]]; then
    echo "$deps/src/$src/debian/copyright"
  else
    local tarball
    tarball=$(ls "$deps/src/${src}_$ver".debian.tar.* 2>/dev/null | head -n1) || true
    [[ -n $tarball ]] || return 1
    mkdir -p "$build/copyright/$src"
    tar -xf "$tarball" -C "$build/copyright/$src" debian/copyright || return 1
    echo "$build/copyright/$src/debian/copyright"
  fi
}
map=$build/QelHelper.dll.map
[[ -s $map ]] || die "the linker wrote no map ($map)"
while read -r input; do
  [[ $input == /* ]] || continue  # ours
  file=$(realpath -- "$input")
  if src=$(deps_source "$file"); then
    ver=$(ls "$deps/src/${src}_"*.dsc | sed -n "s|.*/${src}_\(.*\)\.dsc$|\1|p" | tail -n1)
    [[ -n $ver ]] || die "no source package $src in ${deps#"$repo"/}/src"
    key="$src $ver"
    [[ -n ${copyright_of[$key]:-} ]] || copyright_of[$key]=$(source_copyright "$src" "$ver") ||
      die "no copyright file for $key"
  else
    bin=$(dpkg-query -S "$file" 2>/dev/null | head -n1 | cut -d: -f1) ||
      die "$file, linked into the DLL, belongs to no Debian package: its licence is not known"
    [[ -n $bin && -f /usr/share/doc/$bin/copyright ]] || die "no copyright file for $file ($bin)"
    key=$(dpkg-query -W -f='${source:Package} ${source:Version}' "$bin")
    copyright_of[$key]=/usr/share/doc/$bin/copyright
  fi
  parts_of[$key]+=" $(basename "$file")"
done < <(
  # Archive members: "archive(member)" at the start of a line in the first part of the map;
  # objects: "LOAD file.o". An archive is named once for each of its members: looked up once.
  {
    sed -n '/^Archive member included/,/^Discarded input sections/{s/^\([^ ][^(]*\.a\)(.*/\1/p}' "$map"
    sed -n 's/^LOAD \(.*\.o\)$/\1/p' "$map"
  } | LC_ALL=C sort -u
)
[[ ${#copyright_of[@]} -gt 0 ]] || die "the map names nothing linked in from outside"
{
  echo "# Licences of what is linked into QelHelper.dll"
  echo
  echo "Each file is the copyright file of the Debian source package that the linked code comes"
  echo "from, as this build machine has it (/usr/share/doc/<package>/copyright)."
  echo
  echo "| Debian source package | Version | Linked into the DLL | File |"
  echo "|---|---|---|---|"
  while IFS= read -r key; do
    src=${key%% *}
    parts=$(tr ' ' '\n' <<<"${parts_of[$key]}" | sed '/^$/d' | LC_ALL=C sort -u | tr '\n' ' ')
    cp "${copyright_of[$key]}" "$stage/licenses/$src.copyright"
    echo "| $src | ${key#* } | ${parts% } | $src.copyright |"
  done < <(printf '%s\n' "${!copyright_of[@]}" | LC_ALL=C sort)
} >"$stage/licenses/README.md"

# --- what the build was
commit=$(git rev-parse HEAD 2>/dev/null || echo unknown)
git diff --quiet HEAD 2>/dev/null || commit="$commit with uncommitted changes"
{
  echo "Qel helper plug-in $version for Windows x64"
  echo "commit: $commit"
  for origin in PRODUCTION QA TEST; do
    echo "page origin ${origin,,}: $(cache_value "QEL_PAGE_ORIGIN_$origin")"
  done
  echo "compiler: $("$triple-g++-posix" --version | head -n1)"
  echo "linker: $("$triple-ld" --version | head -n1)"
  for package in g++-mingw-w64-x86-64-posix mingw-w64-x86-64-dev binutils-mingw-w64-x86-64; do
    echo "Debian package $package $(package_version "$package")"
  done
  for dsc in "$deps"/src/*.dsc; do
    echo "built from Debian source package $(basename "$dsc" .dsc | tr _ ' ')"
  done
  echo "imports: $("$triple-objdump" -p "$dll" | sed -n 's/^[[:space:]]*DLL Name: //p' | paste -sd' ')"
  echo "exports: $("$triple-objdump" -p "$dll" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p' | paste -sd' ')"
} >"$stage/BUILD.txt"

(cd "$stage" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
  xargs -d '\n' sha256sum >SHA256SUMS)

# --- the archive: the same bytes for the same files, whenever and wherever it is made. Every
# entry carries the commit's time (in UTC, as zip keeps local times) and plain permissions,
# and no extra fields; the entries go in sorted order.
stamp=$(git log -1 --format=%ct 2>/dev/null || echo 0)
find "$stage" -type d -exec chmod 755 {} + -o -type f -exec chmod 644 {} +
find "$stage" -exec touch -h -d "@$stamp" {} +
(cd "$out" && find "$name" -mindepth 1 | LC_ALL=C sort |
  TZ=UTC zip -q -X -D -@ "$name.zip")
(cd "$out" && sha256sum "$name.zip" >"$name.zip.sha256")
log "$out/$name.zip"
cat "$out/$name.zip.sha256"
