#!/usr/bin/env bash
# Prepares the third-party libraries of the Windows build, cross-built with mingw-w64 from
# Debian's own source packages, in build/windows/deps/prefix (the toolchain file
# cmake/toolchains/mingw-w64-x86_64.cmake searches there):
#   JsonCpp 1.9.5      source package libjsoncpp, static library built with its CMake
#   Boost 1.74         source package boost1.74: libs/thread/src/win32, future.cpp,
#                      libs/chrono/src and libs/program_options/src (the tools' command lines)
#                      compiled as static libraries; headers of the same version
#                      from libboost-dev when installed, else from the source package
#   GoogleTest 1.12    /usr/src/googletest (libgtest-dev, libgmock-dev)
# Sources come through a private apt configuration under build/windows/apt (its own sources
# list with deb-src, its own state and cache); the machine's apt sources are never changed.
# A finished prefix is reused as long as its inputs are unchanged.
# Usage: scripts/windows-deps.sh [--force]     Environment: JOBS (parallel jobs, default nproc),
#   QEL_WINDOWS_SOURCES (a folder that already holds the source packages: nothing is fetched)
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

root=$repo/build/windows
aptdir=$root/apt
deps=$root/deps
src=$deps/src
prefix=$deps/prefix
toolchain=$repo/cmake/toolchains/mingw-w64-x86_64.cmake
project=$repo/cmake/windows/deps
jobs=${JOBS:-$(nproc)}
mirror=${QEL_DEBIAN_MIRROR:-http://deb.debian.org/debian}
suite=${QEL_DEBIAN_SUITE:-bookworm}

log() { echo "windows-deps: [${SECONDS}s] $*"; }
die() { echo "windows-deps: $*" >&2; exit 1; }

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres cmake ninja apt-get \
            dpkg-source tar; do
  command -v "$tool" >/dev/null || die "$tool is missing (run scripts/setup-debian.sh)"
done

# Everything that decides the result; a change rebuilds the prefix.
stamp_key() {
  {
    cat "$repo/scripts/windows-deps.sh" "$toolchain" "$repo/cmake/QelReproducible.cmake" "$project"/*
    x86_64-w64-mingw32-g++-posix --version | head -n1
    cat /usr/src/googletest/CMakeLists.txt /usr/include/boost/version.hpp 2>/dev/null || true
    echo "$mirror $suite"
  } | sha256sum | cut -d' ' -f1
}
key=$(stamp_key)
if [[ ${1:-} != --force && -f $prefix/.stamp && $(cat "$prefix/.stamp") == "$key" ]]; then
  log "up to date in ${prefix#"$repo"/}"
  exit 0
fi

# --- sources through the private apt configuration
mkdir -p "$aptdir"/etc/sources.list.d "$aptdir"/etc/preferences.d \
  "$aptdir"/state/lists/partial "$aptdir"/cache/archives/partial "$src"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror $suite main" \
  >"$aptdir/etc/sources.list"
apt_opts=(
  -o "Dir::Etc::SourceList=$aptdir/etc/sources.list"
  -o "Dir::Etc::SourceParts=$aptdir/etc/sources.list.d"
  -o "Dir::Etc::Preferences=$aptdir/etc/preferences"
  -o "Dir::Etc::PreferencesParts=$aptdir/etc/preferences.d"
  -o "Dir::State=$aptdir/state"
  -o "Dir::State::status=/var/lib/dpkg/status"
  -o "Dir::Cache=$aptdir/cache"
  -o "Acquire::Languages=none"
  -o "APT::Sandbox::User=$(id -un)"
)
update_index() {
  log "fetching the source package index of $suite"
  apt-get "${apt_opts[@]}" -qq update || die "apt-get update (private configuration) failed"
}

cd "$src"
# Source packages already at hand are taken as they are: QEL_WINDOWS_SOURCES names a folder of
# them (scripts/repro.sh hands its clones those of its own checkout, so that both builds have
# the same inputs and the mirror is asked once).
if [[ -n ${QEL_WINDOWS_SOURCES:-} && -d $QEL_WINDOWS_SOURCES ]]; then
  find "$QEL_WINDOWS_SOURCES" -maxdepth 1 -type f \( -name 'libjsoncpp_1.9.5*' -o -name 'boost1.74_1.74.0*' \) \
    -exec cp -n -t "$src" {} +
fi
if ! compgen -G 'libjsoncpp_1.9.5*.dsc' >/dev/null || ! compgen -G 'boost1.74_1.74.0*.orig.tar.*' >/dev/null; then
  compgen -G "$aptdir/state/lists/*Sources*" >/dev/null || update_index
  log "downloading the source packages libjsoncpp and boost1.74"
  # An index from an earlier run may name versions the mirror no longer has: refresh it once.
  apt-get "${apt_opts[@]}" -qq source --download-only libjsoncpp boost1.74 ||
    { update_index && apt-get "${apt_opts[@]}" -qq source --download-only libjsoncpp boost1.74; } ||
    die "apt-get source failed"
fi
jsoncpp_dsc=$(ls libjsoncpp_1.9.5*.dsc | tail -n1)
boost_orig=$(ls boost1.74_1.74.0*.orig.tar.* | tail -n1)
boost_debian=$(ls boost1.74_1.74.0*.debian.tar.* | tail -n1)

# JsonCpp: unpacked with its Debian patches.
rm -rf jsoncpp
dpkg-source --no-check -x "$jsoncpp_dsc" jsoncpp >/dev/null

# Boost: only the sources of the three libraries; the archive has ~60 MB of others. Debian's patches
# are checked not to touch them, so the unpatched files are Debian's files.
rm -rf boost boost-debian
mkdir -p boost-debian
tar -xf "$boost_debian" -C boost-debian debian/patches
if grep -lE '^\+\+\+ [^ ]*libs/(thread|chrono|program_options)/src/' boost-debian/debian/patches/* \
  2>/dev/null; then
  die "a Debian patch of boost1.74 changes a source compiled here; apply it here"
fi
members=(boost/libs/thread/src boost/libs/chrono/src boost/libs/program_options/src)
boost_headers=/usr/include
if ! grep -qs '^#define BOOST_VERSION 107400$' /usr/include/boost/version.hpp; then
  members+=(boost/boost)  # no Boost 1.74 headers on the machine: take the source package's
  boost_headers=$src/boost
fi
log "unpacking ${members[*]} from $boost_orig"
tar -xf "$boost_orig" "${members[@]}"
cd "$repo"

# --- build and install
rm -rf "$deps/build" "$prefix"
mkdir -p "$prefix/include"
# The headers go in by a link to the one folder, so that the prefix's include folder never
# carries the build machine's other headers.
ln -s "$boost_headers/boost" "$prefix/include/boost"
log "building JsonCpp, GoogleTest and Boost.Thread/Chrono/Program_options for Windows (-j$jobs)"
cmake -G Ninja -S "$project" -B "$deps/build" --log-level=WARNING \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DQEL_WINDOWS_DEPS="$prefix" \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DQEL_JSONCPP_SOURCE="$src/jsoncpp" -DQEL_BOOST_SOURCE="$src/boost" \
  -DQEL_BOOST_HEADERS="$prefix/include" >/dev/null
cmake --build "$deps/build" -j"$jobs" >/dev/null || {
  cmake --build "$deps/build" -j1  # again, to show the error
  die "building the dependencies failed"
}
cmake --install "$deps/build" >/dev/null
echo "$key" >"$prefix/.stamp"
log "installed in ${prefix#"$repo"/}"
