#!/usr/bin/env bash
# Fails when a C or C++ file of the tree differs from what .clang-format makes of it.
#   bash scripts/check_format.sh        check, naming the files that differ
#   bash scripts/check_format.sh --fix  rewrite them in place
set -euo pipefail
cd "$(dirname "$0")/.."
cf=.venv/bin/clang-format
[ -x "$cf" ] || { echo "check_format.sh: no $cf (run scripts/setup.sh)" >&2; exit 2; }
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard -- \
  '*.c' '*.cc' '*.cpp' '*.h' '*.hpp')
if [ "${1:-}" = --fix ]; then
  "$cf" -i --style=file "${files[@]}"
  exit 0
fi
if ! out=$("$cf" --style=file --dry-run --Werror "${files[@]}" 2>&1); then
  echo "not formatted (bash scripts/check_format.sh --fix):" >&2
  grep -o -E '^[^:]+:[0-9]+:[0-9]+: error' <<<"$out" | cut -d: -f1 | sort -u >&2
  exit 1
fi
echo "format: ${#files[@]} files as .clang-format says"
