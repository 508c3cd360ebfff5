#!/bin/sh
# Example worker for argument mode: the message arrives as the last argument, in base64,
# zlib-compressed first when the consumer configuration says `compression = true`, and
# wrapped in the JSON envelope {"properties":...,"delivery_info":...,"body":...} when the
# exporter settings say `include_metadata: true`. The contract: docs/worker.md.
#
# Usage: worker.sh [--exit N] [other fixed arguments...] PAYLOAD
#
# Idempotent: a message can arrive more than once. The broker removes a message only when
# its acknowledgement arrives; when the connection breaks after the command ran, or the
# exporter is killed, the message comes again (to this or another exporter) with
# delivery_info.redelivered true. That flag says "delivered before, not acknowledged": the
# earlier run may have finished, stopped half-way or never started. A publisher that
# retries a publish sends a second copy with the same message_id and the flag false. So
# the worker keys its work on properties.message_id: it writes the ids of the messages it
# finished (exit 0) to a state file and acknowledges an id it finds there without running
# it again. It holds a lock on that file for the whole run, so a copy that arrives at
# another consume cycle while this one still runs waits and then finds the id; runs of
# this worker therefore go one at a time. Without include_metadata, or when the publisher
# set no message_id, nothing identifies a repeat and every delivery runs.
#
# Environment:
#   WORKER_STATE=FILE     the ids done (default $HOME/worker.sh.done: under the packaged
#                         unit, /var/lib/skelvar-exporter); one escaped id a line. Prune
#                         it by age if ids never repeat after a while (the queue's TTL).
#   WORKER_COMPRESSED=1   inflate the decoded payload (needs python3)
#   WORKER_RECORD=FILE    the work: append the decoded payload and a line feed to FILE
#   WORKER_EXIT=N         exit with N (default 0; --exit N wins). The exporter reads
#                         0 as success and 3/4/5/6 as reject / reject+requeue / nack /
#                         nack+requeue (strict policy); anything else is a failure.
#   WORKER_EXIT_FROM_BODY=1  a payload that holds "exit=N" exits with N instead (the
#                         quickstart's publisher asks for failures so)
set -eu

code="${WORKER_EXIT:-0}"
payload=""
while [ $# -gt 0 ]; do
  case "$1" in
    --exit) code="$2"; shift 2 ;;
    *) payload="$1"; shift ;;
  esac
done

# The payload is the last argument; it may be empty (empty body).
decoded="$(mktemp)"
trap 'rm -f "$decoded"' EXIT
printf '%s' "$payload" | base64 -d > "$decoded"

if [ "${WORKER_COMPRESSED:-0}" = "1" ]; then
  python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.decompress(sys.stdin.buffer.read()))' \
    < "$decoded" > "$decoded.raw"
  mv "$decoded.raw" "$decoded"
fi

envelope=""
case "$(head -c 14 "$decoded")" in
  '{"properties":') envelope=1 ;;
esac

# The envelope is one line of compact JSON in which every property is present
# (message_id "" when the publisher set none). The last "message_id":"..." on the line is
# the property: a header of that name comes before it in application_headers, and the
# body's quotes are escaped. The id is kept as escaped in the JSON, one line whatever it
# holds.
id=""
if [ -n "$envelope" ]; then
  id="$(sed -n 's/.*"message_id":"\(\([^"\\]\|\\.\)*\)".*/\1/p' "$decoded")"
fi
state=""
if [ -n "$id" ]; then
  state="${WORKER_STATE:-${HOME:?no HOME and no WORKER_STATE for the ids done}/worker.sh.done}"
  exec 9>>"$state"
  flock 9
  if grep -Fxq -e "$id" "$state"; then
    printf 'worker.sh: message %s was done before; acknowledging it without running it again\n' "$id"
    exit 0
  fi
  if grep -q '"delivery_info":{[^}]*"redelivered":true' "$decoded"; then
    printf 'worker.sh: message %s is redelivered and not done yet: running it\n' "$id"
  fi
fi

if [ -n "${WORKER_RECORD:-}" ]; then
  { cat "$decoded"; printf '\n'; } >> "$WORKER_RECORD"
fi

if [ -n "$envelope" ]; then
  echo "worker.sh: received an envelope of $(wc -c < "$decoded") bytes"
else
  echo "worker.sh: received a body of $(wc -c < "$decoded") bytes"
fi

if [ "${WORKER_EXIT_FROM_BODY:-0}" = "1" ]; then
  asked="$(sed -n 's/.*exit=\([0-9][0-9]*\).*/\1/p' "$decoded" | head -n 1)"
  [ -z "$asked" ] || code="$asked"
fi

# Only a run that succeeded is done; a failed one may be tried again.
if [ -n "$state" ] && [ "$code" = "0" ]; then
  printf '%s\n' "$id" >> "$state"
fi
exit "$code"
