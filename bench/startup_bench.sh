#!/usr/bin/env bash
# Process start to the first painted frames, offscreen and under Xvfb, and resident memory once it
# is up, with nothing stored. Usage: bench/startup_bench.sh [BUILD_DIR] [RUNS]
#   env BENCH_PLATFORMS="offscreen xvfb" (default both)
#       BENCH_BASELINE=OTHER_BUILD_DIR  runs the two builds alternately and prints the ratios
#       BENCH_SESSION_BUS=1             runs under dbus-run-session (a desktop has a session bus)
#       BENCH_PORTAL_DELAY=MS           and with a desktop portal that answers the colour-scheme
#                                       read after MS (bench/late_portal; implies the session bus)
# Needs Xvfb and xdotool for xvfb. Uses a scratch data folder.
#
# Times are from just before the exec, read from the program's own VOSTEL_STARTUP_TRACE marks:
#   shown    the host shows its window at the engine's first painted frame
#   content  the first paint of the application's root view (its first frame with content)
# and under Xvfb, independently of the marks:
#   mapped   the window is reported visible by the X server (xdotool polled in a tight loop;
#            `xdotool search --sync` sleeps 0.5 s between tries, so it cannot time this)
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
export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
if [[ -n "${BENCH_PORTAL_DELAY:-}" ]]; then
  "$build/bench/late_portal" "$BENCH_PORTAL_DELAY" >"$scratch/portal" &
  portal=$!
  until grep -q ready "$scratch/portal"; do sleep 0.05; done
fi
if [[ " $platforms " == *" xvfb "* ]]; then
  display=":$(( 90 + RANDOM % 9 ))"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  export DISPLAY="$display"
fi

mark() { awk -v w="$2" -v s="$3" '$1 == "vostel-trace" && index($0, " " w) {print $2 - s; exit}' "$1"; }

# One start of BUILD on PLATFORM; prints "shown content mapped rss_kb".
one() {
  local bin="$1/vostel_mail" platform="$2" trace="$scratch/trace" xmap="$scratch/xmap"
  rm -f "$xmap"
  local poller="" qpa=offscreen
  if [[ "$platform" == xvfb ]]; then
    qpa=xcb
    ( until xdotool search --onlyvisible --name '^Vostel Mail$' >/dev/null 2>&1; do :; done
      date +%s%3N >"$xmap" ) &
    poller=$!
  fi
  local start; start=$(date +%s%3N)
  QT_QPA_PLATFORM=$qpa VOSTEL_STARTUP_TRACE=1 "$bin" >/dev/null 2>"$trace" &
  local pid=$! deadline=$(( $(date +%s) + 20 ))
  until grep -q ' content painted' "$trace" && { [[ -z "$poller" ]] || [[ -s "$xmap" ]]; }; do
    if (( $(date +%s) > deadline )); then echo "no first frame; trace:" >&2; cat "$trace" >&2; exit 1; fi
    sleep 0.01
  done
  local shown content mapped=-
  shown=$(mark "$trace" "window shown" "$start")
  content=$(mark "$trace" "content painted" "$start")
  [[ -n "$poller" ]] && mapped=$(( $(cat "$xmap") - start ))
  sleep 1.5
  local rss; rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
  [[ -n "$poller" ]] && { kill "$poller" 2>/dev/null || true; wait "$poller" 2>/dev/null || true; }
  echo "$shown $content $mapped $rss"
}

stats() { sort -n | awk '{a[NR]=$1} END {printf "median %d ms (min %d, max %d)", a[int((NR+1)/2)], a[1], a[NR]}'; }
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

for platform in $platforms; do
  : >"$scratch/now"; : >"$scratch/base"
  for i in $(seq "$runs"); do
    one "$build" "$platform" >>"$scratch/now"
    [[ -n "$baseline" ]] && one "$baseline" "$platform" >>"$scratch/base"
  done
  echo "$platform, $runs runs${BENCH_IN_BUS:+, session bus}${BENCH_PORTAL_DELAY:+, portal answering after $BENCH_PORTAL_DELAY ms}:"
  for col in 1:shown 2:content 3:mapped; do
    n=${col%%:*}; name=${col#*:}
    [[ "$platform" != xvfb && "$name" == mapped ]] && continue
    line="  $name: $(cut -d' ' -f"$n" "$scratch/now" | stats)"
    if [[ -n "$baseline" ]]; then
      a=$(cut -d' ' -f"$n" "$scratch/now" | median); b=$(cut -d' ' -f"$n" "$scratch/base" | median)
      line+="; baseline $(cut -d' ' -f"$n" "$scratch/base" | stats); ratio $(awk -v a="$a" -v b="$b" 'BEGIN {printf "%.2f", b ? a / b : 0}')"
    fi
    echo "$line"
  done
  echo "  resident memory 1.5 s after start (nothing stored): $(( $(cut -d' ' -f4 "$scratch/now" | median) / 1024 )) MB"
done
