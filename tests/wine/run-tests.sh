#!/usr/bin/env bash
# Runs the Windows-side test programs of a cross build under Wine, headless (Wine's null graphics
# driver), in a fresh private prefix inside the build folder. One prefix and one wineserver per run;
# the server is started once so each program starts in a fraction of a second.
# Usage: tests/wine/run-tests.sh <cross-build folder>
set -euo pipefail
build="$(cd "${1:?usage: run-tests.sh <cross-build folder>}" && pwd)"

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml,winedbg.exe=d"
unset DISPLAY WAYLAND_DISPLAY

server_started=0
stop_server() {
  # Only this prefix's server (and the programs it runs).
  if [ "$server_started" = 1 ]; then
    wineserver -k 2>/dev/null || true
  fi
}
trap stop_server EXIT

step() { printf '== %s\n' "$*"; }
fail() { printf 'FAILED: %s\n' "$*" >&2; exit 1; }
win() { wine "$build/$1" "${@:2}"; }

step "fresh prefix $WINEPREFIX"
stop_server
rm -rf "$WINEPREFIX"
server_started=1
wineboot --init >/dev/null 2>&1
wine reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null
wineserver -w
# A persistent server, and the prefix's services started now, detached from our output, so the
# test programs neither pay for them nor leave them holding a pipe open.
wineserver -p </dev/null >/dev/null 2>&1
wineboot </dev/null >/dev/null 2>&1

local_data="$WINEPREFIX/drive_c/users/$(id -un)/AppData/Local"
[ -d "$local_data" ] || fail "no local application data folder at $local_data"

failures=0
for program in host_unit_test.exe secret_file_store_test.exe host_process_test.exe; do
  step "$program"
  win "$program" || failures=$((failures + 1))
done

# A folder level that is a link: made on the Linux side, where Wine shows it as a reparse point.
# Each level in turn is moved aside and replaced by a link to it, so the secrets stay reachable
# through the link; every channel call must fail and the stored file must stay as it was.
step "secrets folder levels replaced by links"
win secret_file_store_test.exe link_sequence_seed || failures=$((failures + 1))
probe="$local_data/Vostel/Mail/Secrets-v1/link.probe.v1.dpapi"
[ -f "$probe" ] || fail "the seeded secret file is missing: $probe"
sum="$(sha256sum "$probe" | cut -d' ' -f1)"
for level in Vostel Vostel/Mail Vostel/Mail/Secrets-v1; do
  printf -- '-- %s as a link\n' "$level"
  mv "$local_data/$level" "$local_data/$level.real"
  ln -s "$(basename "$level").real" "$local_data/$level"
  win secret_file_store_test.exe link_sequence_every_call_fails || failures=$((failures + 1))
  rm "$local_data/$level"
  mv "$local_data/$level.real" "$local_data/$level"
  [ "$(sha256sum "$probe" | cut -d' ' -f1)" = "$sum" ] || { echo "the secret file changed"; failures=$((failures + 1)); }
  if ls "$local_data/Vostel/Mail/Secrets-v1" | grep -q '\.new-'; then
    echo "a temporary file was left"; failures=$((failures + 1))
  fi
done
win secret_file_store_test.exe link_sequence_secret_unchanged || failures=$((failures + 1))

if [ "$failures" -ne 0 ]; then
  fail "$failures Wine test step(s) failed"
fi
step "all Wine tests passed"
