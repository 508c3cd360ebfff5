#!/usr/bin/env bash
# A throwaway RabbitMQ node on loopback, for tests and for trying the exporter out.
#
#   scripts/rabbitmq.sh start DIR NODE_PORT DIST_PORT   prints the pid, returns once the
#                                                       AMQP port accepts connections
#   scripts/rabbitmq.sh stop DIR                        stops the node started in DIR
#   scripts/rabbitmq.sh ctl DIR ARGS...                 runs rabbitmqctl against that node
#
# Everything the node writes (database, logs, Erlang cookie) stays under DIR. The inner
# scripts of the Debian package are used because the /usr/sbin wrappers switch to the
# rabbitmq user and would read that user's cookie instead of ours. The default guest/guest
# login works because the node listens on loopback only.
set -euo pipefail

RABBITMQ_BIN=${RABBITMQ_BIN:-/usr/lib/rabbitmq/bin}
START_TIMEOUT=${RABBITMQ_START_TIMEOUT:-90}

usage() {
  echo "usage: $0 start DIR NODE_PORT DIST_PORT | stop DIR | ctl DIR ARGS..." >&2
  exit 2
}

die() {
  echo "rabbitmq.sh: $*" >&2
  exit 1
}

node_env() {
  local dir=$1
  export HOME="$dir"
  export RABBITMQ_MNESIA_BASE="$dir/mnesia"
  export RABBITMQ_LOG_BASE="$dir/log"
  export RABBITMQ_FEATURE_FLAGS_FILE="$dir/feature_flags"
  export RABBITMQ_ENABLED_PLUGINS_FILE="$dir/enabled_plugins"
  export RABBITMQ_PID_FILE="$dir/rabbitmq.pid"
  export RABBITMQ_CONFIG_FILE="$dir/rabbitmq.conf"
  export RABBITMQ_ADVANCED_CONFIG_FILE="$dir/advanced.config"
  export RABBITMQ_CONF_ENV_FILE="$dir/rabbitmq-env.conf"
  # A node that fails to start writes its crash dump here, not into the caller's directory.
  export ERL_CRASH_DUMP="$dir/erl_crash.dump"
  if [ -f "$dir/nodename" ]; then
    RABBITMQ_NODENAME=$(cat "$dir/nodename")
    export RABBITMQ_NODENAME
  fi
}

port_open() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}

cmd_start() {
  [ $# -eq 3 ] || usage
  local dir=$1 node_port=$2 dist_port=$3
  [[ $node_port =~ ^[0-9]+$ && $dist_port =~ ^[0-9]+$ ]] || die "ports must be numbers"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  if [ -f "$dir/server.pid" ] && kill -0 "$(cat "$dir/server.pid")" 2>/dev/null; then
    die "a node started in $dir is still running (pid $(cat "$dir/server.pid"))"
  fi
  if port_open "$node_port"; then
    die "port $node_port on 127.0.0.1 is already in use"
  fi
  mkdir -p "$dir/mnesia" "$dir/log"
  : >"$dir/rabbitmq-env.conf"
  echo "[]." >"$dir/enabled_plugins"
  echo "[]." >"$dir/advanced.config"
  cat >"$dir/rabbitmq.conf" <<EOF
loopback_users.guest = true
EOF
  echo "skelvar$node_port@localhost" >"$dir/nodename"
  node_env "$dir"
  export RABBITMQ_NODE_PORT="$node_port" RABBITMQ_NODE_IP_ADDRESS=127.0.0.1
  export RABBITMQ_DIST_PORT="$dist_port" ERL_EPMD_ADDRESS=127.0.0.1
  export RABBITMQ_SERVER_ADDITIONAL_ERL_ARGS="-kernel inet_dist_use_interface {127,0,0,1}"

  # A new session, so that a terminal's or a test runner's signals do not reach the
  # node; it is stopped only through `stop`.
  setsid "$RABBITMQ_BIN/rabbitmq-server" >"$dir/server.out" 2>&1 </dev/null &
  local pid=$!
  echo "$pid" >"$dir/server.pid"
  echo "$pid"

  # With RABBITMQ_OWNER_PID set (the test fixture sets it), the node does not outlive that
  # process even when it dies without stopping the node.
  if [ -n "${RABBITMQ_OWNER_PID:-}" ]; then
    (
      while kill -0 "$RABBITMQ_OWNER_PID" 2>/dev/null && kill -0 "$pid" 2>/dev/null; do sleep 1; done
      "$0" stop "$dir" >/dev/null 2>&1 || true
    ) </dev/null >/dev/null 2>&1 &
    disown
  fi

  local waited=0
  while ! port_open "$node_port"; do
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "rabbitmq.sh: the node exited before accepting connections; last output:" >&2
      tail -n 20 "$dir/server.out" >&2 || true
      exit 1
    fi
    if [ "$waited" -ge $((START_TIMEOUT * 5)) ]; then
      echo "rabbitmq.sh: port $node_port not accepting after ${START_TIMEOUT}s; stopping" >&2
      tail -n 20 "$dir/server.out" >&2 || true
      cmd_stop "$dir" >/dev/null 2>&1 || true
      exit 1
    fi
    sleep 0.2
    waited=$((waited + 1))
  done
}

cmd_stop() {
  [ $# -eq 1 ] || usage
  local dir=$1
  [ -f "$dir/server.pid" ] || die "no node was started in $dir"
  local pid
  pid=$(cat "$dir/server.pid")
  if kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    local waited=0
    while kill -0 "$pid" 2>/dev/null; do
      if [ "$waited" -ge 150 ]; then
        # The wrapper did not manage an orderly stop in 30 s: end the VM by its own pid.
        if [ -f "$dir/rabbitmq.pid" ]; then kill -KILL "$(cat "$dir/rabbitmq.pid")" 2>/dev/null || true; fi
        kill -KILL "$pid" 2>/dev/null || true
        break
      fi
      sleep 0.2
      waited=$((waited + 1))
    done
  fi
  rm -f "$dir/server.pid"
}

cmd_ctl() {
  [ $# -ge 1 ] || usage
  local dir=$1
  shift
  [ -f "$dir/nodename" ] || die "no node was started in $dir"
  node_env "$dir"
  exec "$RABBITMQ_BIN/rabbitmqctl" -n "$RABBITMQ_NODENAME" "$@"
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
  start) cmd_start "$@" ;;
  stop) cmd_stop "$@" ;;
  ctl) cmd_ctl "$@" ;;
  *) usage ;;
esac
