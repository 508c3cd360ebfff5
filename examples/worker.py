#!/usr/bin/env python3
"""Example worker for pipe mode (`pipe: true` in the exporter settings).

The message body arrives on standard input, exactly as published; the metadata document
{"properties": {...}, "delivery_info": {...}} arrives on descriptor 3, followed by end of
file.

Usage: worker.py [--exit N] [other fixed arguments...]

Environment:
  WORKER_RECORD=FILE  append one JSON line {"args", "body", "body_base64", "metadata"} to FILE
  WORKER_EXIT=N       exit with N (default 0; --exit N wins). The exporter reads 0 as
                      success and 3/4/5/6 as reject / reject+requeue / nack / nack+requeue
                      (strict policy); anything else is a failure.
"""
import base64
import json
import os
import sys


def main(argv):
    code = int(os.environ.get("WORKER_EXIT", "0"))
    args = []
    i = 0
    while i < len(argv):
        if argv[i] == "--exit" and i + 1 < len(argv):
            code = int(argv[i + 1])
            i += 2
            continue
        args.append(argv[i])
        i += 1

    body = sys.stdin.buffer.read()
    with os.fdopen(3, "rb") as meta_file:
        metadata = json.loads(meta_file.read().decode("utf-8"))

    record = os.environ.get("WORKER_RECORD")
    if record:
        entry = {
            "args": args,
            "body": body.decode("utf-8", errors="replace"),
            "body_base64": base64.b64encode(body).decode("ascii"),
            "metadata": metadata,
        }
        with open(record, "a", encoding="utf-8") as out:
            out.write(json.dumps(entry) + "\n")

    info = metadata.get("delivery_info", {})
    print(f"worker.py: {len(body)} bytes, delivery tag {info.get('delivery_tag')}")
    return code


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
