#!/usr/bin/env bash
# Runs the plug-in outside the game: companion client, a dev install folder with the browser
# overlay, and the host simulator replaying the demo match. The helper page can be watched live
# in a browser at the address printed below.
#
#   scripts/demo.sh [--stay] [--build-dir DIR] [--script FILE] [--port N]
#
#   --stay        keep the plug-in loaded after the match until Ctrl+C (to use the page)
#   --build-dir   build folder to use (default: build/default; configured and built if needed)
#   --script      match script (default: $QEL_DEMO_SCRIPT, else examples/demo_match.jsonl)
#   --port        loopback port of the browser overlay (default: 47800)
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/default"
script="${QEL_DEMO_SCRIPT:-$root/examples/demo_match.jsonl}"
port="${QEL_BROWSER_OVERLAY_PORT:-47800}"
stay=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --stay) stay=(--stay); shift ;;
    --build-dir) build="$(realpath -m "$2")"; shift 2 ;;
    --script) script="$(realpath "$2")"; shift 2 ;;
    --port) port="$2"; shift 2 ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    *) echo "demo: unknown option $1" >&2; exit 1 ;;
  esac
done

targets=(QelHelper qel_sys qel_browser_overlay qel_host_simulator qel_companion_client)
if [[ ! -f "$build/build.ninja" ]]; then
  echo "demo: configuring $build"
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
echo "demo: building ${targets[*]}"
cmake --build "$build" --target "${targets[@]}" >/dev/null

# The browser overlay serves the page on this port; a busy port would leave the page unserved.
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "demo: port $port is in use (another demo?); choose another with --port N" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/qel-demo.XXXXXX")"
companion_pid=""
stop_companion() {
  if [[ -n "$companion_pid" ]] && kill -0 "$companion_pid" 2>/dev/null; then
    kill -TERM "$companion_pid" 2>/dev/null || true
    wait "$companion_pid" 2>/dev/null || true
  fi
  companion_pid=""
}
cleanup() {
  stop_companion
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# A private runtime folder keeps the pipe of this run away from any other.
export XDG_RUNTIME_DIR="$work/run"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A ticket made for this run only; it is handed over in a file and never printed.
umask 077
head -c 32 /dev/urandom | base64 | tr -d '\n=' > "$work/ticket"
umask 022

# The dev install folder: what the plug-in expects beside itself.
install="$work/install"
mkdir -p "$install"
cp "$build/lib/libQelHelper.so" "$build/lib/libqelsys.so" "$install/"
cp "$build/lib/MorvikOverlay.dll" "$install/MorvikOverlay.dll"
: > "$install/MorvikOverlayHost.exe"
: > "$install/WebView2Loader.dll"
cp -r "$root/examples/qel_helper_btn" "$install/qel_helper_btn"
cp -r "$root/web" "$install/web"

# WebMode 2 selects the test origin, which the browser overlay serves.
printf '[Quiren]\nWebMode=2\n' > "$work/mvdebug.txt"
export QEL_SETTINGS_FILE="$work/mvdebug.txt"
export QEL_BROWSER_OVERLAY_PORT="$port"

"$build/bin/qel_companion_client" --ticket-file "$work/ticket" \
  > >(sed -u 's/^/report: /') &
companion_pid=$!

echo "demo: install folder $install"
echo "demo: once the overlay has loaded, open the address it prints (http://127.0.0.1:$port/?token=...)"
[[ ${#stay[@]} -gt 0 ]] || echo "demo: the run ends after the match; add --stay to keep the page live until Ctrl+C"
set +e
"$build/bin/qel_host_simulator" --install "$install" --script "$script" \
  --swapchain-delay 1000 --size 1920x1080 "${stay[@]}"
status=$?
set -e
sleep 0.5  # the last reports of the unload reach the companion
stop_companion
echo "demo: done (host simulator exit code $status)"
exit "$status"
