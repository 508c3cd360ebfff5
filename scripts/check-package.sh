#!/usr/bin/env bash
# Checks a built Debian package on this machine: lintian (no errors, no warnings), then
# install, what got installed (binary, man pages, completions, docs, examples, rules and
# dashboard, conffiles), the unit, the shipped settings run as the service user, the
# installed binary's quickstart scrape, an upgrade over a changed conffile, remove, purge
# (which leaves the system user), and an install over that existing user.
#
#   scripts/check-package.sh [DEB]   (default: dist/skelvar-exporter_<version>_<arch>.deb)
#
# It installs and purges the package and adds and deletes the user skelvar, so it runs as
# root and refuses to start where the package is installed, that user or group exists, or
# the settings, log or state paths are taken. Whatever happens, it purges what it installed
# and removes what it made before it exits.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
if [ "$(id -u)" -ne 0 ]; then exec sudo -E bash "$0" "$@"; fi

pkg=skelvar-exporter
conffile=/etc/vexa-exporter/skelvar-exporter.yaml
defaults=/etc/default/skelvar-exporter
share=/usr/share/skelvar-exporter
unit=/lib/systemd/system/skelvar-exporter.service
logdir=/var/log/skelvar-exporter
statedir=/var/lib/skelvar-exporter
deb="${1:-$root/dist/${pkg}_$(dpkg-parsechangelog -l debian/changelog -S Version)_$(dpkg-architecture -q DEB_HOST_ARCH).deb}"
[ -f "$deb" ] || { echo "check-package: no package at $deb (run scripts/package.sh)" >&2; exit 1; }
deb="$(cd "$(dirname "$deb")" && pwd)/$(basename "$deb")"

fail() { echo "check-package: FAILED: $*" >&2; exit 1; }
ok() { echo "check-package: ok: $*"; }
installed() { dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null; }
# dpkg as an unattended upgrade runs it: no terminal, so any question would fail it.
dpkg_quiet() { DEBIAN_FRONTEND=noninteractive dpkg "$@" </dev/null; }

if [ -n "$(installed)" ] && [ "$(installed)" != "not-installed" ]; then
  fail "$pkg is installed here ($(installed)); purge it first"
fi
getent passwd skelvar >/dev/null && fail "a user skelvar exists here; delete it first"
getent group skelvar >/dev/null && fail "a group skelvar exists here; delete it first"
for p in "$conffile" "$defaults" "$share" "$logdir" "$statedir"; do
  [ ! -e "$p" ] || fail "$p exists here; move it away first"
done

work="$(mktemp -d /tmp/skelvar-package-check.XXXXXX)"
exporter_pid=""
cleanup() {
  set +e
  if [ -n "$exporter_pid" ]; then kill -TERM "$exporter_pid" 2>/dev/null; wait "$exporter_pid" 2>/dev/null; fi
  if [ -n "$(installed)" ] && [ "$(installed)" != "not-installed" ]; then dpkg_quiet -P "$pkg" >/dev/null; fi
  getent passwd skelvar >/dev/null && deluser --system --quiet skelvar
  getent group skelvar >/dev/null && delgroup --system --quiet skelvar
  rm -rf "$logdir" "$statedir"
  rmdir /etc/vexa-exporter 2>/dev/null
  rm -f "$defaults"
  rm -rf "$work"
}
trap cleanup EXIT

# --- lintian, on the .deb and, when it is there, the .changes (which adds the .buildinfo).
changes="${deb%.deb}.changes"
[ -f "$changes" ] || changes="$deb"
rc=0
report="$(lintian --fail-on error,warning --info "$changes" 2>&1)" || rc=$?
grep -v '^running with root privileges' <<<"$report" || true
[ $rc -eq 0 ] || fail "lintian reports errors or warnings"
ok "lintian: no errors, no warnings ($(basename "$changes"))"

# --- install
dpkg_quiet -i "$deb" >/dev/null
[ "$(installed)" = "installed" ] || fail "dpkg -i left the package $(installed)"
version="$(dpkg-query -W -f='${Version}' "$pkg")"
ok "dpkg -i $(basename "$deb")"

[ -x /usr/bin/skelvar_exporter ] || fail "/usr/bin/skelvar_exporter missing"
# grep reads all its input (no -q) where it reads a pipe, so the writer cannot die of
# SIGPIPE under pipefail.
/usr/bin/skelvar_exporter --help 2>&1 | grep -- '--config' >/dev/null || fail "skelvar_exporter --help shows no --config"
# Each man page: where man finds it, its NAME line as whatis reads it, and what it must say.
check_man() {
  local section=$1 name=$2 text
  shift 2
  [ "$(man -w "$section" "$name" 2>/dev/null)" = "/usr/share/man/man$section/$name.$section.gz" ] ||
    fail "man -w $section $name: $(man -w "$section" "$name" 2>&1)"
  lexgrog "/usr/share/man/man$section/$name.$section.gz" | grep -- "\"$name - " >/dev/null ||
    fail "$name($section): lexgrog reads no NAME line"
  text="$(MANWIDTH=80 man "$section" "$name" 2>/dev/null)"
  for want in "$@"; do
    grep -- "$want" <<<"$text" >/dev/null || fail "$name($section) lacks \"$want\""
  done
}
check_man 1 skelvar_exporter '--rate_limit_interval' '^DESCRIPTION' '^FILES' '^SIGNALS' \
  '^SEE ALSO' 'skelvar-exporter.yaml(5)'
check_man 5 skelvar-exporter.yaml '^DESCRIPTION' 'max_cycles' 'stop_timeout' 'SKELVAR_AMQP_USER'
check_man 5 skelvar-exporter-consumer.conf '^DESCRIPTION' 'DeliveryLimit' 'Onfailure' 'no_declare'
bash -c 'source /usr/share/bash-completion/completions/skelvar_exporter && complete -p skelvar_exporter' \
  >/dev/null || fail "the bash completion does not register"
head -1 /usr/share/zsh/vendor-completions/_skelvar_exporter | grep -qx '#compdef skelvar_exporter' ||
  fail "the zsh completion has no #compdef line"
for f in consumer.conf worker.sh worker.py web-config.yml prometheus.yml skelvar-exporter.yaml \
  monitoring/rules/skelvar.rules.yml monitoring/consoles/skelvar.html; do
  [ -f "/usr/share/doc/$pkg/examples/$f" ] || fail "example $f missing"
done
# The Markdown documents stay uncompressed, so that their links between each other work.
for f in README.md docs/configuration.md docs/worker.md docs/operations.md docs/web-config.md \
  docs/debian.md docs/monitoring.md docs/troubleshooting.md; do
  [ -f "/usr/share/doc/$pkg/$f" ] || fail "document $f missing"
done
# Rules and dashboard outside /usr/share/doc, which minimal images strip; their tests pass
# where they are installed.
for f in rules/skelvar.rules.yml consoles/skelvar.html; do
  [ -f "$share/$f" ] || fail "$share/$f missing"
done
promtool test rules "$share"/tests/*.test.yml >"$work/promtool.out" 2>&1 ||
  fail "promtool test rules in $share: $(cat "$work/promtool.out")"
for f in "$conffile" "$defaults"; do
  dpkg-query -W -f='${Conffiles}' "$pkg" | grep " $f " >/dev/null || fail "$f is not a conffile"
done
[ "$(stat -c %U:%G:%a "$defaults")" = root:root:600 ] || fail "$defaults: $(stat -c %U:%G:%a "$defaults")"
! grep -v -e '^#' -e '^[[:space:]]*$' "$defaults" >/dev/null || fail "$defaults sets something: $(cat "$defaults")"
ok "binary, --help, man pages (1, 5, 5), completions, docs, examples, rules and dashboard in $share, conffiles ($defaults 0600, comments only)"

passwd="$(getent passwd skelvar)" || fail "no user skelvar"
[ "$(echo "$passwd" | cut -d: -f6,7)" = "$statedir:/usr/sbin/nologin" ] || fail "user skelvar: $passwd"
[ "$(id -gn skelvar)" = skelvar ] || fail "skelvar's group is $(id -gn skelvar)"
[ "$(id -u skelvar)" -lt 1000 ] || fail "skelvar is not a system user: $passwd"
for d in "$logdir" "$statedir"; do
  [ "$(stat -c %U:%G:%a "$d")" = skelvar:skelvar:750 ] || fail "$d: $(stat -c %U:%G:%a "$d")"
done
[ -L /etc/systemd/system/multi-user.target.wants/skelvar-exporter.service ] || fail "the unit is not enabled"
runuser -u skelvar -- /usr/bin/skelvar_exporter --help 2>&1 | grep -- '--config' >/dev/null ||
  fail "skelvar_exporter --help as skelvar"
ok "system user skelvar, $logdir and $statedir, unit enabled, --help as skelvar"

# --- the unit: the file in the tree is the one installed
cmp -s "$unit" examples/skelvar-exporter.service || fail "$unit differs from examples/skelvar-exporter.service"
systemd-analyze verify "$unit" || fail "systemd-analyze verify $unit"
# Ordered after a local broker, but never pulling one in that the administrator disabled.
grep -E '^(Wants|Requires|Requisite|BindsTo)=.*rabbitmq-server' "$unit" >/dev/null &&
  fail "$unit pulls in rabbitmq-server.service"
grep -E '^After=.*rabbitmq-server\.service' "$unit" >/dev/null || fail "$unit is not ordered after rabbitmq-server.service"
security="$(systemd-analyze security --offline=true --no-pager "$unit" 2>&1 | tail -1)"
ok "systemd-analyze verify $unit; security: ${security#→ }"

# --- the shipped settings, run as the service user: they must serve and consume nothing.
# The HTTP settings come from a copy on a free port; the collector settings are always the
# conffile's.
port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')"
chmod 755 "$work"
sed "s/^port: .*/port: $port/" "$conffile" > "$work/http.yaml"
chmod 644 "$work/http.yaml"
# setpriv execs (runuser would stay the parent and die of the SIGTERM it passes on).
setpriv --reuid=skelvar --regid=skelvar --init-groups --reset-env \
  /usr/bin/skelvar_exporter --config "$work/http.yaml" >"$work/exporter.out" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$port/metrics" >"$work/metrics.txt" || true
grep -qx 'skelvar_process_duration_seconds_count 0' "$work/metrics.txt" ||
  fail "the shipped settings: no metrics on 127.0.0.1:$port ($(cat "$work/exporter.out"))"
# The conffile turns exporter_metrics on: the scrape's refused cycle is counted at once.
for want in '^skelvar_exporter_build_info\{version="[^"]+"\} 1$' \
  '^skelvar_exporter_cycle_failures_total\{step="configuration"\} 1$' '^process_open_fds [0-9]+$'; do
  grep -Eq "$want" "$work/metrics.txt" ||
    fail "the shipped settings: no line matching $want in $(cat "$work/metrics.txt")"
done
kill -TERM "$exporter_pid"
rc=0
wait "$exporter_pid" || rc=$?
exporter_pid=""
[ $rc -eq 0 ] || fail "the exporter stopped with status $rc"
grep -q 'configuration file or url or queue or executable must be specified' "$logdir/exporter.log" ||
  fail "the shipped settings did not refuse to consume: $(cat "$logdir/exporter.log")"
[ "$(stat -c %U "$logdir/exporter.log")" = skelvar ] || fail "the log file is not the user's"
ok "the shipped settings serve metrics and the exporter's own as skelvar, log to $logdir and start no consume cycle"

# --- source positions: each names its file by its full path (in the package's build tree,
# which dpkg-buildflags' prefix map and ccache would otherwise turn into ./src/... or
# ../src/...), and that file is one of this tree's.
files="$(grep -o '  \[[^]]*:[0-9]*\]: ' "$logdir/exporter.log" | sed 's/^  \[//; s/:[0-9]*\]: $//' | sort -u)"
[ -n "$files" ] || fail "no source position in $logdir/exporter.log"
while IFS= read -r f; do
  case "$f" in
    /*/src/*) [ -f "$root/src/${f##*/src/}" ] || fail "log position $f: no such file in the tree" ;;
    *) fail "a log line names its source file as $f, not by its full path" ;;
  esac
done <<<"$files"
ok "log lines name their source files by full path ($(head -1 <<<"$files"), ...)"

# --- the installed binary's quickstart scrape against its own broker
SKELVAR_QUICKSTART_NO_BUILD=1 SKELVAR_QUICKSTART_BIN=/usr/bin/skelvar_exporter \
  SKELVAR_QUICKSTART_ONCE=1 SKELVAR_QUICKSTART_OWN_BROKER=1 \
  bash scripts/quickstart.sh >"$work/quickstart.out" 2>&1 || {
  cat "$work/quickstart.out"
  fail "quickstart with /usr/bin/skelvar_exporter"
}
grep -qx 'quickstart: all 5 messages were executed' "$work/quickstart.out" || {
  cat "$work/quickstart.out"
  fail "the quickstart did not execute all 5 messages"
}
ok "quickstart with /usr/bin/skelvar_exporter: all 5 messages were executed"

# --- the unit's system call filter: the exporter with the shell worker (the quickstart again,
# under strace) and the Python worker make no call that the filter would refuse with EPERM.
cat >"$work/traced.sh" <<TRACED
#!/bin/sh
strace -f -qq -o "$work/trace.exporter" /usr/bin/skelvar_exporter "\$@" &
tracer=\$!
trap 'kill -TERM \$(pgrep -P \$tracer); wait \$tracer; exit 0' TERM INT
wait \$tracer
TRACED
chmod +x "$work/traced.sh"
SKELVAR_QUICKSTART_NO_BUILD=1 SKELVAR_QUICKSTART_BIN="$work/traced.sh" \
  SKELVAR_QUICKSTART_ONCE=1 SKELVAR_QUICKSTART_OWN_BROKER=1 \
  bash scripts/quickstart.sh >"$work/quickstart-traced.out" 2>&1 || {
  cat "$work/quickstart-traced.out"
  fail "quickstart under strace"
}
# The installed Python worker as the service user runs it (SQLite, for one, calls fchown
# only as root), with a message id, so that its SQLite state is traced too.
install -d -o skelvar -g skelvar "$work/worker"
echo '{"properties":{"message_id":"m-1"},"delivery_info":{}}' >"$work/metadata.json"
echo body | setpriv --reuid=skelvar --regid=skelvar --init-groups \
  env WORKER_STATE="$work/worker/state.sqlite3" \
  strace -f -qq -o "$work/worker/trace.python" \
  /usr/bin/python3 "/usr/share/doc/$pkg/examples/worker.py" 3<"$work/metadata.json" >/dev/null ||
  fail "examples/worker.py under strace"
[ -s "$work/worker/state.sqlite3" ] || fail "examples/worker.py kept no state"
outside="$(scripts/syscalls-outside-filter.py "$unit" "$work/trace.exporter" "$work/worker/trace.python")" ||
  fail "system calls outside the unit's SystemCallFilter: $outside"
ok "the exporter, the shell worker and the Python worker stay inside the unit's SystemCallFilter"

# --- upgrade: the same package under a higher version, over a conffile the admin changed
echo "# changed by the administrator" >> "$conffile"
mkdir "$work/repack"
dpkg-deb -R "$deb" "$work/repack/tree"
sed -i "s/^Version: .*/Version: ${version}+check1/" "$work/repack/tree/DEBIAN/control"
dpkg-deb -b "$work/repack/tree" "$work/repack/upgrade.deb" >/dev/null
dpkg_quiet -i "$work/repack/upgrade.deb" >/dev/null || fail "the upgrade failed"
[ "$(dpkg-query -W -f='${Version}' "$pkg")" = "${version}+check1" ] || fail "the upgrade did not install"
grep -q '^# changed by the administrator$' "$conffile" || fail "the upgrade lost the conffile change"
[ ! -e "$conffile.dpkg-new" ] && [ ! -e "$conffile.dpkg-dist" ] || fail "the upgrade left a .dpkg-new/.dpkg-dist"
ok "upgrade to ${version}+check1: the changed conffile is kept, no question asked"

# --- remove: the settings and the user stay
echo "a line" >> "$logdir/exporter.log"
dpkg_quiet -r "$pkg" >/dev/null
[ "$(installed)" = "config-files" ] || fail "dpkg -r left the package $(installed)"
[ ! -e /usr/bin/skelvar_exporter ] || fail "dpkg -r kept the binary"
grep -q '^# changed by the administrator$' "$conffile" || fail "dpkg -r removed the conffile"
getent passwd skelvar >/dev/null || fail "dpkg -r removed the user"
ok "dpkg -r: binary gone, conffile and user kept"

# --- purge: conffiles, logs, state and the unit's enablement go; the user and group stay
uid="$(id -u skelvar)"
dpkg_quiet -P "$pkg" >/dev/null
[ "$(installed)" = "not-installed" ] || [ -z "$(installed)" ] || fail "dpkg -P left the package $(installed)"
for p in "$conffile" /etc/vexa-exporter "$defaults" "$share" "$logdir" "$statedir" \
  /etc/systemd/system/multi-user.target.wants/skelvar-exporter.service \
  /var/lib/systemd/deb-systemd-helper-enabled/skelvar-exporter.service.dsh-also; do
  [ ! -e "$p" ] || fail "dpkg -P left $p"
done
[ "$(id -u skelvar 2>/dev/null)" = "$uid" ] || fail "dpkg -P removed the user skelvar"
getent group skelvar >/dev/null || fail "dpkg -P removed the group skelvar"
ok "dpkg -P: conffiles, $logdir and $statedir gone; user and group skelvar kept (uid $uid)"

# --- an install over that existing system user takes it over
dpkg_quiet -i "$deb" >/dev/null || fail "dpkg -i over an existing user skelvar"
[ "$(id -u skelvar)" = "$uid" ] || fail "the existing user was replaced"
[ "$(stat -c %U "$logdir")" = skelvar ] || fail "$logdir is not skelvar's"
dpkg_quiet -P "$pkg" >/dev/null
ok "dpkg -i over the existing system user skelvar keeps it (uid $uid); dpkg -P"

echo "check-package: all checks passed for $(basename "$deb")"
