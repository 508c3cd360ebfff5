#!/usr/bin/env python3
"""Example worker for pipe mode (`pipe: true` in the exporter settings).

The message body arrives on standard input, exactly as published; the metadata document
{"properties": {...}, "delivery_info": {...}} arrives on descriptor 3, followed by end of
file. The contract: docs/worker.md.

Idempotent: a message can arrive more than once. The broker removes a message only when
its acknowledgement arrives; when the connection breaks after the command ran, or the
exporter is killed, the message comes again (to this or another exporter) with
delivery_info.redelivered true. That flag says "delivered before, not acknowledged": the
earlier run may have finished, stopped half-way or never started. A publisher that retries
a publish sends a second copy with the same message_id and the flag false. So the worker
keys its work on properties.message_id, in a small SQLite database: inside one write
transaction it looks the id up, does the work and records the id, so a copy that reaches
another consume cycle meanwhile waits for the transaction and then finds the id (runs of
this worker therefore go one at a time). A message without a message_id runs every time.
When the work itself writes to a database, do it in the same transaction as the record of
the id: then a run that stops half-way leaves neither.

Usage: worker.py [--exit N] [other fixed arguments...]

Environment:
  WORKER_STATE=FILE   the SQLite database of the ids done (default
                      $HOME/worker.py.sqlite3: under the packaged unit,
                      /var/lib/skelvar-exporter); ids older than 30 days are dropped
  WORKER_RECORD=FILE  the work: append one JSON line {"args", "body", "body_base64",
                      "metadata"} to FILE
  WORKER_EXIT=N       exit with N (default 0; --exit N wins). The exporter reads 0 as
                      success and 3/4/5/6 as reject / reject+requeue / nack / nack+requeue
                      (strict policy); anything else is a failure.
"""
import base64
import json
import os
import sqlite3
import sys
import time

KEEP_SECONDS = 30 * 24 * 3600


def work(args, body, metadata, code):
    """The message's effect; returns the exit code."""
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


def state_path():
    path = os.environ.get("WORKER_STATE")
    if path:
        return path
    return os.path.join(os.environ["HOME"], "worker.py.sqlite3")


def run_once(message_id, redelivered, run):
    """Runs `run` unless message_id is recorded as done; records it when run returns 0."""
    # isolation_level=None: the transaction below is spelled out. A duplicate waits up to
    # the timeout for the lock, then fails (exit 1), and the message comes back later.
    db = sqlite3.connect(state_path(), timeout=60, isolation_level=None)
    try:
        db.execute("CREATE TABLE IF NOT EXISTS done"
                   " (message_id TEXT PRIMARY KEY, done_at REAL NOT NULL)")
        db.execute("BEGIN IMMEDIATE")
        if db.execute("SELECT 1 FROM done WHERE message_id = ?", (message_id,)).fetchone():
            db.execute("COMMIT")
            print(f"worker.py: message {message_id} was done before;"
                  " acknowledging it without running it again")
            return 0
        if redelivered:
            print(f"worker.py: message {message_id} is redelivered and not done yet: running it")
        code = run()
        if code == 0:
            db.execute("INSERT INTO done VALUES (?, ?)", (message_id, time.time()))
            db.execute("DELETE FROM done WHERE done_at < ?", (time.time() - KEEP_SECONDS,))
        db.execute("COMMIT")
        return code
    finally:
        db.close()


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

    message_id = metadata.get("properties", {}).get("message_id", "")
    redelivered = metadata.get("delivery_info", {}).get("redelivered", False)
    if not message_id:
        return work(args, body, metadata, code)
    return run_once(message_id, redelivered, lambda: work(args, body, metadata, code))


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
