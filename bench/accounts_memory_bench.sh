#!/usr/bin/env bash
# Resident memory of vostel_mail once "All inboxes" lists ten stored accounts, one page each.
# Usage: bench/accounts_memory_bench.sh [BUILD_DIR] [RUNS] [ACCOUNTS]
#   env BENCH_PLATFORM=xvfb (default) or offscreen; BENCH_MESSAGES (per mailbox, default 45);
#   BENCH_SETTLE seconds after the listing before memory is read (default 3);
#   BENCH_HEAPTRACK=1 records the last run under heaptrack (file path printed).
# Needs root for the local provider (sandbox/with-provider), Xvfb for the xvfb platform.
#
# Inside the provider it makes ACCOUNTS (default 10) users with BENCH_MESSAGES messages in each
# INBOX, then bench/store_accounts stores them the way the client does (real controller, vault,
# webmail sign-in, host channel and sealed secret files) in a scratch XDG_DATA_HOME. Each run
# starts the real vostel_mail on that data with VOSTEL_STARTUP_TRACE=1 and waits for its
# "listed ... rows" mark: the controller has merged the first page of every account (the pages on
# screen). As a cross-check the Dovecot log must show one IMAP login per account for the run. After
# a settle period VmRSS and VmHWM are read from /proc, with the smaps_rollup split.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-$here/../build}" && pwd)"
runs="${2:-5}"
accounts="${3:-10}"

if [[ "${BENCH_INSIDE:-}" != 1 ]]; then
  exec env BENCH_INSIDE=1 "$here/../sandbox/with-provider" --seed none -- "$0" "$build" "$runs" "$accounts"
fi

platform="${BENCH_PLATFORM:-xvfb}"
messages="${BENCH_MESSAGES:-45}"
settle="${BENCH_SETTLE:-3}"
control="$here/../sandbox/control.py"
seed="$here/../sandbox/seed.py"
scratch="$(mktemp -d)"
xvfb=""
cleanup() { [[ -n "$xvfb" ]] && kill "$xvfb" 2>/dev/null; rm -rf "$scratch"; }
trap cleanup EXIT

for i in $(seq "$accounts"); do
  email="bench$i@vostel.test"
  python3 "$control" POST /users "{\"email\":\"$email\"}" >/dev/null
  python3 "$seed" bulk "$email" "$messages" >/dev/null
done

export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
# No session bus inside the namespace: the secret files' master key is the key file.
unset DBUS_SESSION_BUS_ADDRESS
"$build/bench/store_accounts" "$accounts" | tail -n 1

if [[ "$platform" == xvfb ]]; then
  display=":$(( 90 + RANDOM % 9 ))"
  Xvfb "$display" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb=$!
  sleep 1
  export DISPLAY="$display" QT_QPA_PLATFORM=xcb
else
  export QT_QPA_PLATFORM=offscreen
fi

dovecot_log="$VOSTEL_SANDBOX_DIR/log/dovecot.log"
logins() { grep -c 'imap-login: Info: Login: user=<bench' "$dovecot_log" 2>/dev/null || true; }
kb() { awk -v k="$1:" '$1 == k {print $2}' "$2"; }

rss_all=(); hwm_all=(); listed_all=()
for run in $(seq "$runs"); do
  before=$(logins)
  trace="$scratch/trace.$run"
  wrap=()
  if [[ "${BENCH_HEAPTRACK:-}" == 1 && "$run" == "$runs" ]]; then
    wrap=(heaptrack -o "/tmp/vostel-heaptrack.$$")
  fi
  start=$(date +%s%3N)
  VOSTEL_STARTUP_TRACE=1 "${wrap[@]}" "$build/vostel_mail" >/dev/null 2>"$trace" &
  pid=$!
  deadline=$(( $(date +%s) + 90 ))
  until grep -q ' listed ' "$trace"; do
    if (( $(date +%s) > deadline )) || ! kill -0 "$pid" 2>/dev/null; then
      echo "run $run: no listing mark (see below)" >&2; cat "$trace" >&2; exit 1
    fi
    sleep 0.05
  done
  listed_at=$(awk '/ listed / {print $2; exit}' "$trace")
  line=$(grep -m1 ' listed ' "$trace" | cut -d' ' -f4-)
  sleep "$settle"
  # heaptrack runs the client as its child.
  target=$pid
  if (( ${#wrap[@]} )); then target=$(pgrep -P "$pid" -n || echo "$pid"); target=$(pgrep -P "$target" -n || echo "$target"); fi
  rss=$(kb VmRSS "/proc/$target/status"); hwm=$(kb VmHWM "/proc/$target/status")
  if [[ "$run" == 1 ]]; then
    echo "smaps_rollup of run 1 (kB):"
    grep -E '^(Rss|Pss_Anon|Pss_File|Pss_Shmem|Anonymous|Shared_Clean|Private_Clean|Private_Dirty)' "/proc/$target/smaps_rollup" | sed 's/^/  /'
  fi
  kill "$pid"; wait "$pid" 2>/dev/null || true
  sleep 0.3
  after=$(logins)
  if (( after - before < accounts )); then
    echo "run $run: only $(( after - before )) IMAP logins for $accounts accounts" >&2; exit 1
  fi
  echo "run $run: $line after $(( listed_at - start )) ms; VmRSS $(( rss / 1024 )) MB, VmHWM $(( hwm / 1024 )) MB"
  rss_all+=("$rss"); hwm_all+=("$hwm"); listed_all+=($(( listed_at - start )))
done

median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
minmax() { printf '%s\n' "$@" | sort -n | awk 'NR==1 {lo=$1} {hi=$1} END {print lo, hi}'; }
read -r rlo rhi < <(minmax "${rss_all[@]}")
read -r hlo hhi < <(minmax "${hwm_all[@]}")
echo "platform $platform, $accounts accounts, $messages messages each, $runs runs"
echo "VmRSS after listing: median $(( $(median "${rss_all[@]}") / 1024 )) MB (min $(( rlo / 1024 )), max $(( rhi / 1024 )))"
echo "VmHWM: median $(( $(median "${hwm_all[@]}") / 1024 )) MB (min $(( hlo / 1024 )), max $(( hhi / 1024 )))"
echo "start to listing: median $(median "${listed_all[@]}") ms"
