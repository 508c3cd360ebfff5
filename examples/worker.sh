#!/bin/sh
# Example worker for argument mode: the message arrives as the last argument, in base64,
# zlib-compressed first when the consumer configuration says `compression = true`, and
# wrapped in the JSON envelope {"properties":...,"delivery_info":...,"body":...} when the
# exporter settings say `include_metadata: true`.
#
# Usage: worker.sh [--exit N] [other fixed arguments...] PAYLOAD
#
# Environment:
#   WORKER_COMPRESSED=1   inflate the decoded payload (needs python3)
#   WORKER_RECORD=FILE    append the decoded payload and a line feed to FILE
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

if [ -n "${WORKER_RECORD:-}" ]; then
  { cat "$decoded"; printf '\n'; } >> "$WORKER_RECORD"
fi

case "$(head -c 14 "$decoded")" in
  '{"properties":') echo "worker.sh: received an envelope of $(wc -c < "$decoded") bytes" ;;
  *) echo "worker.sh: received a body of $(wc -c < "$decoded") bytes" ;;
esac

if [ "${WORKER_EXIT_FROM_BODY:-0}" = "1" ]; then
  asked="$(sed -n 's/.*exit=\([0-9][0-9]*\).*/\1/p' "$decoded" | head -n 1)"
  [ -z "$asked" ] || code="$asked"
fi

exit "$code"
