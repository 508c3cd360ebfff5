#!/usr/bin/env bash
# Installs a built tree with `cmake --install --prefix` into a temporary prefix, lists what
# landed and checks it against what an install holds: the binary, its man pages and
# completions, and under share/skelvar-exporter/ the rules, their promtool tests and the
# dashboard of monitoring/, where the Debian package puts them. Then it runs the installed
# copies: the rules' tests where they landed, each man page, the binary's --help.
#
#   scripts/check-install.sh BUILD_DIR
#
# The install also runs under a DESTDIR of its own: a file installed to an absolute path
# outside the prefix then lands in the scratch directory, where this check names it,
# instead of in the machine's /usr/local.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:?usage: $0 BUILD_DIR}"
build="$(cd "$build" && pwd)"

work="$(mktemp -d /tmp/skelvar-install-check.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "check-install: FAILED: $*" >&2; exit 1; }

prefix="$work/prefix"
destdir="$work/destdir"
DESTDIR="$destdir" cmake --install "$build" --prefix "$prefix" >"$work/install.out" 2>&1 ||
  fail "cmake --install: $(cat "$work/install.out")"
if grep -i 'warning' "$work/install.out" >/dev/null; then
  fail "cmake --install warns: $(cat "$work/install.out")"
fi

landed="$(cd "$destdir" && find . \( -type f -o -type l \) | sed 's|^\./|/|' | sort)"
echo "check-install: installed with --prefix $prefix:"
sed 's/^/  /' <<<"$landed"

want="$(
  {
    printf '%s\n' bin/skelvar_exporter share/man/man1/skelvar_exporter.1 \
      share/man/man5/skelvar-exporter.yaml.5 share/man/man5/skelvar-exporter-consumer.conf.5 \
      share/bash-completion/completions/skelvar_exporter \
      share/zsh/vendor-completions/_skelvar_exporter
    (cd "$root/monitoring" && find rules tests consoles -type f | sed 's|^|share/skelvar-exporter/|')
  } | sed "s|^|$prefix/|" | sort
)"
if [ "$landed" != "$want" ]; then
  diff <(echo "$want") <(echo "$landed") | sed 's/^/  /' >&2 || true
  fail "what landed (>) is not what an install holds (<)"
fi

installed="$destdir$prefix"
promtool test rules "$installed"/share/skelvar-exporter/tests/*.test.yml >"$work/promtool.out" 2>&1 ||
  fail "promtool test rules where they landed: $(cat "$work/promtool.out")"
# Rendered as lintian renders the package's pages: its environment, 120 columns.
for page in man1/skelvar_exporter.1 man5/skelvar-exporter.yaml.5 man5/skelvar-exporter-consumer.conf.5; do
  err="$(env -i PATH="$PATH" LC_ALL=C.UTF-8 MANROFFSEQ= MANWIDTH=120 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$installed/share/man/$page" 2>&1 >/dev/null)" ||
    fail "man -l $page: $err"
  [ -z "$err" ] || fail "man -l $page warns: $err"
done
"$installed/bin/skelvar_exporter" --help 2>&1 | grep -- '--config' >/dev/null ||
  fail "the installed binary's --help shows no --config"
echo "check-install: ok: $(wc -l <<<"$landed") files, all below the prefix; the rules' tests pass" \
  "where they landed; the man pages render without warnings"
