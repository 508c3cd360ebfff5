#!/usr/bin/env bash
# Quickstart: installs and builds, starts a throwaway local RabbitMQ when none answers on
# 127.0.0.1:5672, writes a demonstration configuration, publishes a few messages, starts the
# exporter with the example worker, scrapes it and shows the counts, then keeps serving
# until interrupted (Ctrl-C) and cleans up what it started.
#
# Environment (used by the tests):
#   SKELVAR_QUICKSTART_ONCE=1       stop after showing the counts; the status says whether
#                                   all five messages were executed
#   SKELVAR_QUICKSTART_NO_BUILD=1   skip installing and building; use an existing binary
#   SKELVAR_QUICKSTART_BIN=PATH     the exporter binary (default build/skelvar_exporter)
#   SKELVAR_QUICKSTART_OWN_BROKER=1 always start a throwaway broker, even when something
#                                   listens on 127.0.0.1:5672
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

if [ "${SKELVAR_QUICKSTART_NO_BUILD:-}" != "1" ]; then
  scripts/install-deps.sh
  scripts/build.sh build
fi
exporter_bin="${SKELVAR_QUICKSTART_BIN:-$root/build/skelvar_exporter}"
[ -x "$exporter_bin" ] || { echo "quickstart: no exporter binary at $exporter_bin" >&2; exit 1; }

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

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
port_open() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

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
# amqp-tools read the path of a URL as the vhost name, so "/" at the end means vhost "".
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
  "$exporter_bin" --config "$demo/skelvar-exporter.yaml" > "$demo/exporter.out" 2>&1 &
exporter_pid=$!
for _ in $(seq 1 200); do
  curl -fs "http://127.0.0.1:$http_port/healthz" >/dev/null 2>&1 && break
  kill -0 "$exporter_pid" 2>/dev/null || break
  sleep 0.1
done
if ! curl -fs "http://127.0.0.1:$http_port/healthz"; then
  echo "quickstart: the exporter did not come up; its output:" >&2
  cat "$demo/exporter.out" >&2
  exit 1
fi
echo

# The first scrape declares the queue (before it answers); then publish into it.
curl -fs "http://127.0.0.1:$http_port/metrics" >/dev/null
for i in 1 2 3 4 5; do
  amqp-publish --url "${url%/}" -r "$queue" -p -C text/plain -b "hello number $i from the quickstart"
done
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

if [ "${SKELVAR_QUICKSTART_ONCE:-}" = "1" ]; then exit 0; fi
echo "quickstart: serving on http://127.0.0.1:$http_port/ - press Ctrl-C to stop"
wait "$exporter_pid"
