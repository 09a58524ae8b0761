#!/usr/bin/env bash
# Builds the clang fuzzing configuration (once, shared by parallel callers) and runs one fuzz target
# over its seed corpus: a fixed seed and a fixed number of runs, so a result repeats on any machine
# (longer exploratory runs: VOSTEL_FUZZ_RUNS=0 VOSTEL_FUZZ_SECONDS=600).
# Usage: scripts/fuzz-smoke.sh BUILD_DIR NAME [SECONDS]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"; name="$2"; seconds="${3:-${VOSTEL_FUZZ_SECONDS:-60}}"
mkdir -p "$build"
(
  flock 9
  if [ ! -f "$build/build.ninja" ]; then
    CC=clang-14 CXX=clang++-14 cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVOSTEL_FUZZ=ON >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
  fi
  jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
  cmake --build "$build" -j "$jobs" --target "fuzz_$name" >"$build/build-$name.log" 2>&1 \
    || { tail -50 "$build/build-$name.log"; exit 1; }
) 9>"$build/.lock"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
seeds="$here/tests/fuzz/corpus/$name"
mkdir -p "$work/corpus"
# New inputs go to the scratch folder; the committed seeds are only read.
args=("$work/corpus")
[ -d "$seeds" ] && args+=("$seeds")
cd "$work"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  "$build/fuzz/fuzz_$name" -seed="${VOSTEL_FUZZ_SEED:-1}" -runs="${VOSTEL_FUZZ_RUNS:-2000}" \
  -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 "${args[@]}"
