#!/usr/bin/env bash
# Process start to the first frames, and memory once up, with nothing stored; every figure as a
# median with its range, the runs interleaved with the floor (a bare Qt Widgets program opening one
# window of the client's first size with one label) and, if given, with a baseline build.
# Usage: bench/startup_bench.sh [BUILD_DIR] [RUNS]
#   env BENCH_PLATFORMS="offscreen xvfb" (default both)
#       BENCH_BASELINE=OTHER_BUILD_DIR  runs that build too and prints the ratios to it
#       BENCH_DISPLAYS=LOW-HIGH         X display numbers to choose from (default: the X server
#                                       picks a free one itself, -displayfd)
#       BENCH_SESSION_BUS=1             runs under dbus-run-session (a desktop has a session bus)
#       BENCH_PORTAL_DELAY=MS           and with a desktop portal that answers the colour-scheme
#                                       read after MS (bench/late_portal; implies the session bus)
# Needs Xvfb for xvfb. Uses a scratch data folder.
#
# offscreen, from the program's own VOSTEL_STARTUP_TRACE marks (ms from just before the exec):
#   shown    the host shows its window (at the engine's first frame, drawn with the root view)
#   content  the first paint of the application's root view
# xvfb, from the X server alone (bench/first_pixels reads the window's pixels back in a loop):
#   mapped   the server reports the window viewable
#   first    the first frame that is not one flat colour
#   content  the first frame that matches the settled window (under 1 % of pixels differ)
#   blank    frames read while the window was one flat colour
#   and the memory 1.5 s after the window was mapped: USS, PSS and RSS (smaps_rollup).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs="${2:-10}"
platforms="${BENCH_PLATFORMS:-offscreen xvfb}"
baseline="${BENCH_BASELINE:+$(cd "$BENCH_BASELINE" && pwd)}"
if [[ ( "${BENCH_SESSION_BUS:-}" == 1 || -n "${BENCH_PORTAL_DELAY:-}" ) && -z "${BENCH_IN_BUS:-}" ]]; then
  exec env BENCH_IN_BUS=1 dbus-run-session -- "$0" "$@"
fi

scratch="$(mktemp -d)"
xvfb=""
portal=""
cleanup() {
  [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null
  [[ -n "$portal" ]] && kill "$portal" 2>/dev/null
  rm -rf "$scratch"
}
trap cleanup EXIT
export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if [[ -n "${BENCH_PORTAL_DELAY:-}" ]]; then
  "$build/bench/late_portal" "$BENCH_PORTAL_DELAY" >"$scratch/portal" &
  portal=$!
  until grep -q ready "$scratch/portal"; do sleep 0.05; done
fi

# A private X server on a display nobody else holds: the server takes the display's lock file
# itself, so a number in use makes it exit and the next one is tried; without a range it picks
# a free display on its own and writes the number to us.
start_xvfb() {
  local args=(-screen 0 1600x1000x24 -nolisten tcp)
  if [[ -n "${BENCH_DISPLAYS:-}" ]]; then
    local n
    for n in $(seq "${BENCH_DISPLAYS%-*}" "${BENCH_DISPLAYS#*-}"); do
      [[ -e "/tmp/.X$n-lock" ]] && continue
      Xvfb ":$n" "${args[@]}" >/dev/null 2>&1 &
      xvfb=$!
      local deadline=$(( $(date +%s) + 10 ))
      until [[ -S "/tmp/.X11-unix/X$n" ]] || ! kill -0 "$xvfb" 2>/dev/null || (( $(date +%s) > deadline )); do
        sleep 0.05
      done
      if kill -0 "$xvfb" 2>/dev/null && [[ -S "/tmp/.X11-unix/X$n" ]]; then
        export DISPLAY=":$n"
        return
      fi
      xvfb=""
    done
    echo "no free X display in $BENCH_DISPLAYS" >&2
    exit 1
  fi
  exec {fd}>"$scratch/display"
  Xvfb -displayfd "$fd" "${args[@]}" >/dev/null 2>&1 &
  xvfb=$!
  until [[ -s "$scratch/display" ]]; do
    kill -0 "$xvfb" 2>/dev/null || { echo "Xvfb did not start" >&2; exit 1; }
    sleep 0.05
  done
  export DISPLAY=":$(head -1 "$scratch/display")"
}
[[ " $platforms " == *" xvfb "* ]] && start_xvfb

mark() { awk -v w="$2" -v s="$3" '$1 == "vostel-trace" && index($0, " " w) {print $2 - s; exit}' "$1"; }

# One offscreen start of BUILD; prints "shown content".
offscreen() {
  local trace="$scratch/trace" start
  start=$(date +%s%3N)
  QT_QPA_PLATFORM=offscreen VOSTEL_STARTUP_TRACE=1 "$1/vostel_mail" >/dev/null 2>"$trace" &
  local pid=$! deadline=$(( $(date +%s) + 20 ))
  until grep -q ' content painted' "$trace" && grep -q ' window shown' "$trace"; do
    if (( $(date +%s) > deadline )); then echo "no first frame; trace:" >&2; cat "$trace" >&2; exit 1; fi
    sleep 0.01
  done
  echo "$(mark "$trace" "window shown" "$start") $(mark "$trace" "content painted" "$start")"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

# One start under Xvfb of a program with a window titled TITLE; prints
# "mapped first content blank uss pss rss" (ms, ms, ms, frames, kB, kB, kB).
xvfb() {
  local title="$1"; shift
  QT_QPA_PLATFORM=xcb "$build/bench/first_pixels" "$title" 1500 "$@" |
    awk '{print $2, $4, $6, $8, $12, $14, $16}'
}

stats() { sort -n | awk '{a[NR]=$1} END {printf "median %d (%d-%d)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", b ? a / b : 0}'; }

# Prints one figure: column N of the client's runs, the baseline's, and the floor's.
figure() {
  local n="$1" name="$2" unit="$3" line a b
  line="  $name: $(cut -d' ' -f"$n" "$scratch/now" | stats) $unit"
  a=$(cut -d' ' -f"$n" "$scratch/now" | median)
  if [[ -s "$scratch/floor" ]]; then
    b=$(cut -d' ' -f"$n" "$scratch/floor" | median)
    line+="; floor $(cut -d' ' -f"$n" "$scratch/floor" | stats), ratio $(ratio "$a" "$b")"
  fi
  if [[ -n "$baseline" ]]; then
    b=$(cut -d' ' -f"$n" "$scratch/base" | median)
    line+="; baseline $(cut -d' ' -f"$n" "$scratch/base" | stats), ratio $(ratio "$a" "$b")"
  fi
  echo "$line"
}

for platform in $platforms; do
  : >"$scratch/now"; : >"$scratch/base"; : >"$scratch/floor"
  for i in $(seq "$runs"); do
    if [[ "$platform" == offscreen ]]; then
      offscreen "$build" >>"$scratch/now"
      [[ -n "$baseline" ]] && offscreen "$baseline" >>"$scratch/base"
    else
      xvfb "Vostel Mail" "$build/vostel_mail" >>"$scratch/now"
      xvfb "Bare window" "$build/bench/bare_window" >>"$scratch/floor"
      [[ -n "$baseline" ]] && xvfb "Vostel Mail" "$baseline/vostel_mail" >>"$scratch/base"
    fi
  done
  echo "$platform, $runs interleaved runs${DISPLAY:+ on $DISPLAY}${BENCH_IN_BUS:+, session bus}${BENCH_PORTAL_DELAY:+, portal answering after $BENCH_PORTAL_DELAY ms}:"
  if [[ "$platform" == offscreen ]]; then
    figure 1 shown ms
    figure 2 content ms
  else
    figure 1 mapped ms
    figure 2 first ms
    figure 3 content ms
    figure 4 "blank frames" ""
    figure 5 USS kB
    figure 6 PSS kB
    figure 7 RSS kB
  fi
done
