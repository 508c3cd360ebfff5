#!/usr/bin/env bash
# Checks the names of every C++ source under src/, tests/, bench/ and fuzz/ against the naming
# table in CONTRIBUTING.md, with clang-tidy's readability-identifier-naming over the
# compile commands of a configured tree (default: build). Prints each name that breaks the
# table; exit 1 if any.
#
#   scripts/check-names.sh [--fix] [BUILD_DIR] [FILE_REGEX]
#
# --fix renames what it can (declaration and every use clang-tidy sees) instead.
#
# The exceptions are the ones CONTRIBUTING.md gives: the names the design documents fix
# (scripts/fixed-names.txt), accessors named like the member they return (lower snake
# case), TEST_-prefixed test entry points, Google Benchmark's BM_ functions, and the
# fields of the records that a key table fills, which keep the keys' spelling (those
# records are fenced with NOLINTBEGIN/NOLINTEND(readability-identifier-naming)).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
fix=()
if [ "${1:-}" = --fix ]; then
  fix=(-fix)
  shift
fi
build="${1:-build}"
files="${2:-$root/(src|tests|bench|fuzz)/}"
cd "$root"
tidy=${CLANG_TIDY:-clang-tidy-16}
runner=${RUN_CLANG_TIDY:-run-clang-tidy-16}
for tool in "$tidy" "$runner"; do
  if ! command -v "$tool" >/dev/null; then
    echo "check-names: $tool not found (scripts/install-deps.sh test installs it)" >&2
    exit 2
  fi
done
if [ ! -f "$build/compile_commands.json" ]; then
  echo "check-names: no $build/compile_commands.json: configure the tree first" >&2
  exit 2
fi

fixed="$(grep -v '^#' scripts/fixed-names.txt | grep -v '^$' | paste -sd'|')"
# The same name may stand with a TEST_ prefix (its test entry point) or a trailing _ (the
# private member that holds it).
any="(TEST_)?($fixed)_?"
opt() { printf '{key: readability-identifier-naming.%s, value: "%s"}, ' "$1" "$2"; }
options=""
for kind in Class Struct Enum TypeAlias Typedef; do
  options+="$(opt ${kind}Case CamelCase)$(opt ${kind}IgnoredRegexp "^$any\$")"
done
options+="$(opt FunctionCase CamelCase)$(opt FunctionIgnoredRegexp "^(BM_[A-Za-z0-9_]+|$any)\$")"
options+="$(opt MethodCase CamelCase)"
options+="$(opt MethodIgnoredRegexp "^(TEST_[A-Za-z0-9_]+|[a-z][a-z0-9_]*|$any)\$")"
for kind in Variable Parameter PublicMember LocalConstant; do
  options+="$(opt ${kind}Case lower_case)$(opt ${kind}IgnoredRegexp "^(k[A-Z][A-Za-z0-9]*|$any)\$")"
done
for kind in PrivateMember ProtectedMember; do
  options+="$(opt ${kind}Case lower_case)$(opt ${kind}Suffix _)$(opt ${kind}IgnoredRegexp "^$any\$")"
done
for kind in ConstexprVariable GlobalConstant StaticConstant EnumConstant; do
  options+="$(opt ${kind}Case CamelCase)$(opt ${kind}Prefix k)$(opt ${kind}IgnoredRegexp "^$any\$")"
done
options+="$(opt MacroDefinitionCase UPPER_CASE)$(opt NamespaceCase lower_case)"
config="{Checks: '-*,readability-identifier-naming', CheckOptions: [${options%, }]}"

out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$runner" "${fix[@]}" -p "$build" -j "$(nproc)" -quiet -clang-tidy-binary "$(command -v "$tidy")" \
  -config="$config" -header-filter="^$root/(src|tests|bench|fuzz)/" "$files" >"$out" 2>&1 || true
# Each header's findings come once per file that includes it.
mapfile -t found < <(grep -E ': (warning|error): .*\[readability-identifier-naming\]' "$out" |
  sed "s|^$root/||" | sort -u)
if grep -qE '^[^ ]+:[0-9]+:[0-9]+: error: ' "$out"; then
  echo "check-names: clang-tidy could not read every file:" >&2
  grep -E '^[^ ]+:[0-9]+:[0-9]+: error: ' "$out" | sort -u | head -20 >&2
  exit 2
fi
if [ ${#found[@]} -gt 0 ]; then
  printf '%s\n' "${found[@]}"
  echo "check-names: ${#found[@]} name(s) break the naming table in CONTRIBUTING.md"
  exit 1
fi
echo "check-names: every name follows the naming table"
