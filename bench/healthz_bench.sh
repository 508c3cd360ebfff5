#!/usr/bin/env bash
# Health-answer benchmark: ours against Debian's prometheus-node-exporter (all collectors
# off, its landing page) on loopback, in one run.
#   1. requests per second under wrk (2 threads, 50 connections, 10 s), median of
#      BENCH_ROUNDS (3) alternating rounds: goal ours/peer >= 1.5
#   2. resident memory after start-up: goal ours/peer <= 0.5
#   3. start to first answer, median of 10 starts: goal <= 50 ms; and memory again, as
#      the median over those starts
# Usage: bench/healthz_bench.sh [BUILD_DIR]   (default: build)
# Uses BUILD_DIR/skelvar_exporter when it exists, else BUILD_DIR/healthz_server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}

for tool in wrk prometheus-node-exporter curl python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done

tmp=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

ours_cmd() {  # ours_cmd PORT -> the command line of our server on PORT
  local port=$1
  if [[ -x $build/skelvar_exporter ]]; then
    cat >"$tmp/exporter-$port.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: warn
  log_path: $tmp/exporter-$port.log
YAML
    echo "$build/skelvar_exporter --config $tmp/exporter-$port.yaml"
  elif [[ -x $build/healthz_server ]]; then
    echo "$build/healthz_server 127.0.0.1:$port"
  else
    echo "build skelvar_exporter or healthz_server in $build first" >&2
    exit 1
  fi
}
peer_cmd() { echo "prometheus-node-exporter --collector.disable-defaults --web.listen-address=127.0.0.1:$1"; }

wait_up() {  # wait_up URL: up to 10 s
  for _ in $(seq 1 1000); do
    curl -fs -o /dev/null "$1" && return 0
    sleep 0.01
  done
  echo "no answer from $1" >&2
  return 1
}

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# 1 and 2: one instance of each, memory right after start-up, then load.
ours_port=$(free_port)
peer_port=$(free_port)
$(ours_cmd "$ours_port") >"$tmp/ours.out" 2>&1 &
ours_pid=$!
pids+=("$ours_pid")
$(peer_cmd "$peer_port") >"$tmp/peer.out" 2>&1 &
peer_pid=$!
pids+=("$peer_pid")
wait_up "http://127.0.0.1:$ours_port/healthz"
wait_up "http://127.0.0.1:$peer_port/"
sleep 1
ours_rss=$(rss_kib "$ours_pid")
peer_rss=$(rss_kib "$peer_pid")

rps() { wrk -t2 -c50 -d"${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
median() { python3 -c 'import statistics,sys; print(f"{statistics.median(float(x) for x in sys.argv[1:]):.1f}")' "$@"; }
# The machine's speed drifts over minutes: alternate the two in rounds and compare medians.
ours_runs=()
peer_runs=()
for _ in $(seq 1 "$rounds"); do
  ours_runs+=("$(rps "http://127.0.0.1:$ours_port/healthz")")
  peer_runs+=("$(rps "http://127.0.0.1:$peer_port/")")
done
echo "healthz rounds: ours ${ours_runs[*]}; node-exporter ${peer_runs[*]}"
ours_rps=$(median "${ours_runs[@]}")
peer_rps=$(median "${peer_runs[@]}")

echo "binary: $(ours_cmd 0 | cut -d' ' -f1)"
echo "healthz requests/s (median of $rounds rounds): ours $ours_rps, node-exporter $peer_rps, ratio $(python3 -c "print(round($ours_rps/$peer_rps, 2))") (goal >= 1.5)"
echo "resident memory after start-up: ours ${ours_rss} KiB, node-exporter ${peer_rss} KiB, ratio $(python3 -c "print(round($ours_rss/$peer_rss, 2))") (goal <= 0.5)"

# 3: start to first answer, 10 starts each, median.
first_answer_ms() {  # first_answer_ms URL COMMAND...: start COMMAND, time until URL answers 200
  python3 - "$@" <<'PY'
import subprocess, sys, time, urllib.request
url, cmd = sys.argv[1], sys.argv[2:]
start = time.monotonic()
proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
try:
    while time.monotonic() < start + 10:
        try:
            with urllib.request.urlopen(url, timeout=1) as r:
                if r.status == 200:
                    ms = (time.monotonic() - start) * 1000
                    time.sleep(0.5)
                    rss = next(l.split()[1] for l in open(f"/proc/{proc.pid}/status")
                               if l.startswith("VmRSS:"))
                    print(f"{ms:.1f} {rss}")
                    break
        except OSError:
            time.sleep(0.001)
    else:
        print("nan nan")
finally:
    proc.terminate()
    proc.wait()
PY
}
ours_times=()
peer_times=()
ours_rsses=()
peer_rsses=()
for _ in $(seq 1 10); do
  port=$(free_port)
  # shellcheck disable=SC2046
  read -r ms rss < <(first_answer_ms "http://127.0.0.1:$port/healthz" $(ours_cmd "$port"))
  ours_times+=("$ms")
  ours_rsses+=("$rss")
  port=$(free_port)
  # shellcheck disable=SC2046
  read -r ms rss < <(first_answer_ms "http://127.0.0.1:$port/" $(peer_cmd "$port"))
  peer_times+=("$ms")
  peer_rsses+=("$rss")
done
echo "start to first answer (median of 10): ours $(median "${ours_times[@]}") ms, node-exporter $(median "${peer_times[@]}") ms (goal: ours <= 50 ms)"
ours_rss=$(median "${ours_rsses[@]}")
peer_rss=$(median "${peer_rsses[@]}")
echo "resident memory 0.5 s after the first answer (median of 10 starts): ours ${ours_rss} KiB, node-exporter ${peer_rss} KiB, ratio $(python3 -c "print(round($ours_rss/$peer_rss, 2))") (goal <= 0.5)"
