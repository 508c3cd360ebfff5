#!/usr/bin/env bash
# Checks that every C++ source under src/, tests/, bench/ and fuzz/ is formatted as
# .clang-format says. Prints each file that is not, with the start of the difference, and
# exits 1 if any. `scripts/check-format.sh --fix` formats them in place instead.
set -euo pipefail
cd "$(dirname "$0")/.."
format=${CLANG_FORMAT:-clang-format-16}
if ! command -v "$format" >/dev/null; then
  echo "check-format: $format not found (scripts/install-deps.sh test installs it)" >&2
  exit 2
fi
mapfile -t files < <(git ls-files -- 'src/*' 'tests/*' 'bench/*' 'fuzz/*' |
  grep -E '\.(h|cpp|cc|inc)$')
if [ "${1:-}" = --fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -P"$(nproc)" -n16 "$format" -i
  exit 0
fi
# Compared in parallel; each file that differs is then shown in order.
mapfile -t bad < <(printf '%s\0' "${files[@]}" |
  xargs -0 -P"$(nproc)" -I{} sh -c '"$0" "$1" | cmp -s - "$1" || echo "$1"' "$format" {} | sort)
status=0
for f in "${bad[@]}"; do
  echo "$f: not formatted as .clang-format says (scripts/check-format.sh --fix):"
  "$format" "$f" | diff -u "$f" - | sed -n '3,12p' || true
  status=1
done
if [ $status -eq 0 ]; then
  echo "check-format: all ${#files[@]} files match .clang-format"
else
  echo "check-format: ${#bad[@]} of ${#files[@]} files do not match .clang-format"
fi
exit $status
