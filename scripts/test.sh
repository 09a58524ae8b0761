#!/usr/bin/env bash
# Sets everything up, builds, and runs the whole test suite (unit, ui, integration, fuzz smoke, wine).
# Usage: scripts/test.sh [ctest arguments...]   e.g. scripts/test.sh -L unit
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
"$here/scripts/setup.sh" "$build"
cd "$build"
jobs=$(( $(nproc) > 4 ? 4 : $(nproc) ))
ctest --output-on-failure -j "$jobs" "$@"
