#!/usr/bin/env bash
# Installs what a fresh Debian (bookworm) machine lacks to build and test the plug-in.
# Only missing packages are installed; the package lists are refreshed once, and only when
# something is missing. Runs apt-get through sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils pkg-config
  libboost-dev libboost-thread-dev libboost-chrono-dev
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang  # libFuzzer targets (scripts/fuzz.sh)
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all build packages are installed"
  exit 0
fi

sudo=()
if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
echo "setup: installing ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
