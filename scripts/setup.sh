#!/usr/bin/env bash
# Installs the Debian packages the project needs (only the missing ones), then configures and builds.
# Usage: scripts/setup.sh [--tests] [build-dir]
#   scripts/packages-run.txt    building and running the client against the local provider
#   scripts/packages-test.txt   on top of those with --tests: what the test suite needs
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
lists=("$here/scripts/packages-run.txt")
cmake_args=()
if [ "${1:-}" = "--tests" ]; then
  shift
  lists+=("$here/scripts/packages-test.txt")
  cmake_args+=(-DVOSTEL_TESTS=ON)
fi
build="${1:-$here/build}"

mapfile -t wanted < <(cat "${lists[@]}" | sed -e 's/#.*//' -e 's/^\s*//' -e 's/\s*$//' -e '/^$/d')
missing=()
for p in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    if ! command -v sudo >/dev/null; then
      echo "setup: installing ${missing[*]} needs root; run this as root or install sudo first" >&2
      exit 1
    fi
    sudo="sudo"
  fi
  # shellcheck source=scripts/mail-units.sh
  . "$here/scripts/mail-units.sh"
  units_before="$(mail_units_before)"
  echo "Installing: ${missing[*]}"
  # Postfix must not ask questions nor start a system instance; the local provider runs its own.
  echo "postfix postfix/main_mailer_type select No configuration" | $sudo debconf-set-selections
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod +x /usr/sbin/policy-rc.d
    trap "$sudo rm -f /usr/sbin/policy-rc.d" EXIT
  fi
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 apt-get install -y -q --no-install-recommends "${missing[@]}"
  # policy-rc.d kept them from starting now; this keeps them from starting at the next boot.
  mail_units_settle "$units_before"
fi

cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${cmake_args[@]}"
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
cmake --build "$build" -j "$jobs"
