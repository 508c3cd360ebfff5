#!/usr/bin/env bash
# Quickstart: installs what it needs (scripts/install-deps.sh run build), builds the exporter
# alone in build-quickstart/ (no tests), starts a throwaway local RabbitMQ when none answers on
# 127.0.0.1:5672, writes a demonstration configuration, starts the exporter with the example
# worker and a local Prometheus server (Debian's) that scrapes it every 2 s with the rules
# and the dashboard of monitoring/, publishes a few timestamped messages, scrapes and shows
# the counts. Then it keeps publishing (every fifth message makes the worker fail) and
# serving, prints the URLs of a Prometheus graph and of the dashboard, until interrupted
# (Ctrl-C), and cleans up everything it started. It prints how long it took to get there.
#
# Environment (used by the tests):
#   SKELVAR_QUICKSTART_ONCE=1       stop after showing the counts; the status says whether
#                                   all five messages were executed
#   SKELVAR_QUICKSTART_NO_BUILD=1   skip installing and building; use an existing binary
#   SKELVAR_QUICKSTART_BIN=PATH     the exporter binary (default
#                                   build-quickstart/skelvar_exporter)
#   SKELVAR_QUICKSTART_OWN_BROKER=1 always start a throwaway broker, even when something
#                                   listens on 127.0.0.1:5672
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

now_ms() { echo $(($(date +%s%N) / 1000000)); }
# took FROM_MS: the time since FROM_MS as "1m05.2s".
took() {
  local ms=$(($(now_ms) - $1))
  printf '%dm%02d.%ds' $((ms / 60000)) $((ms / 1000 % 60)) $((ms % 1000 / 100))
}
started_ms="$(now_ms)"
install_took="skipped"
build_took="skipped"
if [ "${SKELVAR_QUICKSTART_NO_BUILD:-}" != "1" ]; then
  step_ms="$(now_ms)"
  scripts/install-deps.sh run build
  install_took="$(took "$step_ms")"
  # The exporter alone, in a tree of its own: the test tree (build/) wants the test
  # libraries, which the quickstart does not install. Optimised like the default build, but
  # without debug information, which doubles the time g++ spends on the Asio and Beast units.
  step_ms="$(now_ms)"
  scripts/build.sh build-quickstart -DBUILD_TESTING=OFF -DCMAKE_BUILD_TYPE=Release \
    "-DCMAKE_CXX_FLAGS_RELEASE=-O2 -DNDEBUG" -- skelvar_exporter
  build_took="$(took "$step_ms")"
fi
exporter_bin="${SKELVAR_QUICKSTART_BIN:-$root/build-quickstart/skelvar_exporter}"
[ -x "$exporter_bin" ] || { echo "quickstart: no exporter binary at $exporter_bin" >&2; exit 1; }

demo="$(mktemp -d /tmp/skelvar-demo.XXXXXX)"
broker_started=""
exporter_pid=""
prometheus_pid=""
publisher_pid=""
stop_pid() {
  if [ -n "$1" ] && kill -0 "$1" 2>/dev/null; then
    kill -TERM "$1"; wait "$1" 2>/dev/null
  fi
}
cleanup() {
  set +e
  stop_pid "$publisher_pid"
  stop_pid "$prometheus_pid"
  stop_pid "$exporter_pid"
  if [ -n "$broker_started" ]; then scripts/rabbitmq.sh stop "$demo/rabbitmq" >/dev/null 2>&1; fi
  echo "quickstart: cleaned up $demo"
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# await_up NAME URL PID LOG: waits up to 30 s for URL to answer while PID runs; otherwise
# shows LOG and ends the quickstart.
await_up() {
  for _ in $(seq 1 300); do
    curl -fs "$2" >/dev/null 2>&1 && return 0
    kill -0 "$3" 2>/dev/null || break
    sleep 0.1
  done
  curl -fs "$2" >/dev/null 2>&1 && return 0
  echo "quickstart: $1 did not come up; its output:" >&2
  cat "$4" >&2
  exit 1
}

amqp_port=5672
if [ "${SKELVAR_QUICKSTART_OWN_BROKER:-}" != "1" ] && port_open 5672; then
  echo "quickstart: using the broker already listening on 127.0.0.1:5672 (guest/guest)"
else
  amqp_port="$(free_port)"
  dist_port="$(free_port)"
  echo "quickstart: starting a throwaway RabbitMQ on 127.0.0.1:$amqp_port (takes a few seconds)"
  scripts/rabbitmq.sh start "$demo/rabbitmq" "$amqp_port" "$dist_port" >/dev/null
  broker_started=1
fi
url="amqp://guest:guest@127.0.0.1:$amqp_port/"
http_port="$(free_port)"
queue="skelvar-demo"

cat > "$demo/consumer.conf" <<CONF
[rabbitmq]
queue = $queue
onfailure = 3
[prefetch]
count = 10
[logs]
info = $demo/worker-output.log
error = $demo/worker-error.log
CONF

cat > "$demo/skelvar-exporter.yaml" <<YAML
address: 127.0.0.1
port: $http_port
metricsPath: /metrics
log:
  level: info
  log_path: $demo/exporter.log
  max_size: 10MB
  max_age: 168h
url: $url
executable: $root/examples/worker.sh
configuration: $demo/consumer.conf
include_metadata: true
exporter_metrics: true
YAML

echo "quickstart: starting the exporter on http://127.0.0.1:$http_port/"
# The example worker exits with the code a message asks for ("exit=N" in its body), so that
# failures show up; rejected (onfailure = 3 above), they do not come back.
WORKER_EXIT_FROM_BODY=1 SKELVAR_COLLECTOR_CONFIG="$demo/skelvar-exporter.yaml" \
  "$exporter_bin" --config "$demo/skelvar-exporter.yaml" > "$demo/exporter.out" 2>&1 &
exporter_pid=$!
await_up "the exporter" "http://127.0.0.1:$http_port/healthz" "$exporter_pid" "$demo/exporter.out"
curl -fs "http://127.0.0.1:$http_port/healthz"
echo

# Prometheus: the rules of monitoring/ and the dashboard, served with the console libraries
# that Debian ships as examples (prom.lib), and its classic UI's assets, all offline.
prometheus_port=""
if [ -x /usr/bin/prometheus ]; then
  prometheus_port="$(free_port)"
  console_libraries=/usr/share/doc/prometheus/examples/console_libraries
  cat > "$demo/prometheus.yml" <<PROMETHEUS
global:
  scrape_interval: 2s
  scrape_timeout: 2s
  evaluation_interval: 2s
rule_files:
  - $root/monitoring/rules/skelvar.rules.yml
scrape_configs:
  - job_name: skelvar
    static_configs:
      - targets: ['127.0.0.1:$http_port']
        labels: {queue: $queue}
PROMETHEUS
  consoles=()
  if [ -f "$console_libraries/prom.lib" ]; then
    consoles=(--web.console.templates="$root/monitoring/consoles"
              --web.console.libraries="$console_libraries")
  else
    echo "quickstart: no $console_libraries/prom.lib, so no dashboard" >&2
  fi
  echo "quickstart: starting Prometheus on http://127.0.0.1:$prometheus_port/"
  /usr/bin/prometheus --config.file="$demo/prometheus.yml" \
    --storage.tsdb.path="$demo/prometheus-data" \
    --web.listen-address="127.0.0.1:$prometheus_port" "${consoles[@]}" \
    > "$demo/prometheus.log" 2>&1 &
  prometheus_pid=$!
  await_up Prometheus "http://127.0.0.1:$prometheus_port/-/ready" "$prometheus_pid" "$demo/prometheus.log"
else
  echo "quickstart: no /usr/bin/prometheus (package prometheus), so no graphs" >&2
fi

# The first scrape declares the queue (before it answers); then publish into it, with the
# time of publication in each message, which the latency histogram measures against.
curl -fs "http://127.0.0.1:$http_port/metrics" >/dev/null
/usr/bin/python3 scripts/publish.py "$url" "$queue" --count 5 --body "hello from the quickstart, number"
echo "quickstart: published 5 messages to queue $queue"

# Every scrape runs one short consume cycle; scrape until the five messages are counted.
total=0
for _ in $(seq 1 60); do
  curl -fs "http://127.0.0.1:$http_port/metrics" > "$demo/last-scrape.txt" || true
  total=$(awk '/^skelvar_process_total/ {s+=$2} END {print s+0}' "$demo/last-scrape.txt")
  [ "${total%.*}" -ge 5 ] && break
  sleep 1
done
echo "quickstart: the exporter's counts after the scrapes:"
grep -E '^skelvar_(process_total|process_duration_seconds_count|message_duration_seconds_count)' \
  "$demo/last-scrape.txt" || true
if [ -s "$demo/worker-output.log" ]; then
  echo "quickstart: the command output log:"
  cat "$demo/worker-output.log"
fi

if [ "${total%.*}" -ge 5 ]; then
  echo "quickstart: all 5 messages were executed"
else
  echo "quickstart: only $total of the 5 messages were executed; the exporter's output:" >&2
  cat "$demo/exporter.out" >&2
  if [ "${SKELVAR_QUICKSTART_ONCE:-}" = "1" ]; then exit 1; fi
fi

if [ -n "$prometheus_port" ]; then
  for _ in $(seq 1 100); do
    curl -fs "http://127.0.0.1:$prometheus_port/api/v1/query?query=up" | grep -q '"value":\[[0-9.]*,"1"\]' && break
    sleep 0.2
  done
  if ! curl -fs "http://127.0.0.1:$prometheus_port/api/v1/query?query=up" | grep -q '"value":\[[0-9.]*,"1"\]'; then
    echo "quickstart: Prometheus does not see the exporter up; its targets:" >&2
    curl -fs "http://127.0.0.1:$prometheus_port/api/v1/targets" >&2 || true
    exit 1
  fi
  echo "quickstart: Prometheus scrapes the exporter every 2 s"
fi

echo "quickstart: ready in $(took "$started_ms") (install $install_took, build $build_took)"
if [ "${SKELVAR_QUICKSTART_ONCE:-}" = "1" ]; then exit 0; fi

/usr/bin/python3 scripts/publish.py "$url" "$queue" --count 0 --every 0.5 --fail-every 5 \
  --body "quickstart message" > "$demo/publisher.log" 2>&1 &
publisher_pid=$!
echo "quickstart: publishing two messages a second, every fifth one failing (exit code 1 or 2)"
echo "quickstart: serving on http://127.0.0.1:$http_port/ - press Ctrl-C to stop"
if [ -n "$prometheus_port" ]; then
  query='sum by (exit_code) (rate(skelvar_process_total[1m]))'
  encoded="$(/usr/bin/python3 -c 'import sys, urllib.parse; print(urllib.parse.quote(sys.argv[1], safe=""))' "$query")"
  echo "quickstart: executions by exit code, graphed by Prometheus:"
  echo "  http://127.0.0.1:$prometheus_port/classic/graph?g0.expr=$encoded&g0.tab=0&g0.range_input=10m"
  echo "quickstart: the skelvar_exporter dashboard:"
  echo "  http://127.0.0.1:$prometheus_port/consoles/skelvar.html"
fi
wait "$exporter_pid"
