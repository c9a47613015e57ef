#!/usr/bin/env python3
"""End-to-end tests of the executable: the Linux build, or with KV_WINE=1 the
32-bit Windows build under wine.

Every case runs in a private network namespace (unshare -n, loopback up), so
port 80 is free, with a private runtime directory (XDG_RUNTIME_DIR) so that
the shell's window sockets are private to the case. The script re-executes
itself once per case inside the namespace.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
WINE = os.environ.get("KV_WINE") == "1"
BIN = os.environ.get("KV_BIN", os.path.join(ROOT, "build", "mingw32" if WINE else "linux", "bin"))
EXE = ".exe" if WINE else ""
LAUNCH = ["wine"] if WINE else []
# Process start under wine takes about a second more.
SLACK = 3.0 if WINE else 0.0
GIF = bytes.fromhex("474946383961010001008000000000" "00ffffff21f90401000000002c00000000010001000002024401003b")
START_DELAY = 3.0  # the responder starts about 3 s after the process


def response_for(payload):
    return (b"HTTP/1.1 200 OK\r\nServer: Kelvimoran/1.0\r\nContent-Type: image/gif\r\n"
            b"Content-Length: %d\r\nConnection: close\r\n\r\n" % len(payload)) + payload


def request(raw, port=80, timeout=5.0):
    """Sends raw bytes, half-closes nothing, reads until the server closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(raw)
        chunks = []
        while True:
            b = s.recv(65536)
            if not b:
                return b"".join(chunks)
            chunks.append(b)


class Instance:
    """A copy of the executable with its own folder, payload and option file."""

    def __init__(self, payload=GIF, option=None):
        self.dir = tempfile.mkdtemp(prefix="kv-e2e-")
        for name in ("kelvimoran", "kelvimoran-ctl"):
            shutil.copy(os.path.join(BIN, name + EXE), self.dir)
        if payload is not None:
            with open(os.path.join(self.dir, "pqx.dat"), "wb") as f:
                f.write(payload)
        if option is not None:
            with open(os.path.join(self.dir, "option.ini"), "wb") as f:
                f.write(option)
        self.proc = None

    def start(self, env=None):
        self.started = time.monotonic()
        e = dict(os.environ)
        e.update(env or {})
        self.proc = subprocess.Popen(LAUNCH + [os.path.join(self.dir, "kelvimoran" + EXE)], cwd="/",
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=e)
        return self

    def ctl(self, *args):
        return subprocess.run(LAUNCH + [os.path.join(self.dir, "kelvimoran-ctl" + EXE), *args],
                              capture_output=True, timeout=20)

    def wait_serving(self, limit=10.0 + SLACK):
        while time.monotonic() - self.started < limit:
            try:
                socket.create_connection(("127.0.0.1", 80), timeout=1).close()
                return time.monotonic() - self.started
            except OSError:
                time.sleep(0.05)
        raise AssertionError("server did not start")

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        shutil.rmtree(self.dir, ignore_errors=True)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


# ---- cases -----------------------------------------------------------------

def case_responses():
    for payload in (b"", GIF, os.urandom(100 * 1024)):
        inst = Instance(payload).start()
        try:
            inst.wait_serving()
            want = response_for(payload)
            for raw in (b"GET /ads/banner.gif?x=1 HTTP/1.1\r\nHost: ads.example\r\n\r\n",
                        b"POST /click HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello",
                        b"HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
                        b"get /lower HTTP/1.1\r\n\r\n"):
                got = request(raw)
                check(got == want, "response to %r: %d bytes, want %d" % (raw[:20], len(got), len(want)))
            for raw in (b"PUT /x HTTP/1.1\r\nContent-Length: 0\r\n\r\n", b"OPTIONS * HTTP/1.1\r\n\r\n"):
                check(request(raw) == b"", "no bytes for %r" % raw[:10])
        finally:
            inst.stop()


def case_parallel_clients():
    payload = os.urandom(50000)
    inst = Instance(payload).start()
    try:
        inst.wait_serving()
        import concurrent.futures as cf
        with cf.ThreadPoolExecutor(16) as ex:
            results = list(ex.map(lambda _: request(b"GET / HTTP/1.1\r\n\r\n"), range(200)))
        check(all(r == response_for(payload) for r in results), "parallel responses")
    finally:
        inst.stop()


def case_refused_before_start():
    inst = Instance().start()
    try:
        time.sleep(1.0)
        try:
            socket.create_connection(("127.0.0.1", 80), timeout=1).close()
            raise AssertionError("connection accepted before the start-up delay")
        except ConnectionRefusedError:
            pass
        t = inst.wait_serving()
        check(2.5 <= t <= 6.0 + SLACK, "server started after %.2f s" % t)
    finally:
        inst.stop()


def case_missing_payload_ends_process():
    inst = Instance(payload=None).start()
    try:
        rc = inst.proc.wait(15)
        t = time.monotonic() - inst.started
        check(rc == 0, "exit code %d" % rc)
        check(2.5 <= t <= 6.0 + SLACK, "ended after %.2f s" % t)
    finally:
        inst.stop()


def case_port_taken_ends_process():
    blocker = socket.socket()
    # Earlier cases may leave connections in TIME_WAIT on port 80.
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 80))
    blocker.listen(5)
    inst = Instance().start()
    try:
        rc = inst.proc.wait(15)
        t = time.monotonic() - inst.started
        check(rc == 0, "exit code %d" % rc)
        check(2.5 <= t <= 6.0 + SLACK, "ended after %.2f s" % t)
    finally:
        blocker.close()
        inst.stop()


def case_single_instance():
    first = Instance().start()
    try:
        first.wait_serving()
        t0 = time.monotonic()
        second = subprocess.run(LAUNCH + [os.path.join(first.dir, "kelvimoran" + EXE)], timeout=20)
        check(second.returncode == 0, "second instance exit code")
        check(time.monotonic() - t0 < 2.0 + SLACK, "second instance did not exit at once")
        check(first.proc.poll() is None, "first instance ended")
        check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "first still serves")
        check(first.ctl("status").returncode == 0, "status sees the instance")
    finally:
        first.stop()


def case_close_message_ends_cleanly():
    inst = Instance().start()
    try:
        inst.wait_serving()
        r = inst.ctl("stop")
        check(r.returncode == 0, "ctl stop: %r" % r.stderr)
        rc = inst.proc.wait(10)
        check(rc == 0, "exit code %d" % rc)
        check(inst.ctl("status").returncode == 1, "status after stop")
    finally:
        inst.stop()


def case_sigterm_ends_cleanly():
    inst = Instance().start()
    try:
        inst.wait_serving()
        inst.proc.terminate()
        check(inst.proc.wait(10) == 0, "exit code after SIGTERM")
    finally:
        inst.stop()


def send_to_instance(message, sent):
    """One datagram of the POSIX shell to the instance's window: magic,
    message number, two parameters, posted/sent flag (sent: straight to the
    window procedure, never through the loop's hook)."""
    import struct
    name = os.path.join(os.environ["XDG_RUNTIME_DIR"], "kelvimoran-shell.TTKELVIMORAN20021")
    data = b"KVW1" + struct.pack("<Iqq", message, 0, 0) + bytes([1 if sent else 0])
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
        s.sendto(data, name)


def scan_times(trace):
    """Monotonic times of the scan clock's events in the shell's trace."""
    times = []
    with open(trace, "rb") as f:
        for line in f:
            parts = line.split()
            if len(parts) == 3 and parts[1] == b"timer" and parts[2] == b"TimerPH":
                times.append(float(parts[0]))
    return times


def traced_instance(popup):
    inst = Instance(option=b"[Kelvimoran]\r\nPOPUP=%s\r\n" % popup)
    trace = os.path.join(inst.dir, "trace.log")
    open(trace, "wb").close()
    inst.start({"KV_SHELL_TRACE": trace})
    return inst, trace


def largest_gap(times, since):
    later = [t for t in times if t >= since]
    return max((b - a for a, b in zip(later, later[1:])), default=0.0)


def case_scan_clock_follows_popup():
    inst, trace = traced_instance(b"0")
    try:
        time.sleep(0.6)
        check(not scan_times(trace), "scan clock on while POPUP=0")
        check(inst.ctl("popup", "on").returncode == 0, "ctl popup on")
        with open(os.path.join(inst.dir, "option.ini"), "rb") as f:
            text = f.read()
        check(b"[Kelvimoran]" in text and b"POPUP=1" in text, "option.ini written: %r" % text)
        time.sleep(1.2)
        check(len(scan_times(trace)) >= 3, "scan clock off after popup on")
        check(inst.ctl("popup", "off").returncode == 0, "ctl popup off")
        time.sleep(0.6)
        before = len(scan_times(trace))
        time.sleep(0.6)
        check(len(scan_times(trace)) == before, "scan clock still on after popup off")
    finally:
        inst.stop()


def case_posted_1775_pauses_main_thread():
    # The hook pauses the main thread 450 ms after a posted 1775: no scan runs
    # meanwhile, while they come every 100 ms or so otherwise.
    inst, trace = traced_instance(b"1")
    try:
        time.sleep(1.0)
        check(largest_gap(scan_times(trace), 0) < 0.35, "scans not regular before 1775")
        posted = time.monotonic()
        check(inst.ctl("reload").returncode == 0, "ctl reload")
        time.sleep(1.2)
        gap = largest_gap(scan_times(trace), posted - 0.2)
        check(0.42 <= gap < 0.8, "largest pause around a posted 1775: %.3f s" % gap)
    finally:
        inst.stop()


def case_sent_1775_has_no_effect():
    inst, trace = traced_instance(b"1")
    try:
        time.sleep(0.8)
        with open(os.path.join(inst.dir, "option.ini"), "wb") as f:
            f.write(b"[Kelvimoran]\r\nPOPUP=0\r\n")
        sent = time.monotonic()
        send_to_instance(1775, sent=True)
        time.sleep(1.0)
        times = scan_times(trace)
        check(len([t for t in times if t > sent + 0.5]) >= 3, "a sent 1775 switched the scan clock")
        check(largest_gap(times, sent - 0.2) < 0.35, "a sent 1775 paused the main thread")
    finally:
        inst.stop()


# ---- HTTPS (HTTPS=1 in option.ini) ------------------------------------------

HTTPS_ON = b"[Kelvimoran]\r\nHTTPS=1\r\n"
AD_HOSTS = ("ads.example.com", "pagead2.googlesyndication.test", "b.Tracker.example")


def private_ca_folder():
    """The CA lives in the user's configuration folder: a fresh one per case
    (on Linux; wine keeps it in its prefix's application data)."""
    if not WINE:
        os.environ["XDG_CONFIG_HOME"] = tempfile.mkdtemp(prefix="kv-e2e-cfg-")
        return os.path.join(os.environ["XDG_CONFIG_HOME"], "kelvimoran", "ca.pem")
    return None


def export_ca(inst):
    r = inst.ctl("ca", "export")
    check(r.returncode == 0 and r.stdout.startswith(b"-----BEGIN CERTIFICATE-----"),
          "ca export: %r %r" % (r.stdout[:40], r.stderr))
    path = os.path.join(inst.dir, "exported-ca.pem")
    with open(path, "wb") as f:
        f.write(r.stdout)
    return path


def wait_port(port, limit):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


def refused(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True


def tls_request(cafile, host, raw=b"GET /ad.gif HTTP/1.1\r\nHost: x\r\n\r\n"):
    """Python's ssl with full verification for host (none without a cafile),
    SNI host; everything until close."""
    import ssl
    if cafile:
        ctx = ssl.create_default_context(cafile=cafile)
    else:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw_sock:
        with ctx.wrap_socket(raw_sock, server_hostname=host) as s:
            s.sendall(raw)
            chunks = []
            while True:
                try:
                    b = s.recv(65536)
                except ssl.SSLEOFError:
                    b = b""
                if not b:
                    return b"".join(chunks)
                chunks.append(b)


def s_client(cafile, *args, input=b""):
    r = subprocess.run(["openssl", "s_client", "-connect", "127.0.0.1:443", "-CAfile", cafile,
                        "-verify_return_error", *args], input=input, capture_output=True, timeout=20)
    return r.returncode, r.stdout.decode("latin-1") + r.stderr.decode("latin-1")


def case_https_off_nothing_on_443():
    private_ca_folder()
    inst = Instance(option=b"[Kelvimoran]\r\nHTTPS=true\r\n").start()
    try:
        inst.wait_serving()
        time.sleep(0.5)
        check(refused(443), "something listens on 443 with HTTPS=true")
        check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "port 80 serves")
        r = inst.ctl("status")
        # Running, no HTTPS line, the counts line.
        lines = r.stdout.replace(b"\r\n", b"\n").split(b"\n")
        check(r.returncode == 0 and len(lines) == 3 and lines[0] == b"kelvimoran is running" and
              lines[1].startswith(b"since ") and b": banners 1 (HTTP 1, HTTPS 0)" in lines[1] and lines[2] == b"",
              "status: %r" % r.stdout)
    finally:
        inst.stop()


def case_https_responses():
    ca_file = private_ca_folder()
    payload = os.urandom(3000)
    inst = Instance(payload, option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        if ca_file:
            check(os.stat(ca_file).st_mode & 0o777 == 0o600, "CA file mode")
        cafile = export_ca(inst)
        want = response_for(payload)
        for host in AD_HOSTS:
            out = os.path.join(inst.dir, "body")
            r = subprocess.run(["curl", "-sS", "--cacert", cafile, "--resolve", "%s:443:127.0.0.1" % host,
                                "-o", out, "https://%s/banner.gif?x=1" % host], capture_output=True, timeout=20)
            check(r.returncode == 0, "curl %s: %r" % (host, r.stderr))
            with open(out, "rb") as f:
                check(f.read() == payload, "curl body for %s" % host)
            got = tls_request(cafile, host)
            check(got == want, "python ssl %s: %d bytes, want %d" % (host, len(got), len(want)))
        check(tls_request(cafile, "localhost", b"HEAD / HTTP/1.1\r\n\r\n") == want, "HEAD over TLS")
        check(request(b"GET / HTTP/1.1\r\n\r\n") == want, "port 80 unchanged")
        # The certificate is for the requested name only.
        import ssl
        try:
            ctx = ssl.create_default_context(cafile=cafile)
            with socket.create_connection(("127.0.0.1", 443), timeout=10) as raw_sock:
                ctx.check_hostname = False
                ctx.verify_mode = ssl.CERT_REQUIRED
                with ctx.wrap_socket(raw_sock, server_hostname="ads.example.com") as s:
                    cert = s.getpeercert()
            names = [v for k, v in cert["subjectAltName"]]
            check(names == ["ads.example.com"], "subjectAltName %r" % names)
        except ssl.SSLError as e:
            raise AssertionError("handshake: %s" % e)
        rc, text = s_client(cafile, "-servername", "ads.example.com", "-verify_hostname", "ads.example.com")
        check(rc == 0 and "Verify return code: 0 (ok)" in text, "s_client SNI: %s" % text[-300:])
        rc, text = s_client(cafile, "-servername", "ads.example.com", "-verify_hostname", "other.example.com")
        check(rc != 0 and "hostname mismatch" in text, "s_client other name: %s" % text[-300:])
        rc, text = s_client(cafile, "-noservername", "-verify_ip", "127.0.0.1")
        check(rc == 0 and "CN = localhost" in text, "s_client no SNI: %s" % text[-300:])
        rc, text = s_client(cafile, "-servername", "bad_name.example")
        check(rc != 0 and "unrecognized name" in text, "s_client invalid SNI: %s" % text[-300:])
        for proto in ("-tls1", "-tls1_1"):
            rc, _ = s_client(cafile, "-servername", "a.example", proto)
            check(rc != 0, "%s accepted" % proto)
        r = inst.ctl("status")
        check(r.returncode == 0 and b"HTTPS is answering" in r.stdout, "status: %r" % r.stdout)
    finally:
        inst.stop()


def case_https_long_names_resumption_alpn():
    """Names up to 253 bytes get certificates; a session resumes from its
    ticket; ALPN picks http/1.1, and a client offering only h2 is refused
    with an alert at once."""
    private_ca_folder()
    inst = Instance(option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        cafile = export_ca(inst)
        names = ("x" * 60 + ".example", ".".join(("p" * 63, "q" * 63, "r" * 15)) + ".example",
                 ".".join(("a" * 63, "b" * 63, "c" * 63, "d" * 61)), "xn--bcher-kva.example")
        for host in names:
            got = tls_request(cafile, host)
            check(got == response_for(GIF), "%d-byte name: %d bytes" % (len(host), len(got)))
        sess = os.path.join(inst.dir, "session.pem")
        # A request, and its answer awaited: the session's ticket comes before the answer.
        ask = ("-ign_eof", "-servername", "resume.example")
        rc, text = s_client(cafile, *ask, "-sess_out", sess, input=b"GET / HTTP/1.1\r\n\r\n")
        check(rc == 0 and "New, TLSv1.3" in text, "first handshake: %s" % text[-300:])
        rc, text = s_client(cafile, *ask, "-sess_in", sess, input=b"GET / HTTP/1.1\r\n\r\n")
        check(rc == 0 and "Reused, TLSv1.3" in text, "no resumption: %s" % text[-300:])
        rc, text = s_client(cafile, "-servername", "alpn.example", "-alpn", "h2,http/1.1")
        check(rc == 0 and "ALPN protocol: http/1.1" in text, "ALPN: %s" % text[-300:])
        rc, text = s_client(cafile, "-servername", "alpn.example", "-alpn", "h2")
        check(rc != 0 and "no application protocol" in text, "h2 only: %s" % text[-300:])
    finally:
        inst.stop()


def case_https_switched_by_ctl():
    private_ca_folder()
    inst = Instance().start()
    try:
        inst.wait_serving()
        check(refused(443), "443 open while HTTPS is off")
        r = inst.ctl("https", "on")
        check(r.returncode == 0, "ctl https on: %r" % r.stderr)
        check(wait_port(443, 3), "443 not opened by https on")
        cafile = export_ca(inst)
        check(tls_request(cafile, "ads.example.com") == response_for(GIF), "TLS after https on")
        check(inst.ctl("https", "off").returncode == 0, "ctl https off")
        # Switching restarts the responder with the other bindings: port 80
        # is back within moments.
        end = time.monotonic() + 3
        while not refused(443) and time.monotonic() < end:
            time.sleep(0.05)
        check(refused(443), "443 still open after https off")
        check(wait_port(80, 3), "port 80 back after https off")
        check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "port 80 serves")
    finally:
        inst.stop()


def case_https_port_taken():
    private_ca_folder()
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 443))
    blocker.listen(5)
    inst = Instance(option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "port 80 serves")
        check(inst.proc.poll() is None, "the program ended")
        r = inst.ctl("status")
        check(r.returncode == 0 and b"HTTPS is not answering" in r.stdout, "status: %r" % r.stdout)
    finally:
        blocker.close()
        inst.stop()


def case_https_unusable_ca():
    """A damaged CA file, or a CA folder or file that others could use or that
    is a symbolic link: HTTPS stays off, port 80 serves, status says why, and
    nothing is replaced."""
    damaged = b"-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n"

    def write(path, data, mode):
        with open(path, "wb") as f:
            f.write(data)
        os.chmod(path, mode)

    def folder_elsewhere(folder):
        os.makedirs(folder + ".real", mode=0o700)
        os.symlink(folder + ".real", folder)

    cases = (
        ("damaged file", lambda d, f: (os.makedirs(d, mode=0o700), write(f, damaged, 0o600)), b"the local CA"),
        ("folder open to others", lambda d, f: (os.makedirs(d), os.chmod(d, 0o755)), b"mode 0755"),
        ("key readable by others", lambda d, f: (os.makedirs(d, mode=0o700), write(f, damaged, 0o644)),
         b"mode 0644"),
        ("folder is a symbolic link", lambda d, f: folder_elsewhere(d), b"is a symbolic link"),
    )
    for name, spoil, reason in cases:
        ca_file = private_ca_folder()
        folder = os.path.dirname(ca_file)
        spoil(folder, ca_file)
        before = sorted(os.listdir(folder))
        inst = Instance(option=HTTPS_ON).start()
        try:
            inst.wait_serving()
            check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "%s: port 80 serves" % name)
            time.sleep(0.3)
            check(refused(443), "%s: 443 open" % name)
            r = inst.ctl("status")
            check(r.returncode == 0 and b"HTTPS is not answering: the local CA" in r.stdout and reason in r.stdout,
                  "%s: status: %r" % (name, r.stdout))
            check(inst.ctl("ca", "export").returncode == 1, "%s: exported" % name)
            check(sorted(os.listdir(folder)) == before, "%s: the folder was changed" % name)
            if os.path.exists(ca_file):
                with open(ca_file, "rb") as f:
                    check(f.read() == damaged, "%s: the CA file was replaced" % name)
        finally:
            inst.stop()


def case_https_hostile_clients():
    private_ca_folder()
    # The handshake has as long as the request's headers: DEADLINE seconds.
    inst = Instance(option=HTTPS_ON + b"DEADLINE=5\r\n").start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        cafile = export_ca(inst)

        def closed_after(data):
            with socket.create_connection(("127.0.0.1", 443), timeout=30) as s:
                t0 = time.monotonic()
                s.sendall(data)
                try:
                    while s.recv(4096):
                        pass
                except ConnectionResetError:
                    pass
                return time.monotonic() - t0

        # Bytes that no TLS record starts with (random ones may announce a
        # record and make the server wait for the rest of it).
        check(closed_after(b"\x00garbage" * 50) < 2, "garbage not closed at once")
        check(closed_after(b"GET / HTTP/1.1\r\n\r\n") < 2, "plain HTTP on 443 not closed at once")
        t = closed_after(b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03")
        check(4 <= t <= 8, "stalled handshake closed after %.1f s" % t)
        t = closed_after(b"")
        check(4 <= t <= 8, "silent client closed after %.1f s" % t)
        s = socket.create_connection(("127.0.0.1", 443))
        s.sendall(b"\x16\x03\x01\x02\x00\x01")
        import struct
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()  # reset mid-handshake
        check(tls_request(cafile, "ads.example.com") == response_for(GIF), "TLS still serves")
        check(request(b"GET / HTTP/1.1\r\n\r\n") == response_for(GIF), "port 80 serves")
    finally:
        inst.stop()


def case_https_config_folder_not_there_yet():
    """XDG_CONFIG_HOME names a folder that does not exist yet: it is made."""
    base = tempfile.mkdtemp(prefix="kv-e2e-cfg-")
    os.environ["XDG_CONFIG_HOME"] = os.path.join(base, "not", "there", "yet")
    inst = Instance(option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        cafile = export_ca(inst)
        check(tls_request(cafile, "ads.example.com") == response_for(GIF), "TLS with the new folder")
        folder = os.path.join(os.environ["XDG_CONFIG_HOME"], "kelvimoran")
        check(os.stat(folder).st_mode & 0o777 == 0o700, "folder mode")
    finally:
        inst.stop()


def case_ca_export_never_makes_a_second_ca():
    """While 127.0.0.1:443 serves with another user's CA, ca export makes none
    and says so; the running responder's user gets that one CA."""
    private_ca_folder()
    inst = Instance(option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        served = export_ca(inst)
        other = tempfile.mkdtemp(prefix="kv-e2e-cfg-")
        r = subprocess.run([os.path.join(inst.dir, "kelvimoran-ctl"), "ca", "export"], capture_output=True,
                           timeout=20, env=dict(os.environ, XDG_CONFIG_HOME=other))
        check(r.returncode == 1 and r.stdout == b"" and b"another CA" in r.stderr, "other user's export: %r" % (r,))
        check(not os.path.exists(os.path.join(other, "kelvimoran", "ca.pem")), "a second CA was made")
        with open(served, "rb") as f:
            check(inst.ctl("ca", "export").stdout == f.read(), "the responder's user sees another CA")
    finally:
        inst.stop()


# ---- a real browser trusting the CA after ca install ----------------------------

# Several hosts, one of them longer than the 64 bytes of a certificate's CN.
BROWSER_HOSTS = ("ads.example.com", "pagead2.googlesyndication.test", "b.Tracker.example",
                 "a" * 40 + ".tracking-pixels." + "b" * 20 + ".example")


def private_trust_stores():
    """The system store and its bundle as private copies: the case runs in a
    mount namespace of its own, so ca install changes nothing outside."""
    subprocess.run(["mount", "--make-rprivate", "/"], check=True)
    for folder in ("/usr/local/share/ca-certificates", "/etc/ssl/certs"):
        copy = tempfile.mkdtemp(prefix="kv-e2e-store-")
        if os.path.isdir(folder):
            subprocess.run(["cp", "-rP", folder + "/.", copy], check=True)
        else:
            os.makedirs(folder)
        subprocess.run(["mount", "--bind", copy, folder], check=True)


def browser_loads(home, tag):
    """Loads a page with one banner per host over HTTP and HTTPS in headless
    Chromium; returns {url: "ok" or "error"} and the net errors it logged."""
    work = tempfile.mkdtemp(prefix="kv-e2e-browser-")
    urls = ["%s://%s/banner.gif?%s" % (scheme, host, tag) for host in BROWSER_HOSTS for scheme in ("http", "https")]
    page = os.path.join(work, "page.html")
    with open(page, "w") as f:
        f.write("<html><body><pre id='r'></pre>\n")
        for url in urls:
            f.write("<img src='%s' onload=\"document.getElementById('r').textContent+='ok %s\\n'\" "
                    "onerror=\"document.getElementById('r').textContent+='error %s\\n'\">\n" % (url, url, url))
        f.write("</body></html>\n")
    netlog = os.path.join(work, "netlog.json")
    rules = ", ".join("MAP %s 127.0.0.1" % h for h in BROWSER_HOSTS)
    r = subprocess.run(["chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                        "--disable-background-networking", "--disable-component-update", "--disable-sync",
                        "--user-data-dir=" + os.path.join(work, "profile"), "--host-resolver-rules=" + rules,
                        "--log-net-log=" + netlog, "--dump-dom", "file://" + page],
                       capture_output=True, timeout=120, env=dict(os.environ, HOME=home))
    results = {}
    for line in r.stdout.decode(errors="replace").split("<pre id=\"r\">", 1)[-1].split("</pre>")[0].splitlines():
        word, _, url = line.partition(" ")
        results[url] = word
    check(set(results) == set(urls), "Chromium did not report every banner: %r %s" % (results, r.stderr[-500:]))
    shutil.rmtree(os.path.join(work, "profile"), ignore_errors=True)
    with open(netlog) as f:
        log = f.read()
    return results, log


def case_browser_trusts_after_ca_install():
    private_trust_stores()
    private_ca_folder()
    home = tempfile.mkdtemp(prefix="kv-e2e-home-")
    os.environ["HOME"] = home
    inst = Instance(option=HTTPS_ON).start()
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        with open(export_ca(inst), "rb") as f:
            pem = f.read()
        r = inst.ctl("ca", "install")
        check(r.returncode == 0, "ca install: %r" % (r,))
        check(b"the system store: added" in r.stdout and b"(made it)" in r.stdout, "ca install says: %r" % r.stdout)
        stored = [n for n in os.listdir("/usr/local/share/ca-certificates") if n.startswith("kelvimoran-")]
        check(len(stored) == 1, "system store: %r" % stored)
        with open(os.path.join("/usr/local/share/ca-certificates", stored[0]), "rb") as f:
            check(f.read() == pem, "the system store holds another certificate")
        body = b"".join(pem.splitlines()[1:-1])
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            check(body in b"".join(f.read().splitlines()), "not in the system bundle")
        again = inst.ctl("ca", "install")
        check(again.returncode == 0 and b"already holds" in again.stdout, "second install: %r" % (again,))

        results, log = browser_loads(home, "trusted")
        check(all(v == "ok" for v in results.values()), "after ca install: %r" % results)

        r = inst.ctl("ca", "uninstall")
        check(r.returncode == 0 and b"removed" in r.stdout, "ca uninstall: %r" % (r,))
        check(not [n for n in os.listdir("/usr/local/share/ca-certificates") if n.startswith("kelvimoran-")],
              "left in the system store")
        with open("/etc/ssl/certs/ca-certificates.crt", "rb") as f:
            check(body not in b"".join(f.read().splitlines()), "left in the system bundle")
        listed = subprocess.run(["certutil", "-L", "-d", "sql:" + os.path.join(home, ".pki", "nssdb")],
                                capture_output=True, timeout=20)
        check(listed.returncode == 0 and b"Kelvimoran" not in listed.stdout, "left in the NSS database")

        results, log = browser_loads(home, "untrusted")
        for url, outcome in results.items():
            check(outcome == ("error" if url.startswith("https:") else "ok"), "after ca uninstall: %r" % results)
        check('"net_error":-202' in log.replace(" ", ""), "no authority error (ERR_CERT_AUTHORITY_INVALID) logged")
    finally:
        inst.stop()


def case_ca_install_says_what_it_could_not_do():
    """A user without root and without a usable home: nothing done, each
    store says why, exit 1. Needs the machine's real root for the user."""
    with open("/proc/self/uid_map") as f:
        if f.read().split() != ["0", "0", "4294967295"]:
            return  # inside a user namespace: no other user to become
    inst = Instance()
    try:
        cfg = tempfile.mkdtemp(prefix="kv-e2e-cfg-")
        os.chown(cfg, 65534, 65534)
        os.chmod(inst.dir, 0o755)
        r = subprocess.run(["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            os.path.join(inst.dir, "kelvimoran-ctl"), "ca", "install"], capture_output=True, timeout=30,
                           env=dict(os.environ, XDG_CONFIG_HOME=cfg, HOME="/nonexistent/home"))
        check(r.returncode == 1, "exit code %d: %r" % (r.returncode, r))
        check(b"the system store: not changed, that needs root" in r.stderr, "system store: %r" % r.stderr)
        check(b"the NSS database /nonexistent/home/.pki/nssdb: cannot create it" in r.stderr, "NSS: %r" % r.stderr)
    finally:
        inst.stop()


# ---- statistics (kelvimoran-ctl stats) ----------------------------------------


def stats_json(inst):
    import json
    r = inst.ctl("stats", "--json")
    check(r.returncode == 0, "ctl stats --json: %r %r" % (r.stdout, r.stderr))
    return json.loads(r.stdout)


def drain(s):
    """Reads until the server closes (or resets) the connection."""
    try:
        while s.recv(65536):
            pass
    except OSError:
        pass


def case_stats_count_a_known_mix():
    private_ca_folder()
    inst = Instance(option=HTTPS_ON + b"DEADLINE=1\r\n").start()
    try:
        # Ready when a whole request is answered: a bare probe would be counted.
        end = time.monotonic() + 10 + SLACK
        while True:
            try:
                if request(b"GET / HTTP/1.1\r\nHost: ready.example\r\n\r\n") == response_for(GIF):
                    break
            except OSError:
                pass
            check(time.monotonic() < end, "server did not start")
            time.sleep(0.05)
        cafile = export_ca(inst)
        want = response_for(GIF)
        check(tls_request(cafile, "ready.example", b"GET / HTTP/1.1\r\nHost: ready.example\r\n\r\n") == want,
              "TLS ready")
        for raw in (b"GET /a.gif HTTP/1.1\r\nHost: a.example\r\n\r\n",
                    b"GET /a.gif HTTP/1.1\r\nHost: A.Example\r\n\r\n",
                    b"GET /b.gif HTTP/1.1\r\nHost: b.example:8080\r\n\r\n",
                    b"HEAD / HTTP/1.1\r\nHost: a.example\r\n\r\n",
                    b"POST /click HTTP/1.1\r\nHost: post.example\r\nContent-Length: 5\r\n\r\nhello"):
            check(request(raw) == want, "banner for %r" % raw[:20])
        check(request(b"PUT /x HTTP/1.1\r\nHost: put.example\r\n\r\n") == b"", "PUT unanswered")
        for _ in range(2):
            check(tls_request(cafile, "c.example", b"GET / HTTP/1.1\r\nHost: c.example\r\n\r\n") == want,
                  "TLS banner")
        # A client that does not trust the local CA rejects the certificate.
        import ssl
        raw_sock = socket.create_connection(("127.0.0.1", 443), timeout=10)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        obj = ssl.create_default_context().wrap_bio(incoming, outgoing, server_hostname="d.example")
        rejected = False
        while not rejected:
            try:
                obj.do_handshake()
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLCertVerificationError:
                rejected = True
            out = outgoing.read()
            if out:
                raw_sock.sendall(out)
            if not rejected:
                data = raw_sock.recv(65536)
                check(data, "server closed during the handshake")
                incoming.write(data)
        drain(raw_sock)  # the alert went out; the server closes once it has read it
        raw_sock.close()
        with socket.create_connection(("127.0.0.1", 443), timeout=10) as s:  # not TLS at all
            s.sendall(b"GET / HTTP/1.1\r\n\r\n")
            drain(s)
        with socket.create_connection(("127.0.0.1", 443), timeout=10) as s:  # silent: handshake deadline
            drain(s)
        with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:  # silent: header deadline
            drain(s)
        with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:  # over the header bound
            try:
                s.sendall(b"GET / HTTP/1.1\r\nX-Big: " + b"x" * 70000 + b"\r\n\r\n")
            except OSError:
                pass
            drain(s)
        with socket.create_connection(("127.0.0.1", 80), timeout=10) as s:  # closes mid-request
            s.sendall(b"GET /half HTTP/1.1\r\nHost: half.example\r\n")
            s.shutdown(socket.SHUT_WR)
            drain(s)

        expected = {
            "banners": {"http": 6, "https": 3},
            "requests": {"GET": 7, "HEAD": 1, "POST": 1, "other": 1},
            "unanswered": {"deadline": 1, "evicted": 0, "closed": 1, "too_large": 1},
            "tls": {"completed": 3, "resumed": 0,
                    "failed": {"certificate_rejected": 1, "other_alert": 0, "not_tls": 1, "deadline": 1,
                               "closed": 0, "other_error": 0}},
            "hosts": [{"name": "a.example", "count": 3}, {"name": "c.example", "count": 2},
                      {"name": "ready.example", "count": 2}, {"name": "b.example", "count": 1},
                      {"name": "d.example", "count": 1}, {"name": "post.example", "count": 1}],
        }
        # The server may close a connection before it has counted it (a
        # client's close is seen inside the read): the counts settle.
        end = time.monotonic() + 5 + SLACK
        while True:
            got = stats_json(inst)
            for key in ("started", "started_epoch", "uptime_seconds"):
                check(key in got, "stats without %s: %r" % (key, got))
            got = {k: v for k, v in got.items() if k in expected}
            if got == expected or time.monotonic() > end:
                break
            time.sleep(0.1)
        check(got == expected, "stats %r, want %r" % (got, expected))
        # status's own probe of port 443 may be counted already.
        r = inst.ctl("status")
        text = r.stdout.replace(b"\r\n", b"\n")
        check(r.returncode == 0 and b"UTC: banners 9 (HTTP 6, HTTPS 3), connections without a request " in text and
              b", failed 3\n" in text and
              b"rejected the certificate 1 time" in text and b"kelvimoran-ctl ca install" in text,
              "status: %r" % r.stdout)
        r = inst.ctl("stats")
        check(r.returncode == 0 and b" 3  a.example\n" in r.stdout.replace(b"\r\n", b"\n"),
              "stats text: %r" % r.stdout)
    finally:
        inst.stop()


def case_stats_browser_without_the_ca():
    """A real browser that does not trust the local CA: its rejections are
    counted, with the name it asked for, and status names the fix."""
    private_ca_folder()
    inst = Instance(option=HTTPS_ON).start()
    profile = tempfile.mkdtemp(prefix="kv-e2e-browser-")
    try:
        inst.wait_serving()
        check(wait_port(443, 3), "nothing listens on 443")
        base = stats_json(inst)
        r = subprocess.run(["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--disable-background-networking", "--disable-component-update",
                            "--user-data-dir=" + profile, "--host-resolver-rules=MAP * 127.0.0.1",
                            "--virtual-time-budget=3000", "--dump-dom", "https://banner.browser.example/ad.gif"],
                           capture_output=True, timeout=90)
        check(b"ERR_CERT_AUTHORITY_INVALID" in r.stderr, "browser: %r" % r.stderr[-500:])
        end = time.monotonic() + 5 + SLACK
        while True:
            got = stats_json(inst)
            hosts = {h["name"]: h["count"] for h in got["hosts"]}
            if got["tls"]["failed"]["certificate_rejected"] > 0 and "banner.browser.example" in hosts:
                break
            check(time.monotonic() < end, "no rejection counted: %r" % got)
            time.sleep(0.1)
        check(got["tls"]["completed"] == 0 and got["banners"]["https"] == base["banners"]["https"],
              "a handshake was completed: %r" % got)
        r = inst.ctl("status")
        check(r.returncode == 0 and b"rejected the certificate" in r.stdout and b"kelvimoran-ctl ca install" in r.stdout,
              "status: %r" % r.stdout)
    finally:
        inst.stop()
        shutil.rmtree(profile, ignore_errors=True)


CASES = {name[5:]: fn for name, fn in globals().items() if name.startswith("case_")}
# Under wine: SIGTERM kills the process outright, and the trace is the POSIX shell's.
WINE_SKIP = {"https_unusable_ca", "https_config_folder_not_there_yet",
             "ca_export_never_makes_a_second_ca", "browser_trusts_after_ca_install", "ca_install_says_what_it_could_not_do",
             "sigterm_ends_cleanly", "scan_clock_follows_popup", "posted_1775_pauses_main_thread",
             "sent_1775_has_no_effect"}
if WINE:
    CASES = {k: v for k, v in CASES.items() if k not in WINE_SKIP}
# Cases that change trust stores get a mount namespace of their own too.
MOUNT_CASES = {"browser_trusts_after_ca_install"}


def run_case(name):
    if os.environ.get("KV_SAME_NAMESPACE") != "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    runtime = tempfile.mkdtemp(prefix="kv-e2e-run-")  # mode 0700, the user's own
    os.environ["XDG_RUNTIME_DIR"] = runtime
    try:
        CASES[name]()
    finally:
        shutil.rmtree(runtime, ignore_errors=True)


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "--case":
        run_case(sys.argv[2])
        return 0
    selected = sys.argv[1:] or list(CASES)
    failed = []
    for name in selected:
        t0 = time.monotonic()
        # KV_SAME_NAMESPACE=1: the caller made one private namespace for all
        # cases (wine's server process owns the sockets of wine programs).
        if os.environ.get("KV_SAME_NAMESPACE") == "1":
            unshare = []
        else:
            unshare = ["unshare", "-n"] if os.geteuid() == 0 else ["unshare", "-rn"]
            if name in MOUNT_CASES:
                unshare[-1] = unshare[-1] + "m"
        r = subprocess.run(unshare + [sys.executable, __file__, "--case", name],
                           capture_output=True, text=True, timeout=180)
        ok = r.returncode == 0
        print("%-4s %-36s %.1fs" % ("ok" if ok else "FAIL", name, time.monotonic() - t0))
        if not ok:
            failed.append(name)
            print(r.stdout + r.stderr)
    print("%d cases, %d failed" % (len(selected), len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
