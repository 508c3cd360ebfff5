#!/usr/bin/env python3
"""Prints the system calls in strace logs that a unit's SystemCallFilter would refuse.

Usage: syscalls-outside-filter.py UNIT TRACE...

UNIT is a systemd unit file; its SystemCallFilter= lines are read as systemd reads them
(an allow list, then ~ entries taken away, groups such as @system-service expanded with
`systemd-analyze syscall-filter`). Each TRACE is the output of `strace -f -o TRACE`.
Prints one name per line and exits 1 when any call is outside the filter, 0 otherwise.
"""
import re
import subprocess
import sys


def groups():
    out = subprocess.run(["systemd-analyze", "syscall-filter", "--no-pager"],
                         capture_output=True, text=True, check=True).stdout
    table, current = {}, None
    for line in out.splitlines():
        if line.startswith("@"):
            current = line.split()[0]
            table[current] = []
        elif current and line.strip() and not line.strip().startswith("#"):
            table[current].append(line.split()[0])
    return table


def expand(names, table):
    calls = set()
    for name in names:
        calls |= expand(table[name], table) if name.startswith("@") else {name}
    return calls


def allowed_calls(unit, table):
    allow, deny = set(), set()
    for line in open(unit, encoding="utf-8"):
        m = re.match(r"\s*SystemCallFilter=(.*)", line)
        if not m:
            continue
        value = m.group(1).strip()
        if value.startswith("~"):
            deny |= expand(value[1:].split(), table)
        else:
            allow |= expand(value.split(), table)
    if not allow:
        sys.exit(f"{unit}: no SystemCallFilter allow list")
    return allow - deny


def main(argv):
    if len(argv) < 2:
        sys.exit(__doc__)
    allowed = allowed_calls(argv[0], groups())
    used = set()
    for trace in argv[1:]:
        for line in open(trace, encoding="utf-8", errors="replace"):
            m = re.match(r"\d+\s+([a-z0-9_]+)\(", line)
            if m:
                used.add(m.group(1))
    outside = sorted(used - allowed)
    for name in outside:
        print(name)
    return 1 if outside else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
