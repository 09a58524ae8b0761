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
keepalive=""
cleanup() {
  rm -f "$log"
  if [ -n "$keepalive" ]; then
    kill "$keepalive" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Each integration test starts its own provider through sandbox/with-provider, which needs root.
# A normal user is asked for the sudo password once, here, and not by every test inside CTest's
# output; the tests then use sudo without asking (VOSTEL_SANDBOX_NO_PROMPT).
if [ "$(id -u)" -ne 0 ] && ctest -N "$@" 2>/dev/null | grep -qE 'Test +#[0-9]+: (integration_|provider_integration)'; then
  if ! command -v sudo >/dev/null; then
    echo "test: the integration tests need root for their network namespace; install sudo or run as root" >&2
    exit 1
  fi
  echo "The integration tests need root for the local provider's namespaces (sudo asks once):"
  sudo -v
  ( while sleep 60; do sudo -n -v 2>/dev/null || exit 0; done ) &
  keepalive=$!
  export VOSTEL_SANDBOX_NO_PROMPT=1
fi
set +e
ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e
# The count of tests, once more as the closing line.
grep -E 'tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1 || true
exit "$status"
