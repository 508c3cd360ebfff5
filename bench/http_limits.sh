#!/usr/bin/env bash
# Hostile-load checks of the HTTP front on the built exporter (not timed, but heavy, so
# they live with the benchmarks):
#   1. 2,000 connections that each send an unfinished request head of almost 1 MiB (the
#      largest head taken): resident memory while they are open (goal < 256 MiB) and 3 s
#      after they close (goal < 64 MiB). Past 16 KiB a connection's head draws on 128 MiB
#      shared by all, so most of these get 431 while that is used up. The same with 2,000
#      unfinished heads of 60 KiB (each in a read buffer of 128 KiB: about 1,600 fit the
#      budget, the others get 431 and may try again), and with heads over 1 MiB, which all
#      get 431.
#   2. With the soft descriptor limit at 1024, 1,300 idle connections: /healthz must still
#      answer (the server sheds the longest-idle connections near the limit).
#   3. With basic auth on, a login flood for 20 s: 1,500 connections, each sending a 78 KiB
#      head of tiny fields ("a:") with a fresh wrong password for a real user, and opened
#      again as soon as it is answered or closed (bench/login_flood.py). Peak resident memory
#      (goal < 256 MiB) and 10 s after the clients left (goal < 32 MiB); meanwhile /healthz
#      with a cached right login (goal < 50 ms) and first right logins of users not yet
#      remembered, retried as Retry-After says (goal < 2 s). Then the same with 950 fields
#      of 84 bytes, few enough to pass the bound on fields per head, so that the budget for
#      heads and the bound on waiting logins are what must hold. (There no first login gets
#      in while the flood lasts: every login it sends is new, so bcrypt's turns all go to
#      it, and a right login is told 503 with Retry-After at once instead of waiting.)
# Usage: bench/http_limits.sh [BUILD_DIR]   (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
exporter=$build/skelvar_exporter
[[ -x $exporter ]] || { echo "build skelvar_exporter in $build first" >&2; exit 1; }
ulimit -Sn "$(ulimit -Hn)"  # 2,000 clients and the server: 4,000 descriptors and more

tmp=$(mktemp -d)
pid=
cleanup() {
  [[ -n $pid ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$tmp"
}
trap cleanup EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

start() {  # start PORT NOFILE [SETTING]: the exporter with its soft descriptor limit at NOFILE
  cat >"$tmp/e.yaml" <<YAML
address: 127.0.0.1
port: $1
log:
  level: warn
  log_path: $tmp/e.log
${3:-}
YAML
  bash -c "ulimit -Sn $2; exec $exporter --config $tmp/e.yaml" >"$tmp/out" 2>&1 &
  pid=$!
  for _ in $(seq 1 500); do
    # Up when it answers, with a login or without.
    [[ $(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/healthz") =~ ^(200|401)$ ]] && return 0
    sleep 0.02
  done
  echo "exporter did not start" >&2; cat "$tmp/out" >&2; exit 1
}
stop() { kill "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

heads() {  # heads PORT PID HEAD_BYTES: 2,000 unfinished heads; prints peak and after RSS
  python3 - "$@" <<'PY'
import socket, sys, time, selectors
port, pid, size = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
def rss():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"): return int(line.split()[1]) // 1024
head = b"GET / HTTP/1.1\r\nHost: x\r\nCookie: " + b"a" * size  # never ends
socks, sent = [], {}
sel = selectors.DefaultSelector()
for i in range(2000):
    s = socket.create_connection(("127.0.0.1", port))
    s.setblocking(False)
    socks.append(s); sent[s] = 0
    sel.register(s, selectors.EVENT_WRITE)
peak, deadline = rss(), time.time() + 60
refused = set()
while sel.get_map() and time.time() < deadline:
    for key, _ in sel.select(timeout=0.5):
        s = key.fileobj
        try:
            n = s.send(head[sent[s]:sent[s] + 65536])
            sent[s] += n
            if sent[s] >= len(head): sel.unregister(s)
        except BlockingIOError:
            pass
        except OSError:   # refused and closed by the server
            sel.unregister(s); refused.add(s)
    peak = max(peak, rss())
for _ in range(10):
    time.sleep(0.2); peak = max(peak, rss())
for s in socks:
    try:
        s.setblocking(True); s.settimeout(0.001)
        if s.recv(64).startswith(b"HTTP/1.1 431"): refused.add(s)
    except OSError: pass
    s.close()
time.sleep(3)
print(f"{size // 1024} KiB heads: peak {peak} MiB, 3 s after close {rss()} MiB; {len(refused)} of 2000 refused with 431")
PY
}

echo "load: $(uptime)"
port=$(free_port)
start "$port" "$(ulimit -Hn)"
echo "after start: $(awk '/^VmRSS:/ {print int($2/1024)}' /proc/$pid/status) MiB"
heads "$port" "$pid" $(((1 << 20) - 1024))
heads "$port" "$pid" $((60 << 10))
heads "$port" "$pid" $(((1 << 20) + (64 << 10)))
echo "goal: peak < 256 MiB, after close < 64 MiB"
stop

port=$(free_port)
start "$port" 1024
python3 - "$port" <<'PY'
import socket, subprocess, sys, time
port = int(sys.argv[1])
idle = []
for i in range(1300):
    try:
        idle.append(socket.create_connection(("127.0.0.1", port), timeout=2))
    except OSError as e:
        print("connect failed:", e); break
time.sleep(1)
ok = 0
for i in range(10):
    r = subprocess.run(["curl", "-s", "-m", "3", "-o", "/dev/null", "-w", "%{http_code}",
                        f"http://127.0.0.1:{port}/healthz"], capture_output=True, text=True)
    ok += r.stdout == "200"
closed = 0
for s in idle:
    s.setblocking(False)
    try:
        if s.recv(1) == b"": closed += 1
    except BlockingIOError: pass
    except OSError: closed += 1
print(f"descriptor limit 1024, {len(idle)} idle connections: /healthz answered {ok}/10; {closed} idle ones shed")
PY
stop

# 3: the login flood. alice logs in with "right"; first0..first9 with "first", each once.
python3 -W ignore - "$tmp/web.yml" <<'PY'
import crypt, sys
def bcrypt10(password):
    return crypt.crypt(password, crypt.mksalt(crypt.METHOD_BLOWFISH, rounds=1 << 10))
with open(sys.argv[1], "w") as f:
    f.write("basic_auth_users:\n")
    f.write(f"  alice: '{bcrypt10('right')}'\n")
    for k in range(10):
        f.write(f"  first{k}: '{bcrypt10('first')}'\n")
PY
flood() {  # flood FIELD LABEL: the flood with heads of FIELD lines, on a fresh exporter
  rm -f "$tmp/e.log"
  port=$(free_port)
  start "$port" "$(ulimit -Hn)" "web_config_file: $tmp/web.yml"
  python3 bench/login_flood.py "$port" "$pid" $((78 << 10)) "$1" 1500 20 "$2" 5
  echo "  log lines about 503 answers: $(grep -sc 'answered 503' "$tmp/e.log" || true)"
  stop
}
flood 'a:' 'login flood, 78 KiB heads of tiny fields ("a:", 4 bytes a line)'
flood "a:$(printf '%080d' 0)" 'login flood, 78 KiB heads of 950 fields (84 bytes a line)'
