#!/usr/bin/env bash
# Looks for timing races: runs the unit and ui tests N times each (CTest's --repeat until-fail)
# while the machine is loaded, then prints how many runs there were and how many failed.
# A developer tool; CI does not run it.
#
# Usage: scripts/soak.sh [N]            N repetitions of every test (default 5)
#   VOSTEL_SOAK_LOAD=K          busy loops started for the length of the soak (default: the number
#                               of cores, at most 4; 0 for none)
#   VOSTEL_SOAK_JOBS=J          tests run at once (default 4)
#   VOSTEL_SOAK_INTEGRATION=1   also run the integration tests over and over meanwhile, as load
#                               (needs root or sudo; their results are reported too)
#   VOSTEL_SOAK_BUILD=DIR       build folder (default build/; configured and built when needed)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VOSTEL_SOAK_BUILD:-$here/build}"
repeat="${1:-5}"
if ! [[ "$repeat" =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: scripts/soak.sh [N]   (N a positive number of repetitions)" >&2
  exit 2
fi
cores="$(nproc)"
load="${VOSTEL_SOAK_LOAD:-$(( cores < 4 ? cores : 4 ))}"
jobs="${VOSTEL_SOAK_JOBS:-4}"

if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
cmake --build "$build" -j "$jobs" >/dev/null

work="$(mktemp -d)"
loaders=()
integration_pid=""
stop_load() {
  for pid in "${loaders[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${loaders[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  loaders=()
  if [ -n "$integration_pid" ]; then
    # Its own process group: the ctest loop, ctest and the providers it started.
    kill -TERM -- "-$integration_pid" 2>/dev/null || true
    wait "$integration_pid" 2>/dev/null || true
    integration_pid=""
  fi
}
cleanup() {
  stop_load
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

for ((i = 0; i < load; i++)); do
  ( trap - INT TERM; while :; do :; done ) &
  loaders+=("$!")
done

if [ "${VOSTEL_SOAK_INTEGRATION:-0}" = 1 ]; then
  # Integration tests go through sandbox/with-provider, which needs root: ask for sudo once, now.
  if [ "$(id -u)" -ne 0 ]; then
    sudo -v
  fi
  # Run straight, not through CTest: two CTest runs in one build folder share its log.
  set -m
  (
    trap - INT TERM
    while :; do
      for t in "$build"/tests/integration_*; do
        [ -f "$t" ] && [ -x "$t" ] || continue
        [ "$(id -u)" -eq 0 ] || sudo -n -v 2>/dev/null || true
        if (cd "$build/tests" && env QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$build/test-runtime" \
              "$here/sandbox/with-provider" -- "$t" >"$work/integration-last.log" 2>&1); then
          echo "passed $(basename "$t")" >>"$work/integration.log"
        else
          echo "failed $(basename "$t")" >>"$work/integration.log"
          { echo "=== $(basename "$t")"; tail -40 "$work/integration-last.log"; } >>"$work/integration-failures.log"
        fi
      done
    done
  ) &
  integration_pid=$!
  set +m
fi

echo "soak: unit and ui tests, $repeat runs each, $jobs at once, $load busy loops$( [ -n "$integration_pid" ] && echo ", integration tests alongside")"
start=$(date +%s)
set +e
(cd "$build" && ctest -L '^(unit|ui)$' -j "$jobs" --repeat "until-fail:$repeat" --output-on-failure \
  >"$work/soak.log" 2>&1)
status=$?
set -e
stop_load
took=$(( $(date +%s) - start ))

# Every run of every test is one entry of CTest's own log, passed or failed.
runs=$(grep -c '^Test time = ' "$build/Testing/Temporary/LastTest.log" || true)
failed_runs=$(grep -c '^Test Failed\.' "$build/Testing/Temporary/LastTest.log" || true)
grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess aborted|Exception|Not Run)' "$work/soak.log" \
  >"$work/failed.txt" || true
if [ "$status" -ne 0 ]; then
  grep -B2 -A60 -E '\*\*\*(Failed|Timeout|Exception)|Subprocess aborted|SEGFAULT' "$work/soak.log" | tail -200 || true
fi
if [ -s "$work/integration.log" ]; then
  echo "soak: integration tests alongside (as load): $(grep -c '^passed ' "$work/integration.log") passed," \
    "$(grep -c '^failed ' "$work/integration.log") failed"
  [ -s "$work/integration-failures.log" ] && cat "$work/integration-failures.log"
fi
echo "soak: $runs runs, $failed_runs failed, in ${took} s"
if [ -s "$work/failed.txt" ]; then
  echo "soak: failing tests:"
  cat "$work/failed.txt"
fi
exit "$status"
