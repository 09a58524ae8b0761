#!/usr/bin/env bash
# Installs the build into a temporary prefix and checks what a packager and a user get: exactly the
# expected files, icons of the sizes their folders name, no run path into the build folder, the
# desktop file and metainfo pass their validators, and the installed program passes its storage
# self-test and opens its window from the prefix (offscreen).
# Usage: install_tree_test.sh BUILD_DIR LIBDIR
set -euo pipefail
build="$1"
libdir="$2"
work="$(mktemp -d)"
pid=""
cleanup() {
    if [[ -n "$pid" ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" > "$work/install.log" || { cat "$work/install.log"; fail "install"; }

sizes="16 22 24 32 48 64 128 256 512"
{
    echo bin/vostel_mail
    echo "$libdir/vostel-mail/app.so"
    echo "$libdir/vostel-mail/libengine.so"
    echo share/applications/vostel-mail.desktop
    echo share/metainfo/example.vostel.Mail.metainfo.xml
    echo share/icons/hicolor/scalable/apps/vostel-mail.svg
    echo share/icons/hicolor/symbolic/apps/vostel-mail-symbolic.svg
    for s in $sizes; do echo "share/icons/hicolor/${s}x${s}/apps/vostel-mail.png"; done
} | sort > "$work/expected"
(cd "$prefix" && find . -type f -o -type l | sed 's#^\./##' | sort) > "$work/actual"
diff -u "$work/expected" "$work/actual" || fail "the installed tree differs"

for s in $sizes; do
    png="$prefix/share/icons/hicolor/${s}x${s}/apps/vostel-mail.png"
    size=$(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); assert d[:8]==b"\x89PNG\r\n\x1a\n"; print("%dx%d" % struct.unpack(">II", d[16:24]))' "$png")
    [[ "$size" == "${s}x${s}" ]] || fail "$png is $size"
done

for f in bin/vostel_mail "$libdir/vostel-mail/app.so" "$libdir/vostel-mail/libengine.so"; do
    if readelf -d "$prefix/$f" | grep -E 'RPATH|RUNPATH' | grep -qF "$build"; then
        fail "$f keeps a run path into the build folder"
    fi
done

desktop="$prefix/share/applications/vostel-mail.desktop"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
appstreamcli validate --no-net "$prefix/share/metainfo/example.vostel.Mail.metainfo.xml" || fail "appstreamcli validate"
for line in 'MimeType=x-scheme-handler/mailto;' 'StartupNotify=true' 'Exec=vostel_mail %u' \
            'Exec=vostel_mail --compose' 'Name=New message' 'Icon=vostel-mail'; do
    grep -qxF "$line" "$desktop" || fail "the desktop file lacks $line"
done
grep -q '^Keywords=.*mail' "$desktop" || fail "the desktop file lacks keywords"

mkdir -p "$work/data" "$work/tmp" "$work/runtime"
chmod 700 "$work/runtime"
export XDG_DATA_HOME="$work/data" XDG_CONFIG_HOME="$work/config" TMPDIR="$work/tmp" XDG_RUNTIME_DIR="$work/runtime" XDG_SESSION_ID=install
expected_report='{"passed":true,"current_user_dpapi":true,"checks":12,"plaintext_file":false,"prior_value_preserved_on_failed_commit":true,"actual_replace_failure_preserved":true,"tamper_rejected":true,"corrupt_ciphertext_preserved":true}'
"$prefix/bin/vostel_mail" "--vostel-dpapi-self-test=$work/report.json" || fail "the installed self-test failed"
[[ "$(cat "$work/report.json")" == "$expected_report" ]] || fail "self-test report: $(cat "$work/report.json")"

# The window opens with the application library from the prefix, not from the build folder.
QT_QPA_PLATFORM=offscreen VOSTEL_STARTUP_TRACE=1 "$prefix/bin/vostel_mail" 2> "$work/trace" &
pid=$!
for _ in $(seq 1 600); do
    grep -q ' window shown$' "$work/trace" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/trace"; fail "the installed program ended"; }
    sleep 0.1
done
grep -q ' window shown$' "$work/trace" || { cat "$work/trace"; fail "no window from the installed program"; }
grep -qF "$prefix/$libdir/vostel-mail/app.so" "/proc/$pid/maps" || fail "app.so was not loaded from the prefix"
if grep -qF "$build" "/proc/$pid/maps"; then fail "a library was loaded from the build folder"; fi
echo "install tree: 1 passed, 0 failed"
