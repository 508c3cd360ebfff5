#!/usr/bin/env bash
# Fault soak: the built exporter against a throwaway RabbitMQ and a real worker, with
# faults injected while scrapes come every 0.25 s.
#
#   1. publishes SOAK_MESSAGES (2000) numbered persistent messages to a durable queue;
#   2. scrapes every 0.25 s until every message has run successfully, injecting in turn,
#      each once a further fifth of the messages has run: a broker-side close of every
#      connection (rabbitmqctl close_connection, reply code 320), a broker stop and start
#      (stop_app, start_app), SIGTERM and a restart of the exporter, SIGKILL and a restart;
#      no scrape comes from the fault until it is over (the broker back, the exporter
#      restarted), so every execution that starts in that window was started by a cycle
#      that lived through the fault;
#   3. prints: lost (messages that never ran successfully), duplicated (successful runs
#      beyond the first), executions started after each fault, peak threads of the exporter
#      and peak broker connections.
#
# Goal: 0 lost; duplicates only for executions that were running when a fault cut their
# acknowledgement (at most one per running cycle per fault), none after SIGTERM; nothing
# started after any fault.
#
# Usage: bench/fault_soak.sh [BUILD_DIR]   (default: build). Status 0 when the soak ran,
# whatever the figures.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${1:-build}
exporter_bin="$root/$build/skelvar_exporter"
messages=${SOAK_MESSAGES:-2000}
work=${SOAK_WORK_SECONDS:-0.1}
slow=${SOAK_SLOW_SECONDS:-15}
py=/usr/bin/python3

for tool in amqp-publish curl ss "$py"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
[ -x "$exporter_bin" ] || { echo "no exporter at $exporter_bin (build it first)" >&2; exit 1; }

tmp=$(mktemp -d)
exporter_pid=
cleanup() {
  if [ -n "$exporter_pid" ]; then kill -KILL "$exporter_pid" 2>/dev/null || true; fi
  scripts/rabbitmq.sh stop "$tmp/broker" >/dev/null 2>&1 || true
  if [ -n "${SOAK_KEEP:-}" ]; then echo "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT

free_port() { "$py" -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ns() { date +%s%N; }
# The same moment as the service log writes it, so that the two compare as text.
log_time() { date -u +%Y-%m-%dT%H:%M:%S.%N; }

amqp_port=$(free_port)
dist_port=$(free_port)
http_port=$(free_port)
RABBITMQ_OWNER_PID=$$ scripts/rabbitmq.sh start "$tmp/broker" "$amqp_port" "$dist_port" >/dev/null
ctl() { scripts/rabbitmq.sh ctl "$tmp/broker" -q "$@"; }
url="amqp://guest:guest@127.0.0.1:$amqp_port/"
queue=soak

record="$tmp/runs.txt"
: >"$record"
cat >"$tmp/worker.sh" <<EOF
#!/bin/sh
id=\$(cat)
echo "start \$id \$(date +%s%N)" >>"$record"
# Every 100th message takes longer (rabbitmqctl takes seconds to act), so that faults find
# cycles with an execution under way and deliveries buffered behind it.
case "\$id" in *00) sleep $slow ;; *) sleep $work ;; esac
echo "done \$id \$(date +%s%N)" >>"$record"
EOF
chmod +x "$tmp/worker.sh"

cat >"$tmp/consumer.conf" <<EOF
[RabbitMq]
Queue = $queue
[Prefetch]
Count = 10
[QueueSettings]
Durable = true
EOF
cat >"$tmp/exporter.yaml" <<EOF
address: 127.0.0.1
port: $http_port
metricsPath: /metrics
log:
  level: info
  log_path: $tmp/exporter.log
url: "$url"
executable: "$tmp/worker.sh"
configuration: "$tmp/consumer.conf"
pipe: true
stop_timeout: 20s
EOF

start_exporter() {
  SKELVAR_COLLECTOR_CONFIG="$tmp/exporter.yaml" "$exporter_bin" --config "$tmp/exporter.yaml" \
    >>"$tmp/exporter.out" 2>&1 &
  exporter_pid=$!
  for _ in $(seq 1 100); do
    curl -fs -o /dev/null "http://127.0.0.1:$http_port/healthz" && return 0
    sleep 0.1
  done
  echo "the exporter did not start" >&2
  exit 1
}

# Waits for the exporter to exit; its exit status.
wait_exporter() {
  local status=0
  wait "$exporter_pid" || status=$?
  exporter_pid=
  return $status
}

peak_threads=0
peak_connections=0
scrape() {
  curl -fs -o /dev/null -m 20 "http://127.0.0.1:$http_port/metrics" || true
  local t c
  t=$(ls "/proc/$exporter_pid/task" 2>/dev/null | wc -l)
  c=$(ss -Htn state established "( dport = :$amqp_port )" | wc -l)
  ((t > peak_threads)) && peak_threads=$t
  ((c > peak_connections)) && peak_connections=$c
  return 0
}

done_count() { awk '$1 == "done" { seen[$2] = 1 } END { print length(seen) }' "$record"; }
# True while a slow message is running (started, not yet done).
slow_running() {
  awk '$1 == "start" && $2 ~ /00$/ { n[$2]++ } $1 == "done" { n[$2]-- }
       END { for (id in n) if (n[id] > 0) found = 1; exit !found }' "$record"
}

start_exporter
scrape  # declares the durable queue
sleep 1
echo "publishing $messages messages..."
for i in $(seq 1 "$messages"); do
  amqp-publish --url="${url%/}" -r "$queue" -p -b "m$i"
done

faults=(close stop sigterm sigkill)
windows=()  # "name from to" in ns
next=0
deadline=$((SECONDS + 900))
echo "scraping every 0.25 s with faults injected..."
while (( $(done_count) < messages && SECONDS < deadline )); do
  scrape
  sleep 0.25
  if (( next < ${#faults[@]} )) && (( $(done_count) >= (next + 1) * messages / 5 )); then
    fault=${faults[$next]}
    # Keep scraping until a cycle is in the middle of a long execution (at most 30 s).
    for _ in $(seq 1 120); do slow_running && break; scrape; sleep 0.25; done
    case "$fault" in
      close)
        ctl close_all_connections "fault soak" >/dev/null
        from=$(now_ns) from_log=$(log_time)
        sleep 2
        ;;
      stop)
        ctl stop_app >/dev/null
        from=$(now_ns) from_log=$(log_time)
        sleep 2
        ctl start_app >/dev/null
        ;;
      sigterm)
        kill -TERM "$exporter_pid"
        from=$(now_ns) from_log=$(log_time)
        status=0
        wait_exporter || status=$?
        [ "$status" -eq 0 ] || echo "exporter exited with status $status after SIGTERM"
        start_exporter
        ;;
      sigkill)
        kill -KILL "$exporter_pid"
        from=$(now_ns) from_log=$(log_time)
        wait_exporter || true
        sleep 1  # executions the killed exporter left behind end meanwhile
        start_exporter
        ;;
    esac
    windows+=("$fault $from $(now_ns) $from_log $(log_time)")
    next=$((next + 1))
  fi
done

kill -TERM "$exporter_pid"
wait_exporter || echo "exporter exited with status $? at the end"

echo
echo "messages: $messages, worker time ${work}s, prefetch 10, scrape every 0.25 s"
awk -v n="$messages" '
  $1 == "done" { runs[$2]++ }
  END {
    lost = 0; dup = 0
    for (i = 1; i <= n; i++) { c = runs["m" i]; if (c == 0) lost++; else dup += c - 1 }
    printf "lost: %d\nduplicated (successful runs beyond the first): %d\n", lost, dup
  }' "$record"
for w in "${windows[@]}"; do
  read -r name from to from_log to_log <<<"$w"
  # Started after the fault: the service's "Processing message..." lines (written as it
  # launches the executable) timed inside the window; the workers' own records lag their
  # launch by their start-up. Running at the fault: started before it and not yet ended
  # successfully then, as the workers recorded it.
  after=$(awk -v f="$from_log" -v t="$to_log" '/Processing message\.\.\./ {
      ts = $2; sub(/Z$/, "", ts); if (ts >= f && ts < t) n++ } END { print n + 0 }' "$tmp/exporter.out")
  running=$(awk -v f="$from" '
    $1 == "start" && $3 < f { s[$2] = s[$2] " " $3 }
    $1 == "done" { d[$2] = d[$2] " " $3 }
    END {
      running = 0
      for (id in s) {
        ns = split(s[id], st, " "); nd = split(d[id], dn, " ")
        for (i = 1; i <= ns; i++) {
          ended = 0
          for (j = 1; j <= nd; j++) if (dn[j] >= st[i] && dn[j] < f) ended = 1
          if (!ended) running++
        }
      }
      print running
    }' "$record")
  printf "fault %-8s executions started after it: %d; running when it came: %d\n" "$name" "$after" "$running"
done
awk '$1 == "done" { runs[$2]++ } END { for (id in runs) if (runs[id] > 1) printf "%s ", id; print "" }' \
  "$record" | sed 's/^/ids run more than once: /'
echo "peak threads of the exporter: $peak_threads"
echo "peak broker connections: $peak_connections"
echo "faults injected: ${#windows[@]} of ${#faults[@]}"
