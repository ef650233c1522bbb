#!/usr/bin/env bash
# Installs what a fresh Debian (bookworm) machine lacks to build and test the plug-in.
# Only missing packages are installed; the package lists are refreshed once, and only when
# something is missing. Runs apt-get through sudo when not run as root.
set -euo pipefail

packages=(
  cmake ninja-build g++ binutils pkg-config
  libboost-dev libboost-thread-dev libboost-chrono-dev
  libboost-program-options-dev  # the tools' command lines
  libjsoncpp-dev libgtest-dev libgmock-dev libbenchmark-dev
  clang  # libFuzzer targets (scripts/fuzz.sh)
  valgrind  # instruction counts of the benchmarks (scripts/bench.sh, callgrind)
  clang-tidy  # scripts/tidy.sh
  chromium fonts-wqy-microhei  # browser end-to-end test (tests/e2e), with CJK glyphs
  g++-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 wine64 wine  # Windows build under Wine
  dpkg-dev  # dpkg-source for the Windows build's source packages (scripts/windows-deps.sh)
  zip  # the release archive (scripts/package.sh)
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

# Node.js with npm drives the browser test; Debian's own only where the machine has none.
command -v npm >/dev/null || missing+=(nodejs npm)

if [[ ${#missing[@]} -eq 0 ]]; then
  echo "setup: all build packages are installed"
else
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  echo "setup: installing ${missing[*]}"
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
fi

e2e="$(cd "$(dirname "$0")/.." && pwd)/tests/e2e"

# The locked playwright-core names the Node.js versions it runs on (it is chosen so that
# bookworm's own nodejs 18 is one of them); an older node would fail only once the browser test
# starts, so it is refused here with what to do.
if ! node - "$e2e/package-lock.json" <<'EOF_NODE'
const lock = require(process.argv[2]);
const entry = lock.packages['node_modules/playwright-core'];
const wanted = /^>=\s*(\d+)(?:\.(\d+))?/.exec(entry.engines.node);
const have = process.versions.node.split('.').map(Number);
const need = [Number(wanted[1]), Number(wanted[2] || 0)];
if (have[0] > need[0] || (have[0] === need[0] && have[1] >= need[1])) process.exit(0);
console.error(`setup: the browser test's playwright-core ${entry.version} needs Node.js ` +
  `${entry.engines.node}, but ${process.execPath} is ${process.version}; install a newer ` +
  `nodejs (Debian bookworm's is 18) and run this script again`);
process.exit(1);
EOF_NODE
then
  exit 1
fi

# playwright-core for the browser test, exactly as locked; it drives the system chromium, so no
# browser is downloaded.
stamp="$e2e/node_modules/.installed-from-lock"
if ! cmp -s "$e2e/package-lock.json" "$stamp"; then
  echo "setup: npm ci in tests/e2e"
  PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --prefix "$e2e" --no-audit --no-fund
  cp "$e2e/package-lock.json" "$stamp"
fi
