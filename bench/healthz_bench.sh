#!/usr/bin/env bash
# Health-answer benchmark: ours against Debian's prometheus-node-exporter (all collectors
# off, its landing page) on loopback, in one run.
#   1. requests per second under wrk (2 threads, 50 connections, 10 s), median of
#      BENCH_ROUNDS (3) alternating rounds: goal ours/peer >= 1.5
#   2. resident memory after start-up: goal ours/peer <= 0.5
#   3. start to first answer, median of 10 starts: goal <= 50 ms; and memory again, as
#      the median over those starts
#   4. over TLS with the same certificate (node_exporter's --web.config.file, our
#      web_config_file): requests per second with keep-alive, goal ours/peer >= 1.5; and
#      handshakes per second (every request on a new connection), goal ours/peer >= 1.0
# Usage: bench/healthz_bench.sh [BUILD_DIR]   (default: build)
# Uses BUILD_DIR/skelvar_exporter when it exists, else BUILD_DIR/healthz_server.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
duration=${BENCH_SECONDS:-10}
rounds=${BENCH_ROUNDS:-3}

for tool in wrk prometheus-node-exporter curl python3 openssl; do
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

ours_cmd() {  # ours_cmd PORT [SETTINGS] -> the command line of our server on PORT
  local port=$1
  if [[ -x $build/skelvar_exporter ]]; then
    cat >"$tmp/exporter-$port.yaml" <<YAML
address: 127.0.0.1
port: $port
log:
  level: warn
  log_path: $tmp/exporter-$port.log
${2:-}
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

wait_up() {  # wait_up URL [CURL OPTIONS]: up to 10 s
  for _ in $(seq 1 1000); do
    curl -fs -o /dev/null "$@" && return 0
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

echo "load: $(uptime)"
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

# 4: TLS, one instance of each with the same certificate.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$tmp/tls.key" -out "$tmp/tls.crt" 2>/dev/null
printf 'tls_server_config:\n  cert_file: %s\n  key_file: %s\n' "$tmp/tls.crt" "$tmp/tls.key" >"$tmp/web.yml"
[[ -x $build/skelvar_exporter ]] || { echo "TLS rounds need skelvar_exporter"; exit 0; }
ours_port=$(free_port)
peer_port=$(free_port)
$(ours_cmd "$ours_port" "web_config_file: $tmp/web.yml") >"$tmp/ours-tls.out" 2>&1 &
pids+=("$!")
$(peer_cmd "$peer_port") --web.config.file="$tmp/web.yml" >"$tmp/peer-tls.out" 2>&1 &
pids+=("$!")
wait_up "https://127.0.0.1:$ours_port/healthz" --cacert "$tmp/tls.crt"
wait_up "https://127.0.0.1:$peer_port/" --cacert "$tmp/tls.crt"
rps_close() { wrk -t2 -c50 -d"${duration}s" -H "Connection: close" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
ours_runs=(); peer_runs=(); ours_hs=(); peer_hs=()
for _ in $(seq 1 "$rounds"); do
  ours_runs+=("$(rps "https://127.0.0.1:$ours_port/healthz")")
  peer_runs+=("$(rps "https://127.0.0.1:$peer_port/")")
  ours_hs+=("$(rps_close "https://127.0.0.1:$ours_port/healthz")")
  peer_hs+=("$(rps_close "https://127.0.0.1:$peer_port/")")
done
echo "load: $(uptime)"
echo "TLS keep-alive rounds: ours ${ours_runs[*]}; node-exporter ${peer_runs[*]}"
echo "TLS handshake rounds: ours ${ours_hs[*]}; node-exporter ${peer_hs[*]}"
ours_rps=$(median "${ours_runs[@]}")
peer_rps=$(median "${peer_runs[@]}")
echo "TLS healthz requests/s with keep-alive (median of $rounds): ours $ours_rps, node-exporter $peer_rps, ratio $(python3 -c "print(round($ours_rps/$peer_rps, 2))") (goal >= 1.5)"
ours_rps=$(median "${ours_hs[@]}")
peer_rps=$(median "${peer_hs[@]}")
echo "TLS handshakes/s (a new connection per request, median of $rounds): ours $ours_rps, node-exporter $peer_rps, ratio $(python3 -c "print(round($ours_rps/$peer_rps, 2))") (goal >= 1.0)"
