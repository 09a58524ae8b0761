#!/usr/bin/env bash
# Process start to the window being shown (the host shows it at the first painted frame), under
# Xvfb, and resident memory once it is up. Usage: bench/startup_bench.sh [BUILD_DIR] [RUNS]
# Needs xvfb and xdotool. Uses a scratch data folder, so it measures a start with nothing stored.
set -euo pipefail
build="${1:-$(dirname "$0")/../build}"
runs="${2:-10}"
display=":$(( 90 + RANDOM % 9 ))"
Xvfb "$display" -screen 0 1600x1000x24 >/dev/null 2>&1 &
xvfb=$!
scratch="$(mktemp -d)"
trap 'kill $xvfb 2>/dev/null; rm -rf "$scratch"' EXIT
sleep 1
export DISPLAY="$display" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
times=()
for i in $(seq "$runs"); do
  start=$(date +%s%N)
  "$build/vostel_mail" >/dev/null 2>&1 &
  pid=$!
  xdotool search --sync --onlyvisible --name "^Vostel Mail$" >/dev/null
  end=$(date +%s%N)
  times+=($(( (end - start) / 1000000 )))
  sleep 1.5
  rss=$(awk '/VmRSS/ {print $2}' "/proc/$pid/status")
  kill "$pid"; wait "$pid" 2>/dev/null || true
done
sorted=($(printf '%s\n' "${times[@]}" | sort -n))
echo "first frame shown: median ${sorted[$(( runs / 2 ))]} ms (min ${sorted[0]}, max ${sorted[$(( runs - 1 ))]}) over $runs runs"
echo "resident memory after start (nothing stored): $(( rss / 1024 )) MB"
