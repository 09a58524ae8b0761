# Sourced by scripts/setup.sh. Installing Dovecot and Postfix enables their system services, so the
# next boot would run Dovecot's default configuration (IMAP on every interface, logins against the
# system's users) and a Postfix. The local provider starts its own instances inside a namespace and
# never needs them. Set-up notes the state of these units before it installs anything and, after,
# disables and stops every one that the install turned on. A unit that was enabled before set-up
# ran is the user's and stays as it is.

mail_units=(dovecot.service dovecot.socket postfix.service)
# What set-up turned off, one unit a line, for the user to see (and to undo with systemctl enable).
mail_units_record=/var/lib/vostel-mail/disabled-units

# Runs a command as root (set-up sets `sudo` to "sudo" for a normal user).
mail_units_as_root() {
  ${sudo:-} "$@"
}

mail_units_systemd_running() {
  [ -d /run/systemd/system ]
}

mail_units_sysv_name() {
  echo "${1%.service}"
}

# "enabled" or "off" (disabled, static, masked, not installed, unknown).
mail_units_state() {
  local unit="$1" state
  if command -v systemctl >/dev/null 2>&1; then
    state="$(systemctl is-enabled "$unit" 2>/dev/null || true)"
    case "$state" in
      enabled|enabled-runtime) echo enabled ;;
      *) echo off ;;
    esac
    return
  fi
  # No systemd at all: the init script's start links decide.
  case "$unit" in
    *.service)
      if compgen -G "/etc/rc[2-5].d/S[0-9][0-9]$(mail_units_sysv_name "$unit")" >/dev/null; then
        echo enabled
      else
        echo off
      fi ;;
    *) echo off ;;
  esac
}

# Prints "unit state" for every mail unit; pass the lines to mail_units_settle after installing.
mail_units_before() {
  local unit
  for unit in "${mail_units[@]}"; do
    echo "$unit $(mail_units_state "$unit")"
  done
}

# Disables and stops each unit that is enabled now but was not in `before` (the output of
# mail_units_before), and notes it in the record.
mail_units_settle() {
  local before="$1" unit was turned=()
  for unit in "${mail_units[@]}"; do
    was="$(awk -v u="$unit" '$1 == u { print $2 }' <<<"$before")"
    [ "$was" = enabled ] && continue
    [ "$(mail_units_state "$unit")" = enabled ] || continue
    if command -v systemctl >/dev/null 2>&1; then
      mail_units_as_root systemctl disable --quiet "$unit"
      if mail_units_systemd_running; then
        mail_units_as_root systemctl stop "$unit" || true
      fi
    else
      mail_units_as_root update-rc.d "$(mail_units_sysv_name "$unit")" disable >/dev/null
      mail_units_as_root "/etc/init.d/$(mail_units_sysv_name "$unit")" stop >/dev/null 2>&1 || true
    fi
    turned+=("$unit")
  done
  [ ${#turned[@]} -gt 0 ] || return 0
  mail_units_as_root mkdir -p "$(dirname "$mail_units_record")"
  printf '%s\n' "${turned[@]}" | mail_units_as_root tee -a "$mail_units_record" >/dev/null
  echo "Disabled and stopped the system services ${turned[*]} (the local provider runs its own)."
}
