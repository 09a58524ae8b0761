#!/usr/bin/env bash
# Builds the unit tests with AddressSanitizer and UndefinedBehaviorSanitizer (gcc) in their own
# build folder and runs them there. Leak checking stays off: a test that ends while coroutines are
# still suspended leaves their frames behind in cycles, which are not leaks of the program; the fuzz
# smoke keeps leak checking on for the parsers.
# Usage: scripts/sanitize-smoke.sh BUILD_DIR
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$1"
mkdir -p "$build"
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVOSTEL_SANITIZE=ON \
    >"$build/configure.log" 2>&1 || { cat "$build/configure.log"; exit 1; }
fi
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
cmake --build "$build" -j "$jobs" --target unit_tests >"$build/build.log" 2>&1 || { tail -50 "$build/build.log"; exit 1; }
cd "$build"
ASAN_OPTIONS=detect_leaks=0:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest -L '^unit$' -j "$jobs" --output-on-failure
