#!/usr/bin/env bash
# Fails when an include of src/ or tools/ points up or across the layers. Top to bottom:
#
#   plugin
#   core
#   overlay, ipc
#   host, qos, base
#   platform
#
# A folder includes its own headers and those of any layer below it, never one beside or above
# it. Inside platform/, a backend's files (posix/, win32/) are its own: only that backend
# includes them, and common/ only the backends and common/ itself; everyone else uses the service
# headers at the top of platform/. A tool (tools/<name>/) stands outside the plug-in: it includes
# its own folder, tools/common and the layers from overlay and ipc down, never core, plugin or
# another tool; tools/common includes only those layers. The overlay bridge's parts
# (overlay/bridge/) are the overlay's own: outside src/overlay/ only the bridge's header is used.
# Tests, benchmarks and fuzz targets may include anything and are not checked.
# Usage: scripts/check-layers.sh [root]   (default: this repository)
# Prints each offending include as file:line and exits 1 when there is one.
set -euo pipefail
shopt -s extglob
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"

declare -A rank=([plugin]=5 [core]=4 [overlay]=3 [ipc]=3 [host]=2 [qos]=2 [base]=2 [platform]=1)
tool_rank=4  # a tool sits where the core would: above overlay and ipc, beside core and plugin

# Sets `why` to the reason an include of `target` from `file` is out of place; empty when fine.
verdict() {
  local file=$1 target=$2 top=${2%%/*} own own_rank sub
  why=
  if [[ $target == ../* || $target == */../* ]]; then
    why="a relative include leaves its folder"
    return 0
  fi
  if [[ $file == src/* ]]; then
    own=${file#src/}
    own=${own%%/*}
    own_rank=${rank[$own]:-}
    [[ -n $own_rank ]] || { why="src/$own is not in the layer table"; return 0; }
  else
    own=${file#tools/}
    own=${own%%/*}
    [[ $top == "$own" ]] && return 0
    [[ $top == common ]] && return 0  # what the tools share, such as their command lines
    [[ -d tools/$top ]] && { why="another tool's folder ($own -> $top)"; return 0; }
    own_rank=$tool_rank
  fi
  [[ -n ${rank[$top]:-} ]] || return 0  # not one of ours: a system or third-party header
  if [[ $target == platform/*/* ]]; then
    sub=${target#platform/}
    sub=${sub%%/*}
    case $sub in
      posix | win32)
        [[ $file == src/platform/$sub/* ]] || why="the internals of platform/$sub"
        ;;
      common)
        [[ $file == src/platform/@(common|posix|win32)/* ]] ||
          why="platform/common is for the backends only"
        ;;
    esac
    [[ -n $why ]] && return 0
  fi
  if [[ $target == overlay/bridge/* && $file != src/overlay/* ]]; then
    why="the overlay bridge's parts (include overlay/qel_overlay_bridge.h)"
    return 0
  fi
  [[ $top == "$own" ]] && return 0
  if ((rank[$top] > own_rank)); then
    why="points up ($own -> $top)"
  elif ((rank[$top] == own_rank)); then
    why="points across ($own -> $top)"
  fi
}

status=0
checked=0
while IFS= read -r -d '' file; do
  checked=$((checked + 1))
  line_no=0
  while IFS= read -r line; do
    line_no=$((line_no + 1))
    [[ $line =~ ^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"\<]([^\"\>]+)[\"\>] ]] || continue
    target=${BASH_REMATCH[1]}
    verdict "$file" "$target"
    if [[ -n $why ]]; then
      echo "$file:$line_no: #include \"$target\": $why"
      status=1
    fi
  done <"$file"
done < <(find src tools -path tools/tests -prune -o -type f \
  \( -name '*.h' -o -name '*.hpp' -o -name '*.c' -o -name '*.cpp' -o -name '*.in' \) -print0 |
  sort -z)

if ((status == 0)); then
  echo "layers: $checked files, every include points down"
fi
exit $status
