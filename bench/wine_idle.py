#!/usr/bin/env python3
"""What idle connections cost the 32-bit Windows executable under wine: the
context switches of its threads over an interval with
many silent connections open, and the time a real request takes while 2048
silent connections are open. A measurement, not a test.

Usage: bench/wine_idle.sh [idle connections (1000)] [seconds (10)] [silent (2048)]
(the wrapper makes the private network namespace and starts wine in it).
"""
import glob
import os
import resource
import socket
import sys
import time

sys.dont_write_bytecode = True
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import e2e  # noqa: E402

PROBE = b"GET /x HTTP/1.1\r\n\r\n"


def switches(pid):
    """Voluntary plus involuntary context switches over the process's threads."""
    total = 0
    for status in glob.glob("/proc/%d/task/*/status" % pid):
        try:
            with open(status, "rb") as f:
                for line in f:
                    if line.startswith((b"voluntary_ctxt_switches", b"nonvoluntary_ctxt_switches")):
                        total += int(line.split()[1])
        except OSError:
            pass  # the thread ended meanwhile
    return total


def threads(pid):
    return len(os.listdir("/proc/%d/task" % pid))


def open_silent(count, into):
    while len(into) < count:
        into.append(socket.create_connection(("127.0.0.1", 80), timeout=10))


def timed_request():
    t0 = time.monotonic()
    try:
        answer = e2e.request(PROBE, timeout=30)
    except OSError as e:
        return time.monotonic() - t0, "failed: %s" % e
    ok = answer.startswith(b"HTTP/1.1 200")
    return time.monotonic() - t0, "answered" if ok else "wrong answer"


def main():
    idle = int(sys.argv[1]) if len(sys.argv) > 1 else 1000
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 10.0
    silent = int(sys.argv[3]) if len(sys.argv) > 3 else 2048
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    inst = e2e.Instance().start()
    try:
        inst.wait_serving()
        pid = inst.proc.pid
        conns = []
        open_silent(idle, conns)
        time.sleep(3.0)  # the pool settles
        before = switches(pid)
        time.sleep(seconds)
        print("idle %d connections, %.0f s: context switches %d, threads %d"
              % (idle, seconds, switches(pid) - before, threads(pid)), flush=True)
        open_silent(silent, conns)
        time.sleep(1.0)
        for round_ in range(3):
            took, what = timed_request()
            print("silent %d connections: real request %.3f s (%s), threads %d"
                  % (len(conns), took, what, threads(pid)), flush=True)
        for c in conns:
            c.close()
    finally:
        inst.stop()


if __name__ == "__main__":
    main()
