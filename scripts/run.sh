#!/usr/bin/env bash
# Sets everything up, starts the local provider with demo accounts, and runs the client against it.
# Usage: scripts/run.sh [--fresh-demo] [client arguments...]
#
# The demo keeps its own data, never the user's real mail data: the client's data, settings and
# cache, and the demo users' passwords and webmail sign-ins, live in
# ${XDG_STATE_HOME:-~/.local/state}/vostel-mail-demo, so a second run shows the same accounts still
# signed in. --fresh-demo (or VOSTEL_FRESH_DEMO=1) starts over with new users and no accounts.
# Closing the window or Ctrl+C stops the provider and removes its state folder.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$here/build"
fresh="${VOSTEL_FRESH_DEMO:-0}"
if [ "${1:-}" = "--fresh-demo" ]; then
  fresh=1
  shift
fi

"$here/scripts/setup.sh" "$build"

state_home="${XDG_STATE_HOME:-}"
# Only an absolute path counts (the XDG rule); otherwise the default.
[[ "$state_home" == /* ]] || state_home="$HOME/.local/state"
demo="$state_home/vostel-mail-demo"
if [ "$fresh" = 1 ] && [ -d "$demo" ]; then
  echo "Starting a fresh demo (removing $demo)"
  rm -rf -- "$demo"
fi
(umask 077 && mkdir -p "$demo/data" "$demo/config" "$demo/cache")
chmod 700 "$demo"

exec "$here/sandbox/with-provider" --seed demo --show-users --as-user "$(id -un)" \
  --demo-file "$demo/provider.json" -- \
  env XDG_DATA_HOME="$demo/data" XDG_CONFIG_HOME="$demo/config" XDG_CACHE_HOME="$demo/cache" \
  "$build/vostel_mail" "$@"
