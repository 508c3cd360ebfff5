# The login flood of bench/http_limits.sh: CONNS connections send request heads of SIZE
# bytes made of FIELD repeated, each with a fresh wrong password for a real user, for
# SECONDS; each that is answered or closed is opened again at once. Meanwhile /healthz with
# a cached right login and first (uncached) right logins are timed, and the exporter's
# resident memory is sampled.
# Usage: login_flood.py PORT PID SIZE FIELD CONNS SECONDS LABEL FIRST_USERS, with users alice
# (password "right") and first0 .. first<FIRST_USERS - 1> (password "first").
import base64, multiprocessing as mp, selectors, socket, statistics, sys, threading, time

port, pid, size, field = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4].encode()
conns, seconds, label = int(sys.argv[5]), float(sys.argv[6]), sys.argv[7]
first_users = int(sys.argv[8])

def basic(cred):
    return b"Basic " + base64.b64encode(cred.encode())

def rss_mib(key="VmRSS"):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1]) / 1024
    return float("nan")

def attacker(n_conns, seed, stop, results):
    line = field + b"\r\n"
    padding = line * max(0, (size - 100) // len(line))
    sel = selectors.DefaultSelector()
    counts, serial = {}, 0
    def head():
        nonlocal serial
        serial += 1
        auth = basic(f"alice:wrong-{seed}-{serial}")
        return (b"GET /healthz HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + b"\r\n" +
                padding + b"\r\n")
    def open_one():
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", port))
        # Read while sending: a head refused half-way is answered before it is all sent.
        sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE,
                     {"out": head(), "sent": 0, "in": b""})
    def done(s, status):
        counts[status] = counts.get(status, 0) + 1
        sel.unregister(s)
        s.close()
        if not stop.is_set():
            open_one()
    for _ in range(n_conns):
        open_one()
    while sel.get_map():
        if stop.is_set():
            for key in list(sel.get_map().values()):
                sel.unregister(key.fileobj)
                key.fileobj.close()
            break
        for key, events in sel.select(timeout=0.2):
            s, st = key.fileobj, key.data
            try:
                if events & selectors.EVENT_WRITE and st["sent"] < len(st["out"]):
                    st["sent"] += s.send(memoryview(st["out"])[st["sent"]:st["sent"] + 262144])
                    if st["sent"] >= len(st["out"]):
                        sel.modify(s, selectors.EVENT_READ, st)
                if events & selectors.EVENT_READ:
                    data = s.recv(4096)
                    if not data:
                        done(s, "closed"); continue
                    st["in"] += data
                    if len(st["in"]) >= 12:
                        done(s, st["in"][9:12].decode(errors="replace"))
            except BlockingIOError:
                pass
            except OSError:
                done(s, "closed")
    results.put(counts)

def request(sock, target, auth):
    sock.sendall(f"GET {target} HTTP/1.1\r\nHost: x\r\n".encode() + b"Authorization: " + auth + b"\r\n\r\n")
    buf = b""
    while b"\r\n\r\n" not in buf:
        chunk = sock.recv(65536)
        if not chunk:
            raise OSError("closed")
        buf += chunk
    head, _, body = buf.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    fields = {l.split(":", 1)[0].lower(): l.split(":", 1)[1].strip() for l in lines[1:]}
    length = int(fields.get("content-length", "0"))
    while len(body) < length:
        body += sock.recv(65536)
    return status, fields

def main():
    # The right login is remembered before the flood starts.
    with socket.create_connection(("127.0.0.1", port)) as s:
        status, _ = request(s, "/healthz", basic("alice:right"))
        assert status == 200, status
    stop, results = mp.Event(), mp.Queue()
    procs = [mp.Process(target=attacker, args=(conns // 3, i, stop, results)) for i in range(3)]
    for p in procs:
        p.start()
    t0 = time.monotonic()
    peak, cached, cached_fail, firsts = 0.0, [], 0, []
    finished = threading.Event()

    def sample():
        nonlocal peak
        while not finished.is_set():
            peak = max(peak, rss_mib())
            time.sleep(0.05)

    def probe_cached():
        nonlocal cached_fail
        sock = None
        while not finished.is_set():
            start = time.monotonic()
            try:
                if sock is None:
                    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
                status, _ = request(sock, "/healthz", basic("alice:right"))
                if status == 200:
                    cached.append(time.monotonic() - start)
                else:
                    cached_fail += 1
            except OSError:
                cached_fail += 1
                sock = None
            time.sleep(0.05)

    def probe_first():
        # A user not logged in yet every few seconds, as a client that honours Retry-After.
        for k in range(first_users):
            if finished.wait(seconds / (first_users + 1)):
                return
            start, refused, status = time.monotonic(), 0, 0
            while time.monotonic() - start < 30:
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=30) as s:
                        status, fields = request(s, "/healthz", basic(f"first{k}:first"))
                except OSError:
                    status, fields = 0, {}
                if status != 503:
                    break
                refused += 1
                time.sleep(float(fields.get("retry-after", "1")))
            firsts.append((time.monotonic() - start, status, refused))

    threads = [threading.Thread(target=f) for f in (sample, probe_cached, probe_first)]
    for t in threads:
        t.start()
    time.sleep(seconds)
    finished.set()
    for t in threads:
        t.join()
    stop.set()
    counts = {}
    for _ in procs:
        for k, v in results.get().items():
            counts[k] = counts.get(k, 0) + v
    for p in procs:
        p.join()
    time.sleep(10)
    after = rss_mib()
    peak = max(peak, rss_mib("VmHWM"))
    answers = ", ".join(f"{v} {k}" for k, v in sorted(counts.items()))
    print(f"{label}: {conns} connections for {seconds:.0f} s; their answers: {answers}")
    print(f"  peak RSS {peak:.0f} MiB (goal < 256), 10 s after the clients left {after:.0f} MiB (goal < 32)")
    if cached:
        q = statistics.quantiles(cached, n=100) if len(cached) > 1 else [cached[0]] * 99
        print(f"  /healthz, cached right login: median {statistics.median(cached)*1000:.1f} ms, "
              f"p99 {q[98]*1000:.1f} ms, max {max(cached)*1000:.1f} ms over {len(cached)} "
              f"(goal < 50 ms); {cached_fail} failed")
    else:
        print(f"  /healthz, cached right login: no answer ({cached_fail} failed) (goal < 50 ms)")
    for took, status, refused in firsts:
        print(f"  first right login: {status} after {took*1000:.0f} ms"
              f"{f', {refused} times 503 before' if refused else ''} (goal < 2000 ms)")

main()
