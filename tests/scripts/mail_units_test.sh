#!/usr/bin/env bash
# Set-up's handling of the system Dovecot and Postfix services (scripts/mail-units.sh), against a
# stand-in systemctl that keeps unit states in files: nothing on this machine is touched.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<'STUB'
#!/usr/bin/env bash
# is-enabled UNIT | disable [--quiet] UNIT | stop UNIT; every call is logged.
echo "$*" >>"$STUB_DIR/calls"
cmd="$1"; shift
[ "${1:-}" = --quiet ] && shift
unit="$1"
case "$cmd" in
  is-enabled)
    if [ -f "$STUB_DIR/units/$unit" ]; then
      state="$(cat "$STUB_DIR/units/$unit")"; echo "$state"; [ "$state" = enabled ]
    else
      exit 1
    fi ;;
  disable) echo disabled >"$STUB_DIR/units/$unit" ;;
  stop) ;;
  *) exit 2 ;;
esac
STUB
chmod +x "$work/bin/systemctl"
export PATH="$work/bin:$PATH" STUB_DIR="$work/stub"

failures=0
check() { # description, expected, actual
  if [ "$2" != "$3" ]; then
    echo "FAILED: $1: expected [$2], got [$3]"
    failures=$((failures + 1))
  fi
}
# A machine: unit states ("-" = not installed) for dovecot.service, dovecot.socket, postfix.service.
machine() {
  rm -rf "$STUB_DIR"
  mkdir -p "$STUB_DIR/units"
  : >"$STUB_DIR/calls"
  local units=(dovecot.service dovecot.socket postfix.service) i=0 s
  for s in "$@"; do
    [ "$s" = - ] || echo "$s" >"$STUB_DIR/units/${units[$i]}"
    i=$((i + 1))
  done
}
state() { cat "$STUB_DIR/units/$1" 2>/dev/null || echo -; }
changes() { grep -E '^(disable|stop)' "$STUB_DIR/calls" | tr '\n' ';' || true; }

# shellcheck source=scripts/mail-units.sh
. "$here/scripts/mail-units.sh"
sudo=""
mail_units_record="$work/record"
systemd_running=yes
mail_units_systemd_running() { [ "$systemd_running" = yes ]; }

echo "fresh machine: the install enables both services; set-up disables and stops them"
machine - - -
before="$(mail_units_before)"
machine enabled disabled enabled
mail_units_settle "$before" >/dev/null
check "dovecot.service" disabled "$(state dovecot.service)"
check "postfix.service" disabled "$(state postfix.service)"
check "dovecot.socket untouched" disabled "$(state dovecot.socket)"
check "calls" "disable --quiet dovecot.service;stop dovecot.service;disable --quiet postfix.service;stop postfix.service;" "$(changes)"
check "record" "dovecot.service postfix.service" "$(tr '\n' ' ' <"$mail_units_record" | sed 's/ $//')"

echo "the user had Dovecot enabled before; only the newly installed Postfix is turned off"
rm -f "$mail_units_record"
machine enabled disabled -
before="$(mail_units_before)"
machine enabled disabled enabled
mail_units_settle "$before" >/dev/null
check "dovecot.service kept" enabled "$(state dovecot.service)"
check "postfix.service" disabled "$(state postfix.service)"
check "calls" "disable --quiet postfix.service;stop postfix.service;" "$(changes)"

echo "both enabled before set-up: nothing is touched and nothing recorded"
rm -f "$mail_units_record"
machine enabled enabled enabled
before="$(mail_units_before)"
mail_units_settle "$before" >/dev/null
check "dovecot.service kept" enabled "$(state dovecot.service)"
check "dovecot.socket kept" enabled "$(state dovecot.socket)"
check "postfix.service kept" enabled "$(state postfix.service)"
check "calls" "" "$(changes)"
check "no record" no "$([ -e "$mail_units_record" ] && echo yes || echo no)"

echo "installed but off (an earlier set-up): they stay off"
machine disabled disabled disabled
before="$(mail_units_before)"
mail_units_settle "$before" >/dev/null
check "calls" "" "$(changes)"
check "dovecot.service off" disabled "$(state dovecot.service)"

echo "no running systemd (a container, a chroot): disabled, not stopped"
systemd_running=no
machine - - -
before="$(mail_units_before)"
machine enabled - enabled
mail_units_settle "$before" >/dev/null
check "calls" "disable --quiet dovecot.service;disable --quiet postfix.service;" "$(changes)"

if [ "$failures" -ne 0 ]; then
  echo "$failures checks failed"
  exit 1
fi
echo "all checks passed"
