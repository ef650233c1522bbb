#!/usr/bin/env bash
# Runs the plug-in outside the game: companion client, a dev install folder with the browser
# overlay, and the host simulator replaying the demo match. The helper page can be watched live
# in a browser at the address printed once the page is served.
#
#   scripts/demo.sh [--stay] [--build-dir DIR] [--no-build] [--script FILE] [--port N]
#
#   --stay        keep the plug-in loaded after the match until Ctrl+C (to use the page)
#   --build-dir   build folder to use (default: build/default; configured and built if needed)
#   --no-build    use the build folder as it is
#   --script      match script (default: $QEL_DEMO_SCRIPT, else examples/demo_match.jsonl)
#   --port        loopback port of the browser overlay, 0 for any free one
#                 (default: $QEL_BROWSER_OVERLAY_PORT, else 47800)
#
# Exit code: the host simulator's, 2 for a wrong option, 130 after Ctrl+C, else the code of the
# step that failed. Ctrl+C unloads the plug-in first and stops the companion client after it,
# so the reports of the unload still arrive.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

usage_error() {
  echo "demo: $*; see scripts/demo.sh --help" >&2
  exit 2
}
# Ends the demo after a step that failed with the given code; the step has shown its own error.
step_failed() {
  echo "demo: $1 failed (exit code $2)" >&2
  exit "$2"
}
fail() {
  echo "demo: $*" >&2
  exit 1
}

build="$root/build/default"
script="${QEL_DEMO_SCRIPT:-$root/examples/demo_match.jsonl}"
script_from="QEL_DEMO_SCRIPT"
[[ -n "${QEL_DEMO_SCRIPT:-}" ]] || script_from="the default"
port="${QEL_BROWSER_OVERLAY_PORT:-47800}"
port_from="QEL_BROWSER_OVERLAY_PORT"
[[ -n "${QEL_BROWSER_OVERLAY_PORT:-}" ]] || port_from="the default"
stay=()
no_build=0
given=" "
while [[ $# -gt 0 ]]; do
  # A second value would silently win over the first: an option is taken once.
  [[ "$given" != *" $1 "* ]] || usage_error "$1 is given twice"
  case "$1" in
    --stay) stay=(--stay); given+="$1 "; shift; continue ;;
    --no-build) no_build=1; given+="$1 "; shift; continue ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    --build-dir|--script|--port)
      [[ $# -ge 2 && -n "$2" && "$2" != --* ]] || usage_error "$1 needs a value"
      given+="$1 " ;;
    *) usage_error "unknown option $1" ;;
  esac
  case "$1" in
    --build-dir) build="$(realpath -m -- "$2")" ;;
    --script) script="$2"; script_from="--script" ;;
    --port) port="$2"; port_from="--port" ;;
  esac
  shift 2
done
if [[ ! "$port" =~ ^[0-9]{1,5}$ ]] || ((10#$port > 65535)); then
  usage_error "$port_from: \"$port\" is not a port number (0 to 65535)"
fi
port=$((10#$port))
if [[ ! -f "$script" || ! -r "$script" ]]; then
  usage_error "$script_from: the match script \"$script\" is not a readable file"
fi
script="$(realpath -- "$script")"

bin="$build/bin"
targets=(QelHelper qel_sys qel_browser_overlay qel_host_simulator qel_companion_client)
if ((no_build == 0)); then
  if [[ ! -f "$build/CMakeCache.txt" ]]; then
    echo "demo: configuring $build"
    cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo ||
      step_failed "configuring $build" $?
  fi
  echo "demo: building ${targets[*]} in $build"
  cmake --build "$build" --target "${targets[@]}" || step_failed "the build" $?
fi
for file in bin/qel_host_simulator bin/qel_companion_client lib/libQelHelper.so lib/libqelsys.so \
            lib/MorvikOverlay.dll; do
  [[ -f "$build/$file" ]] || fail "$build has no $file; build it first (without --no-build)"
done
"$bin/qel_host_simulator" --check --script "$script" >/dev/null ||
  step_failed "checking the match script $script" $?

work="$(mktemp -d "${TMPDIR:-/tmp}/qel-demo.XXXXXX")"
host_pid=""
companion_pid=""

# Whether the child is still running.
alive() { [[ -n "$1" ]] && kill -0 "$1" 2>/dev/null; }

# Waits up to $2 seconds for the child $1 to end; false if it still runs.
wait_for_end() {
  local deadline=$((SECONDS + $2))
  while alive "$1"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# Counts the lines of a log that match a pattern (0 for a missing log).
count_lines() {
  local n
  n="$(grep -c -- "$2" "$1" 2>/dev/null)" || true
  echo "${n:-0}"
}

# Asks the host simulator to end (it unloads the plug-in first) and waits for it.
stop_host() {
  alive "$host_pid" || return 0
  kill -INT "$host_pid" 2>/dev/null || true
  if ! wait_for_end "$host_pid" 10; then
    echo "demo: the host simulator did not end within 10 s of the interrupt; killing it" >&2
    kill -KILL "$host_pid" 2>/dev/null || true
  fi
}

# The companion client is stopped only once it has read to the end of the plug-in's link, so
# the reports sent during the unload are printed.
stop_companion() {
  alive "$companion_pid" || return 0
  local deadline=$((SECONDS + 5))
  while (($(count_lines "$work/companion.log" 'client disconnected') <
          $(count_lines "$work/companion.log" 'client connected'))) && ((SECONDS < deadline)); do
    sleep 0.05
  done
  kill -TERM "$companion_pid" 2>/dev/null || true
  wait_for_end "$companion_pid" 5 || kill -KILL "$companion_pid" 2>/dev/null || true
}

cleanup() {
  stop_host
  stop_companion
  rm -rf "$work"
}
interrupted() {
  trap '' INT TERM HUP
  echo "demo: stopping: unloading the plug-in, then the companion client" >&2
  stop_host
  stop_companion
  exit 130
}
trap cleanup EXIT
trap interrupted INT TERM HUP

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

# Both programs run in sessions of their own, so that Ctrl+C reaches only this script, which
# then stops them in order. Their output filters ignore it for the same reason: a filter that
# ended first would cut off the last lines.
setsid "$bin/qel_companion_client" --ticket-file "$work/ticket" \
  > >(trap '' INT TERM HUP; exec sed -u 's/^/report: /') \
  2> >(trap '' INT TERM HUP; exec tee -a "$work/companion.log" >&2) &
companion_pid=$!
deadline=$((SECONDS + 10))
until (($(count_lines "$work/companion.log" '^companion: serving') > 0)); do
  alive "$companion_pid" || fail "the companion client could not start (see its message above)"
  ((SECONDS < deadline)) || fail "the companion client did not start serving within 10 s"
  sleep 0.05
done

echo "demo: install folder $install"
setsid "$bin/qel_host_simulator" --install "$install" --script "$script" \
  --swapchain-delay 1000 --size 1920x1080 "${stay[@]}" \
  > >(trap '' INT TERM HUP; exec tee -a "$work/host.log") 2>&1 &
host_pid=$!

# The page is live once the overlay listens and answers for it; the overlay says when it
# cannot listen, and the plug-in carries on without a page.
deadline=$((SECONDS + 60))
address=""
while [[ -z "$address" ]]; do
  if line="$(grep -m1 -E '^overlay: cannot ' "$work/host.log" 2>/dev/null)"; then
    fail "the browser overlay cannot serve the page: ${line#overlay: }" \
      "(is another demo running? choose another port with --port N, or --port 0 for any)"
  fi
  address="$(grep -m1 -oE '^overlay: listening on http://127\.0\.0\.1:[0-9]+/[^ ]*' "$work/host.log" 2>/dev/null |
    sed 's/^overlay: listening on //' || true)"
  [[ -n "$address" ]] && break
  if ! alive "$host_pid"; then
    # A short script may well end before the page is up; the run then ends with the simulator's
    # own exit code, as after a whole match.
    status=0
    wait "$host_pid" || status=$?
    host_pid=""
    stop_companion
    if ((status == 0)); then
      echo "demo: the match script ended before the page was served (the overlay starts once" \
        "the host has a swap chain, 1 s into the run; add --stay to keep the plug-in loaded)"
    else
      echo "demo: the host simulator ended with exit code $status before the page was served" \
        "(see its message above)" >&2
    fi
    echo "demo: done (host simulator exit code $status)"
    exit "$status"
  fi
  ((SECONDS < deadline)) || fail "the page was not served within 60 s"
  sleep 0.05
done
served_port="${address#http://127.0.0.1:}"
served_port="${served_port%%/*}"
target="/${address#http://127.0.0.1:*/}"
answer="$( (exec 3<>"/dev/tcp/127.0.0.1/$served_port" &&
             printf 'HEAD %s HTTP/1.0\r\nHost: 127.0.0.1:%s\r\n\r\n' "$target" "$served_port" >&3 &&
             IFS= read -r -t 5 line <&3 && printf '%s' "${line%$'\r'}") 2>/dev/null || true)"
if [[ ! "$answer" =~ ^HTTP/1\.[01]\ [23][0-9][0-9] ]]; then
  fail "the browser overlay listens on port $served_port but does not serve the page (${answer:-no answer})"
fi
echo "demo: the helper page is live at $address"
[[ ${#stay[@]} -gt 0 ]] || echo "demo: the run ends after the match; add --stay to keep the page live until Ctrl+C"

status=0
wait "$host_pid" || status=$?
host_pid=""
stop_companion
echo "demo: done (host simulator exit code $status)"
exit "$status"
