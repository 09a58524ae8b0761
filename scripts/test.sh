#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (unit, ui, integration, fuzz smoke,
# sanitized unit tests, wine).
# Usage: scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -L unit
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
"$here/scripts/setup.sh" --tests "$build"
cd "$build"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
log="$(mktemp)"
trap 'rm -f "$log"' EXIT
set +e
ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# The count of tests, once more as the closing line.
grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true
exit "$status"
