#!/usr/bin/env bash
# Cross-builds the Windows host with mingw-w64 (host/windows as its own CMake project) and runs its
# tests under Wine, headless, with a private prefix inside the build folder.
# Usage: scripts/wine-tests.sh [cross-build folder]     (default: build-win/ at the repository root)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${1:-$here/build-win}"

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-windres wine wineserver wineboot; do
  if ! command -v "$tool" >/dev/null; then
    echo "wine-tests: $tool is missing; install g++-mingw-w64-x86-64-posix, wine64 and wine (scripts/setup.sh does)" >&2
    exit 1
  fi
done

cmake -S "$here/host/windows" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$here/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=Release >/dev/null
jobs=$(( $(nproc) > 8 ? 8 : $(nproc) ))
cmake --build "$build" -j "$jobs"

# The production engine form needs Qt for Windows, which is not installed here; type-check it for the
# Windows target against this machine's Qt headers so it keeps up with the host's interfaces.
qt_include=/usr/include/x86_64-linux-gnu/qt6
if [ -d "$qt_include/QtWidgets" ] && [ -d /usr/include/qcoro6 ]; then
  echo "== type-checking the Qt engine form for Windows"
  x86_64-w64-mingw32-g++-posix -std=c++20 -fsyntax-only -fcoroutines -Wall -Wextra -Werror -Wno-attributes \
    -DUNICODE -D_UNICODE -DWIN32_LEAN_AND_MEAN -DNOMINMAX -D_WIN32_WINNT=0x0A00 \
    -I"$here/host/windows" -I"$here/host" -I"$here/engine" \
    -isystem "$qt_include" -isystem "$qt_include/QtCore" -isystem "$qt_include/QtGui" -isystem "$qt_include/QtWidgets" \
    -isystem /usr/include/qcoro6 -isystem /usr/include/qcoro6/QCoro -isystem /usr/include/qcoro6/qcoro \
    "$here/host/windows/qt/qt_view_controller.cpp"
fi

exec "$here/tests/wine/run-tests.sh" "$build"
