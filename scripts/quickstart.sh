#!/usr/bin/env bash
# Quickstart: installs and builds, starts a throwaway local RabbitMQ when none answers on
# 127.0.0.1:5672, writes a demonstration configuration, publishes a few messages, starts the
# exporter with the example worker, scrapes it and shows the counts, then keeps serving
# until interrupted (Ctrl-C) and cleans up what it started.
# SKELVAR_QUICKSTART_ONCE=1 stops after showing the counts (used by the tests).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

scripts/install-deps.sh
scripts/build.sh build

demo="$(mktemp -d /tmp/skelvar-demo.XXXXXX)"
broker_started=""
exporter_pid=""
cleanup() {
  set +e
  if [ -n "$exporter_pid" ] && kill -0 "$exporter_pid" 2>/dev/null; then
    kill -TERM "$exporter_pid"; wait "$exporter_pid" 2>/dev/null
  fi
  if [ -n "$broker_started" ]; then scripts/rabbitmq.sh stop "$demo/rabbitmq" >/dev/null 2>&1; fi
  echo "quickstart: cleaned up $demo"
  rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

amqp_port=5672
if port_open 5672; then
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
YAML

echo "quickstart: starting the exporter on http://127.0.0.1:$http_port/"
SKELVAR_COLLECTOR_CONFIG="$demo/skelvar-exporter.yaml" \
  build/skelvar_exporter --config "$demo/skelvar-exporter.yaml" > "$demo/exporter.out" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 100); do
  curl -fs "http://127.0.0.1:$http_port/healthz" >/dev/null 2>&1 && break
  sleep 0.1
done
curl -fs "http://127.0.0.1:$http_port/healthz"

# The first scrape declares the queue; then publish a few messages into it.
curl -fs "http://127.0.0.1:$http_port/metrics" >/dev/null
sleep 1
for i in 1 2 3 4 5; do
  amqp-publish --url "$url" -r "$queue" -p -C text/plain -b "hello number $i from the quickstart"
done
echo "quickstart: published 5 messages to queue $queue"

# Every scrape runs one short consume cycle; scrape until the five messages are counted.
for _ in $(seq 1 30); do
  curl -fs "http://127.0.0.1:$http_port/metrics" > "$demo/last-scrape.txt" || true
  total=$(awk '/^skelvar_process_total/ {s+=$2} END {print s+0}' "$demo/last-scrape.txt")
  [ "${total%.*}" -ge 5 ] && break
  sleep 1
done
echo "quickstart: the exporter's counts after the scrapes:"
grep -E '^skelvar_(process_total|process_duration_seconds_count|message_duration_seconds_count)' \
  "$demo/last-scrape.txt" || true
echo "quickstart: what the worker printed:"
cat "$demo/worker-output.log" 2>/dev/null || true

if [ "${SKELVAR_QUICKSTART_ONCE:-}" = "1" ]; then exit 0; fi
echo "quickstart: serving on http://127.0.0.1:$http_port/ - press Ctrl-C to stop"
wait "$exporter_pid"
