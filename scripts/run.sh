#!/usr/bin/env bash
# Sets everything up, starts the local provider with demo accounts, and runs the client against it.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
"$here/scripts/setup.sh" "$build"
if [ -x "$here/sandbox/with-provider" ]; then
  exec "$here/sandbox/with-provider" --seed demo --show-users --as-user "$(id -un)" -- "$build/vostel_mail" "$@"
fi
exec "$build/vostel_mail" "$@"
