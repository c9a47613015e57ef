#!/usr/bin/env python3
"""Hostile clients against the real banner responder: silent sockets beyond
the connection bound, slow headers, oversized lines and bodies, endless
POSTs, resets and half-closes.

During every attack a real banner request must be answered in full; after it,
the product's threads, descriptors and resident memory must come back near
their level before. A table of the figures seen is printed at the end.

The whole run lives in one private network namespace (port 80); the script
re-executes itself inside it. Usage: hostile.py [case ...]
With KV_WINE=1 and KV_SAME_NAMESPACE=1, run inside `unshare -n` after
sourcing scripts/wine-env.sh (wine's server must share the namespace), it
measures the 32-bit Windows executable instead; its memory is then bounded
by the address space, which the table reports.
"""
import heapq
import os
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

sys.dont_write_bytecode = True  # no compiled helpers left in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import e2e  # noqa: E402  (shared Instance, response_for, check)

from e2e import check  # noqa: E402

DEADLINE = 2  # seconds: header, body and send deadline of the short instance
PAYLOAD = bytes(range(256)) * 40  # 10 KiB, so the answer takes more than one send
PROBE = b"GET /x HTTP/1.1\r\n\r\n"
MAX_CONNECTIONS = 1024
MIB = 1024 * 1024
# How far "back near the level before" may be; the pool keeps up to 32 idle
# threads, and the allocator keeps some freed memory.
THREAD_SLACK = 40
# Under wine every thread also holds its own descriptors for talking to
# wine's server and about 1 MiB of resident memory.
FD_SLACK = 8 + (4 * THREAD_SLACK if e2e.WINE else 0)
RSS_SLACK_KIB = 24 * 1024 + (1536 * THREAD_SLACK if e2e.WINE else 0)
# After 1000 connections at once, the allocator keeps the heap they needed
# (about 37 MiB, the same after every repetition: the case checks that).
RSS_KEPT_KIB = {"slow_megabyte_bodies": 48 * 1024}
# After 1000 TLS handshakes at once, the pooled threads keep their arenas and
# the TLS library's per-thread state (about 22 MiB over the level, the same
# after every repetition), which the cases after it start from.
RSS_KEPT_KIB.update({name: 32 * 1024 for name in ("tls_silent", "tls_slow_handshake", "tls_stalled_handshake",
                                                  "tls_garbage_records", "tls_renegotiation")})
RSS_BOUND_KIB = 64 * 1024
SETTLE_LIMIT = DEADLINE + 10.0  # time allowed to come back after an attack

SOFT_NOFILE, HARD_NOFILE = resource.getrlimit(resource.RLIMIT_NOFILE)


# ---- the product and its resources ------------------------------------------

def usage(pid):
    """Threads, descriptors, resident memory and address space (KiB) of a
    process."""
    fields = {}
    with open("/proc/%d/status" % pid, "rb") as f:
        for line in f:
            key, _, value = line.partition(b":")
            if key in (b"Threads", b"VmRSS", b"VmSize"):
                fields[key] = int(value.split()[0])
    return fields[b"Threads"], len(os.listdir("/proc/%d/fd" % pid)), fields[b"VmRSS"], fields[b"VmSize"]


class Sampler(threading.Thread):
    """Records the peaks of the product's usage while an attack runs."""

    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid = pid
        self.peak = usage(pid)
        self.stopping = threading.Event()

    def run(self):
        while not self.stopping.wait(0.02):
            try:
                now = usage(self.pid)
            except OSError:
                return
            self.peak = tuple(max(a, b) for a, b in zip(self.peak, now))

    def stop(self):
        self.stopping.set()
        self.join()
        return self.peak


class Prober(threading.Thread):
    """Sends a real banner request every 100 ms and checks each answer."""

    def __init__(self):
        super().__init__(daemon=True)
        self.times = []
        self.failures = []
        self.stopping = threading.Event()

    def run(self):
        while True:
            t0 = time.monotonic()
            try:
                got = e2e.request(PROBE, timeout=15.0)
                if got != e2e.response_for(PAYLOAD):
                    self.failures.append("%d bytes" % len(got))
            except OSError as e:
                self.failures.append(repr(e))
            self.times.append(time.monotonic() - t0)
            if self.stopping.wait(0.1):
                return

    def stop(self):
        self.stopping.set()
        self.join()
        return self.times, self.failures


def start_instance(option):
    """Starts the product with the ordinary descriptor limit, as a user
    would: raising it is the product's own business."""
    resource.setrlimit(resource.RLIMIT_NOFILE, (SOFT_NOFILE, HARD_NOFILE))
    try:
        inst = e2e.Instance(PAYLOAD, option).start()
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_NOFILE, HARD_NOFILE))
    inst.wait_serving()
    # Warm the pool up to its size, so that the level measured afterwards is
    # the one the product keeps while idle.
    import concurrent.futures as cf
    with cf.ThreadPoolExecutor(48) as ex:
        answers = list(ex.map(lambda _: e2e.request(PROBE), range(96)))
    check(all(a == e2e.response_for(PAYLOAD) for a in answers), "answers before the attacks")
    time.sleep(0.5)
    inst.baseline = usage(inst.proc.pid)
    return inst


def wait_near_baseline(inst, limit, rss_slack=RSS_SLACK_KIB):
    """Seconds until threads, descriptors and memory are near the level
    before the attack; raises when they stay above it for `limit` seconds."""
    base = inst.baseline
    t0 = time.monotonic()
    while True:
        threads, fds, rss, _ = usage(inst.proc.pid)
        if threads <= base[0] + THREAD_SLACK and fds <= base[1] + FD_SLACK and rss <= base[2] + rss_slack:
            return time.monotonic() - t0
        if time.monotonic() - t0 > limit:
            raise AssertionError("not back near %r after %.1f s: threads %d, fds %d, rss %d KiB"
                                 % (base, limit, threads, fds, rss))
        time.sleep(0.1)


# ---- many hostile connections on one thread ---------------------------------

SHUT = "shutdown"  # half-close: shutdown(SHUT_WR)
RESET = "reset"  # close with SO_LINGER 0, so the product sees a reset


class Conn:
    """One client connection driven by a script: a generator yielding bytes
    to send, a float to pause that many seconds, SHUT or RESET. When the
    script ends, the connection waits for the product to close it."""

    def __init__(self, script, port=80):
        self.sock = socket.socket()
        self.sock.setblocking(False)
        self.sock.connect_ex(("127.0.0.1", port))
        self.script = script
        self.out = b""
        self.sent = 0
        self.received = bytearray()
        self.opened = time.monotonic()
        self.ended = None  # when the product closed or reset it
        self.error = None
        self.scripted = True  # the script still has steps


class Driver:
    """Runs many Conns with one selector until all ended or a time limit."""

    def __init__(self):
        self.sel = selectors.DefaultSelector()
        self.conns = []
        self.timers = []  # (wake time, sequence, conn)
        self.seq = 0

    def add(self, script, port=80):
        c = Conn(script, port)
        self.conns.append(c)
        self.sel.register(c.sock, selectors.EVENT_READ, c)
        self.wake(c, 0.0)
        return c

    def wake(self, c, delay):
        self.seq += 1
        heapq.heappush(self.timers, (time.monotonic() + delay, self.seq, c))

    def end(self, c, error=None):
        if c.ended is None:
            c.ended = time.monotonic()
            c.error = error
        self.sel.unregister(c.sock)
        c.sock.close()

    def advance(self, c):
        """Takes script steps until one has to wait for time or for sending."""
        while c.ended is None and c.scripted and not c.out:
            try:
                step = next(c.script)
            except StopIteration:
                c.scripted = False
                return
            if isinstance(step, bytes):
                c.out = step
                self.sel.modify(c.sock, selectors.EVENT_READ | selectors.EVENT_WRITE, c)
            elif step == SHUT:
                c.sock.shutdown(socket.SHUT_WR)
            elif step == RESET:
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                self.end(c)
            else:
                self.wake(c, step)
                return

    def run(self, limit, until=None):
        """Drives until every connection ended, `until()` is true, or
        `limit` seconds passed."""
        t0 = time.monotonic()
        while any(c.ended is None for c in self.conns) and not (until and until()):
            now = time.monotonic()
            if now - t0 > limit:
                return
            while self.timers and self.timers[0][0] <= now:
                self.advance(heapq.heappop(self.timers)[2])
            timeout = min(0.05, max(0.0, self.timers[0][0] - now)) if self.timers else 0.05
            for key, events in self.sel.select(timeout):
                c = key.data
                if c.ended is not None:
                    continue
                if events & selectors.EVENT_WRITE and c.out:
                    try:
                        n = c.sock.send(c.out[:256 * 1024])
                        c.sent += n
                        c.out = c.out[n:]
                    except BlockingIOError:
                        pass
                    except OSError as e:
                        self.end(c, e)
                        continue
                    if not c.out:
                        self.sel.modify(c.sock, selectors.EVENT_READ, c)
                        self.advance(c)
                if events & selectors.EVENT_READ:
                    try:
                        data = c.sock.recv(65536)
                    except BlockingIOError:
                        continue
                    except OSError as e:
                        self.end(c, e)
                        continue
                    if data:
                        c.received += data
                    else:
                        self.end(c)

    def close_all(self):
        for c in self.conns:
            if c.ended is None:
                self.sel.unregister(c.sock)
                c.sock.close()
        self.sel.close()


# ---- scripts -----------------------------------------------------------------

def silent():
    return iter(())


def slowloris():
    yield b"GET /"
    while True:
        yield 1.0
        yield b"a"


def once(data):
    yield data


def pieces(data, chunk, pause):
    for i in range(0, len(data), chunk):
        yield data[i:i + chunk]
        yield pause


def endless(head):
    yield head
    chunk = b"x" * 65536
    while True:
        yield chunk
        yield 0.01


def half_then(head, last):
    yield head
    yield 0.05
    yield last


def lifetimes(conns):
    return [c.ended - c.opened for c in conns if c.ended is not None]


# ---- cases ---------------------------------------------------------------------
# Each case drives its attack and returns a note; the harness probes and
# samples around it. Most run against the instance with DEADLINE=2; those in
# DEFAULT_DEADLINES need deadlines longer than the attack.

def case_silent_beyond_bound(inst):
    """Twice MaxConnections silent sockets: a real request is still answered
    at once, the oldest silent socket giving up its slot."""
    d = Driver()
    for _ in range(2 * MAX_CONNECTIONS):
        d.add(silent())
    d.run(1.0)  # let them all connect and be accepted
    prober = Prober()
    prober.start()
    d.run(3.0)
    times, failures = prober.stop()
    d.close_all()
    check(not failures, "real requests not answered beside silent sockets: %r" % failures[:3])
    check(max(times) < 1.0, "a real request took %.3f s beside silent sockets" % max(times))
    return "probe max %.0f ms" % (1000 * max(times))


def closed_by_product(what, scripts, limit):
    """Drives the scripts until the product has closed every connection,
    at most `limit` seconds; none may get a partial answer."""
    d = Driver()
    conns = [d.add(script) for script in scripts]
    d.run(limit)
    d.close_all()
    kept = sum(c.ended is None for c in conns)
    check(not kept, "%s: %d of %d connections still open after %.0f s" % (what, kept, len(conns), limit))
    check(all(bytes(c.received) in (b"", e2e.response_for(PAYLOAD)) for c in conns), what + ": partial answer")
    return conns


def case_silent_closed_by_deadline(inst):
    conns = closed_by_product("silent", [silent() for _ in range(2 * MAX_CONNECTIONS)], 4 * DEADLINE + 10)
    return "all closed after %.1f s" % max(lifetimes(conns))


def case_slowloris(inst):
    """One byte of header per second never completes a request."""
    conns = closed_by_product("slow header", [slowloris() for _ in range(100)], DEADLINE + 10)
    longest = max(lifetimes(conns))
    check(longest < DEADLINE + 5, "slow header held for %.1f s" % longest)
    return "closed after %.1f s" % longest


def case_megabyte_request_line(inst):
    line = b"GET /" + b"a" * MIB + b" HTTP/1.1\r\n\r\n"
    conns = closed_by_product("1 MiB request line", [once(line) for _ in range(8)], DEADLINE + 10)
    return "closed after %.1f s" % max(lifetimes(conns))


def case_many_header_lines(inst):
    """200 header lines are beyond the header line bound: the connection is
    closed without a partial answer. Within the bound, still answered."""
    d = Driver()

    def head(n):
        return b"GET /x HTTP/1.1\r\n" + b"".join(b"X-Line-%d: value %d\r\n" % (i, i) for i in range(n)) + b"\r\n"

    over = [d.add(once(head(200))) for _ in range(20)]
    within = [d.add(once(head(90))) for _ in range(20)]
    d.run(DEADLINE + 10)
    d.close_all()
    full = e2e.response_for(PAYLOAD)
    check(all(c.ended is not None and bytes(c.received) in (b"", full) for c in over), "200 header lines")
    check(all(bytes(c.received) == full for c in within), "90 header lines not answered")
    return "200 lines closed after %.1f s" % max(lifetimes(over))


def case_huge_content_length(inst):
    """A 2 GB Content-Length with a few bytes of body: neither memory for it
    nor a slot for ever."""
    req = b"POST /x HTTP/1.1\r\nContent-Length: 2000000000\r\n\r\nabc"
    conns = closed_by_product("2 GB Content-Length", [once(req) for _ in range(20)], DEADLINE + 10)
    return "closed after %.1f s" % max(lifetimes(conns))


def case_endless_post(inst):
    """A POST without length that keeps sending ends at a deadline or bound."""
    conns = closed_by_product("endless POST", [endless(b"POST /x HTTP/1.1\r\n\r\n") for _ in range(4)],
                              DEADLINE + 15)
    return "closed after %.1f s, %d MiB sent" % (max(lifetimes(conns)), max(c.sent for c in conns) // MIB)


def case_slow_megabyte_bodies(inst):
    """1000 POSTs of 1 MiB each, sent slowly: the body is not kept, so
    memory stays bounded, and every one is answered. Twice: what memory
    stays after the first round must serve the second."""
    body = b"b" * MIB
    req = b"POST /x HTTP/1.1\r\nContent-Length: %d\r\n\r\n" % len(body) + body
    kept = []
    for _ in range(2):
        d = Driver()
        conns = [d.add(pieces(req, 64 * 1024, 0.4)) for _ in range(1000)]
        d.run(60)
        d.close_all()
        answered = sum(bytes(c.received) == e2e.response_for(PAYLOAD) for c in conns)
        check(answered == len(conns), "slow 1 MiB bodies: %d of %d answered" % (answered, len(conns)))
        time.sleep(1.0)
        kept.append(usage(inst.proc.pid)[2])
    # Under wine a few more or fewer idle pool threads, about 1 MiB each, may
    # be alive at the moment of sampling.
    growth = 4096 + (12288 if e2e.WINE else 0)
    check(kept[1] < kept[0] + growth, "resident memory grew from %d to %d KiB over a second round" % tuple(kept))
    return "2 x %d answered, %d then %d KiB kept" % (len(conns), kept[0], kept[1])


def case_resets_mid_request(inst):
    d = Driver()
    heads = (b"GET /x HTTP/1.1\r\nHost: a", b"POST /x HTTP/1.1\r\nContent-Length: 1000\r\n\r\n" + b"p" * 500)
    for i in range(400):
        d.add(half_then(heads[i % 2], RESET))
    d.run(5)
    d.close_all()
    return "400 reset"


def case_half_closed(inst):
    """A half request then half-close ends the connection; a complete one
    is still answered. A POST without length is read until the client's
    close, which closes the connection: it ends, with no partial answer."""
    d = Driver()
    partial = [d.add(half_then(b"GET /x HTTP/1.1\r\nHost: a", SHUT)) for _ in range(50)]
    complete = [d.add(half_then(b"GET /x HTTP/1.1\r\nHost: a\r\n\r\n", SHUT)) for _ in range(50)]
    until_close = [d.add(half_then(b"POST /x HTTP/1.0\r\n\r\n" + b"q" * 5000, SHUT)) for _ in range(50)]
    d.run(DEADLINE + 10)
    d.close_all()
    full = e2e.response_for(PAYLOAD)
    for name, group in (("half request", partial), ("POST until close", until_close)):
        check(all(c.ended is not None and bytes(c.received) in (b"", full) for c in group), name + " then half-close")
    answered = sum(bytes(c.received) == full for c in complete)
    check(answered == len(complete), "complete request then half-close: %d of %d answered" % (answered, len(complete)))
    return "half request closed after %.1f s" % max(lifetimes(partial))


# ---- the same over TLS (port 443) ---------------------------------------------

def client_hello(host="hostile.example"):
    """The bytes of a real ClientHello, as a first flight never completed."""
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    try:
        ctx.wrap_bio(incoming, outgoing, server_hostname=host).do_handshake()
    except ssl.SSLWantReadError:
        pass
    return outgoing.read()


def tls_answered():
    """A well-behaved HTTPS request is answered in full."""
    got = e2e.tls_request(None, "after.example", PROBE)
    check(got == e2e.response_for(PAYLOAD), "HTTPS request after the attack: %d bytes" % len(got))


def tls_closed_by_product(what, scripts, limit):
    """As closed_by_product, on port 443; no handshake completes, so no
    answer can come."""
    d = Driver()
    conns = [d.add(script, 443) for script in scripts]
    d.run(limit)
    d.close_all()
    kept = sum(c.ended is None for c in conns)
    check(not kept, "%s: %d of %d connections still open after %.0f s" % (what, kept, len(conns), limit))
    tls_answered()
    return conns


def case_tls_silent(inst):
    """1000 silent TLS connections end at the header deadline."""
    conns = tls_closed_by_product("silent TLS", [silent() for _ in range(1000)], 4 * DEADLINE + 10)
    return "all closed after %.1f s" % max(lifetimes(conns))


def case_tls_slow_handshake(inst):
    """A ClientHello at one byte a second never completes its handshake."""
    conns = tls_closed_by_product("slow handshake", [pieces(client_hello(), 1, 1.0) for _ in range(100)],
                                  DEADLINE + 10)
    longest = max(lifetimes(conns))
    check(longest < DEADLINE + 5, "slow handshake held for %.1f s" % longest)
    return "closed after %.1f s" % longest


def case_tls_stalled_handshake(inst):
    hello = client_hello()
    conns = tls_closed_by_product("stalled handshake", [once(hello[:len(hello) // 2]) for _ in range(100)],
                                  DEADLINE + 10)
    return "closed after %.1f s" % max(lifetimes(conns))


def case_tls_garbage_records(inst):
    """Noise instead of a hello, and a record out of place after one, end
    at once: no deadline needed."""
    noise = [once(os.urandom(300)) for _ in range(50)]
    misplaced = [once(client_hello() + b"\x17\x03\x03\x00\x40" + os.urandom(64)) for _ in range(50)]
    conns = tls_closed_by_product("garbage records", noise + misplaced, DEADLINE + 10)
    longest = max(lifetimes(conns))
    check(longest < DEADLINE, "garbage held for %.1f s" % longest)
    return "closed after %.1f s" % longest


def case_tls_renegotiation(inst):
    """TLS 1.2 renegotiation is refused with an alert, every time."""
    refusals = 0
    for _ in range(20):
        r = subprocess.run(["openssl", "s_client", "-tls1_2", "-connect", "127.0.0.1:443", "-servername",
                            "reneg.example"], input=b"R\n", capture_output=True, timeout=20)
        text = (r.stdout + r.stderr).decode("latin-1")
        check("RENEGOTIATING" in text, "s_client did not try: %s" % text[-300:])
        refusals += "no renegotiation" in text
    check(refusals == 20, "renegotiation refused %d of 20 times" % refusals)
    tls_answered()
    return "20 refused"


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
DEFAULT_DEADLINES = {"silent_beyond_bound", "slow_megabyte_bodies"}


# ---- harness ---------------------------------------------------------------------

def run_attack(fn, inst, row):
    """Runs one case with probes and sampling, filling its row of figures
    (peaks, slowest real request, attack and recovery time, note)."""
    sampler = Sampler(inst.proc.pid)
    sampler.start()
    prober = Prober()
    prober.start()
    t0 = time.monotonic()
    try:
        row["note"] = fn(inst)
    finally:
        times, failures = prober.stop()
        row["peak"] = sampler.stop()
        row["probe"] = max(times)
        row["run"] = time.monotonic() - t0
    check(not failures, "real requests not answered during the attack: %r" % failures[:3])
    check(inst.proc.poll() is None, "the product ended")
    # Under wine the bound is the address space, reported in the table.
    check(e2e.WINE or row["peak"][2] < RSS_BOUND_KIB, "resident memory reached %d KiB" % row["peak"][2])
    row["back"] = wait_near_baseline(inst, SETTLE_LIMIT, max(RSS_SLACK_KIB, RSS_KEPT_KIB.get(row["name"], 0)))
    check(e2e.request(PROBE) == e2e.response_for(PAYLOAD), "real request after the attack")


def run_cases(option, names, rows):
    """Runs the cases on one instance, a fresh one after a failure."""
    if not names:
        return
    inst = start_instance(option)
    try:
        for name in names:
            row = {"status": "FAIL", "name": name, "peak": inst.baseline, "probe": 0.0, "run": 0.0, "back": 0.0}
            rows.append(row)
            try:
                run_attack(CASES[name], inst, row)
                row["status"] = "ok"
            except AssertionError as e:
                row["note"] = str(e)
            print("%-4s %-26s %s" % (row["status"], name, row["note"]), flush=True)
            if row["status"] != "ok":
                inst.stop()
                inst = start_instance(option)
        print("     level before (%s): threads %d, fds %d, rss %d KiB, address space %d KiB"
              % (option and b" ".join(option.split()[1:]).decode() or "default deadlines", *inst.baseline), flush=True)
    finally:
        inst.stop()


def main_in_namespace(selected):
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    resource.setrlimit(resource.RLIMIT_NOFILE, (HARD_NOFILE, HARD_NOFILE))
    rows = []
    # Both instances need port 80, so they run one after the other.
    run_cases(None, [n for n in selected if n in DEFAULT_DEADLINES], rows)
    # The short-deadline instance serves HTTPS too, its CA in a private folder.
    e2e.private_ca_folder()
    run_cases(b"[Kelvimoran]\r\nDEADLINE=%d\r\nHTTPS=1\r\n" % DEADLINE,
              [n for n in selected if n not in DEFAULT_DEADLINES], rows)
    print("\n%-4s %-26s %7s %6s %8s %7s %9s %6s %6s" % ("", "attack (peaks)", "threads", "fds", "rss MiB", "vm MiB",
                                                        "probe ms", "run s", "back s"))
    for r in rows:
        threads, fds, rss, vm = r["peak"]
        print("%-4s %-26s %7d %6d %8.1f %7.0f %9.0f %6.1f %6.1f" % (r["status"], r["name"], threads, fds, rss / 1024.0,
                                                                   vm / 1024.0, 1000 * r["probe"], r["run"],
                                                                   r["back"]))
    failed = sum(r["status"] != "ok" for r in rows)
    print("%d cases, %d failed" % (len(rows), failed))
    return 1 if failed else 0


def main():
    # KV_SAME_NAMESPACE=1: the caller made the namespace (under wine, wine's
    # server process must live in it too).
    if os.environ.get("KV_SAME_NAMESPACE") == "1":
        return main_in_namespace(sys.argv[1:] or list(CASES))
    if len(sys.argv) >= 2 and sys.argv[1] == "--in-namespace":
        return main_in_namespace(sys.argv[2:] or list(CASES))
    unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
    r = subprocess.run(unshare + [sys.executable, __file__, "--in-namespace", *sys.argv[1:]], timeout=600)
    return r.returncode


if __name__ == "__main__":
    sys.exit(main())
