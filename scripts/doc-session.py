#!/usr/bin/python3
"""Types the shell blocks of a Markdown document into one shell, as a reader copying them
would, and checks that every command succeeds and prints what the document shows.

    scripts/doc-session.py DOC [--in DIR | --clone CHECKOUT] [--port N]... [--path TEXT]...
                           [--timeout S]

What the document says, and how:
  - Every ```sh block runs, in the document's order, in one bash session: a variable set
    or a directory changed in one block holds in the next. A block after the line
    <!-- not run: WHY --> is left out (it needs root or systemd, or never ends).
  - Each command must succeed: the session ends at the first one that fails (bash's
    errexit, which lets the tests of `if`, `&&` and `||` fail, as they may at a prompt),
    every command of a pipeline included (pipefail).
  - A ```text block that follows a ```sh block, before the next ```sh block, is what that
    block prints on its standard output and error together, line by line. A line "..."
    stands for any lines (none included), and "..." inside a line for any text. A block
    without one may print anything.
  - <!-- again until it matches --> before a ```sh block runs it again, once a second for
    up to 30 s, until it prints what its ```text block shows: for a result that shows
    once work in the background has ended, which a reader would look at again.

Substitutions, so that the session can run beside others on a shared machine:
  --port N     every N standing alone in the blocks becomes a port that is free here;
  --path TEXT  every TEXT in the blocks becomes a path in a scratch directory, ending in
               TEXT's last component.
Each must occur in the blocks that run: a document that changed its ports or paths fails
instead of running on the machine's own.

The session runs in DIR (default: the current directory), or with --clone in a scratch
copy of the git checkout CHECKOUT: its tracked files and the new ones git does not ignore,
as they are on disk, which is what a fresh clone holds plus the changes not yet committed;
DOC is then the checkout's file, read from the copy. It has the environment of this
program; a broker that scripts/rabbitmq.sh starts in it is stopped when the session ends.
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import uuid

NOT_RUN = re.compile(r"<!--\s*not run:\s*(.*?)\s*-->")
AGAIN = re.compile(r"<!--\s*again until it matches\s*-->")
FENCE = re.compile(r"^(\s*)```+\s*([\w-]*)\s*$")
AGAIN_EVERY = 1.0
AGAIN_FOR = 30.0


class Block:
    def __init__(self, line, kind, text):
        self.line = line          # the line of its opening fence, from 1
        self.kind = kind          # the fence's info string
        self.text = text
        self.skip = None          # why it is not run
        self.again = False
        self.output = None        # the text block showing what it prints


def read_blocks(path):
    """The fenced blocks of a Markdown file, each with the marks before it."""
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    pending_skip, pending_again = None, False
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            s = NOT_RUN.search(lines[i])
            if s:
                if not s.group(1):
                    sys.exit("doc-session: %s:%d: <!-- not run: --> without a reason" % (path, i + 1))
                pending_skip = s.group(1)
            if AGAIN.search(lines[i]):
                pending_again = True
            i += 1
            continue
        indent, kind = m.group(1), m.group(2)
        start = i
        body = []
        i += 1
        while i < len(lines) and not re.match(r"^\s*```+\s*$", lines[i]):
            body.append(lines[i][len(indent):] if lines[i].startswith(indent) else lines[i])
            i += 1
        if i == len(lines):
            sys.exit("doc-session: %s:%d: a fenced block that never ends" % (path, start + 1))
        block = Block(start + 1, kind, "\n".join(body) + "\n")
        if kind in ("sh", "bash"):
            block.skip, block.again = pending_skip, pending_again
        elif pending_skip or pending_again:
            sys.exit("doc-session: %s:%d: a mark before a block that is no sh block" % (path, start + 1))
        pending_skip, pending_again = None, False
        blocks.append(block)
        i += 1
    # Each text block belongs to the sh block before it.
    last_sh = None
    for b in blocks:
        if b.kind in ("sh", "bash"):
            last_sh = b
        elif b.kind == "text" and last_sh is not None and last_sh.output is None:
            last_sh.output = b
    return [b for b in blocks if b.kind in ("sh", "bash")]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pattern_of(expected):
    """A regular expression for a shown output: "..." lines and "..." inside lines."""
    parts = []
    for line in expected.rstrip("\n").split("\n"):
        if line == "...":
            parts.append(r"(?:[^\n]*\n)*?")
        else:
            # Within its own line only: a line shown must be one line of the output.
            parts.append(r"[^\n]*?".join(re.escape(p) for p in line.split("...")) + r"\n")
    return re.compile("".join(parts))


def normalized(output):
    return output if output.endswith("\n") or not output else output + "\n"


class Session:
    """One bash that reads the blocks as files it sources, so that no command of a block
    can read the next block as its input."""

    def __init__(self, cwd, scratch):
        self.cwd = cwd
        self.scratch = scratch
        self.marker = "@@doc-session-%s@@" % uuid.uuid4().hex
        env = dict(os.environ)
        env["RABBITMQ_OWNER_PID"] = str(os.getpid())
        self.bash = subprocess.Popen(
            ["bash", "--norc", "--noprofile"], cwd=cwd, env=env, stdin=subprocess.PIPE,
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        self.send("set -eE -o pipefail\n"
                  "trap 'printf \"doc-session: exit status %s of: %s\\n\" \"$?\" \"$BASH_COMMAND\"' ERR\n")
        self.count = 0

    def send(self, text):
        self.bash.stdin.write(text.encode())
        self.bash.stdin.flush()

    def run(self, text, timeout, apart=False):
        """Runs one block: its output and exit status, and why the session ended, if it
        did. `apart`: in a subshell, so that a failing command ends the block only."""
        self.count += 1
        path = os.path.join(self.scratch, "block-%d.sh" % self.count)
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)
        command = "source %s </dev/null" % shq(path)
        if apart:
            command = "(%s) || status=$?" % command
        self.send("status=0\n%s\nprintf '%%s %%s\\n' '%s' \"$status\"\n" % (command, self.marker))
        out = b""
        marker = self.marker.encode()
        deadline = time.monotonic() + timeout
        fd = self.bash.stdout.fileno()
        # The marker's line is complete once its status and line feed are in.
        done = re.compile(re.escape(marker) + rb" (\d+)\n")
        while not done.search(out):
            left = deadline - time.monotonic()
            if left <= 0:
                return out.decode(errors="replace"), None, "timed out after %ds" % timeout
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 65536)
            if not chunk:
                self.bash.wait()
                return (out.decode(errors="replace"), None,
                        "the session ended (status %s)" % self.bash.returncode)
            out += chunk
        m = done.search(out)
        return out[:m.start()].decode(errors="replace"), int(m.group(1)), None

    def close(self):
        """Ends the shell and what it started: its background jobs share its process
        group; a broker of scripts/rabbitmq.sh has a session of its own and is stopped by
        the script, before its directory goes with the scratch directory."""
        try:
            os.killpg(self.bash.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            self.bash.wait(timeout=10)
        except subprocess.TimeoutExpired:
            os.killpg(self.bash.pid, signal.SIGKILL)
            self.bash.wait()
        script = os.path.join(self.cwd, "scripts", "rabbitmq.sh")
        for top, _, files in os.walk(self.scratch):
            if "server.pid" in files and os.path.exists(script):
                subprocess.run(["bash", script, "stop", top], stdout=subprocess.DEVNULL)


def shq(text):
    return "'" + text.replace("'", "'\\''") + "'"


def substitute(text, replacements):
    for kind, old, new in replacements:
        if kind == "port":
            text = re.sub(r"(?<![0-9])%s(?![0-9])" % re.escape(old), new, text)
        else:
            text = text.replace(old, new)
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("doc")
    parser.add_argument("--in", dest="cwd", default=".")
    parser.add_argument("--clone", metavar="CHECKOUT")
    parser.add_argument("--port", action="append", default=[])
    parser.add_argument("--path", action="append", default=[])
    parser.add_argument("--timeout", type=int, default=900, help="seconds a block may take")
    options = parser.parse_args()
    scratch = tempfile.mkdtemp(prefix="doc-session.")
    cwd = os.path.abspath(options.cwd)
    options.file = options.doc
    if options.clone:
        cwd = os.path.join(scratch, "clone")
        copy_checkout(options.clone, cwd)
        options.file = os.path.join(cwd, options.doc)
    try:
        return run_session(options, cwd, scratch)
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def copy_checkout(checkout, into):
    listed = subprocess.run(
        ["git", "-C", checkout, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
        check=True, stdout=subprocess.PIPE).stdout
    for name in filter(None, listed.decode().split("\0")):
        source, target = os.path.join(checkout, name), os.path.join(into, name)
        if not os.path.lexists(source):
            continue  # deleted, not yet committed
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if os.path.islink(source):
            os.symlink(os.readlink(source), target)
        else:
            shutil.copy2(source, target)


def run_session(options, cwd, scratch):
    blocks = read_blocks(options.file)
    replacements = [("port", p, str(free_port())) for p in options.port]
    replacements += [("path", p, os.path.join(scratch, "paths", str(i), os.path.basename(p.rstrip("/"))))
                     for i, p in enumerate(options.path)]
    for kind, old, new in replacements:
        print("doc-session: %s %s is %s here" % (kind, old, new))
    ran = [b for b in blocks if b.skip is None]
    typed = "".join(b.text for b in ran)
    for kind, old, _ in replacements:
        if substitute(typed, [(kind, old, "")]) == typed:
            sys.exit("doc-session: %s: the blocks that run hold no %s %s" % (options.doc, kind, old))

    session = Session(cwd, scratch)
    failed = None
    try:
        for b in blocks:
            where = "%s:%d" % (options.doc, b.line)
            if b.skip is not None:
                print("doc-session: %s: not run: %s" % (where, b.skip))
                continue
            text = substitute(b.text, replacements)
            print("doc-session: %s: %s" % (where, text.split("\n")[0]))
            want = pattern_of(substitute(b.output.text, replacements)) if b.output else None
            until = time.monotonic() + (AGAIN_FOR if b.again else 0)
            while True:
                output, status, dead = session.run(text, options.timeout, apart=b.again)
                matches = status == 0 and (want is None or want.fullmatch(normalized(output)))
                if dead or matches or time.monotonic() >= until:
                    break
                time.sleep(AGAIN_EVERY)
            sys.stdout.write("".join("  | " + l + "\n" for l in normalized(output).splitlines()))
            if dead or status != 0:
                failed = "%s: %s" % (where, dead or "exit status %d" % status)
                break
            if not matches:
                shown = substitute(b.output.text, replacements)
                failed = "%s: the output is not what %s:%d shows:\n%s" % (
                    where, options.doc, b.output.line,
                    "".join("  > " + l + "\n" for l in shown.rstrip("\n").split("\n")))
                break
    finally:
        session.close()
    if failed:
        print("doc-session: FAILED: " + failed, file=sys.stderr)
        return 1
    print("doc-session: ok: %d blocks run, %d not run" % (len(ran), len(blocks) - len(ran)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
