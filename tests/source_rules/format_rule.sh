#!/usr/bin/env bash
# Fails when a C/C++ file of the tree differs from what the root .clang-format makes of it.
# Usage: format_rule.sh SOURCE_DIR
set -euo pipefail
root="$1"
cd "$root"
formatter="$(command -v clang-format || command -v clang-format-14 || true)"
if [ -z "$formatter" ]; then
  echo "clang-format is not installed" >&2
  exit 1
fi
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files -- '*.cpp' '*.h' '*.c' '*.hpp')
else
  mapfile -t files < <(find app host engine tools tests bench -name '*.cpp' -o -name '*.h' | sort)
fi
export formatter
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P 4 -n 8 sh -c 'for f; do [ ! -f "$f" ] || "$formatter" --dry-run -Werror "$f" >/dev/null 2>&1 || echo "$f"; done' sh)
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s: not formatted (run clang-format -i on it)\n' "${bad[@]}"
  exit 1
fi
echo "${#files[@]} files are formatted"
