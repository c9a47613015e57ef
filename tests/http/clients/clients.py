"""Checks the echo server with Python's http.client: GET, POST with a body,
HEAD and many requests in parallel. Usage: clients.py PORT"""
import concurrent.futures
import http.client
import sys

port = int(sys.argv[1])


def request(method, path, body=None, headers=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, resp.reason, dict(resp.getheaders()), data
    finally:
        conn.close()


def expect(name, actual, wanted):
    if actual != wanted:
        raise SystemExit(f"{name}: expected {wanted!r}, got {actual!r}")


status, reason, headers, body = request("GET", "/p/q.txt?k=v")
expect("GET status", (status, reason), (200, "OK"))
expect("GET headers", headers, {"Server": "Kelvimoran/1.0", "Content-Type": "text/plain",
                                "Content-Length": str(len(body)), "Connection": "close"})
expect("GET body", body.decode(),
       f"method=GET\npath=/p/q.txt\nversion=HTTP/1.1\nhost=127.0.0.1:{port}\nparam=k=v\nraw=k=v\n")

status, _, headers, body = request("POST", "/post?q=1", body=b"a=1&b=2",
                                   headers={"Content-Type": "application/x-www-form-urlencoded"})
expect("POST status", status, 200)
expect("POST body", body.decode(),
       f"method=POST\npath=/post\nversion=HTTP/1.1\nhost=127.0.0.1:{port}\n"
       "param=a=1\nparam=b=2\r\nq=1\nraw=a=1&b=2\r\nq=1\n")

# HEAD: the server sends the body too; http.client reads none for HEAD.
status, _, headers, body = request("HEAD", "/head")
expect("HEAD status", status, 200)
expect("HEAD body", body, b"")
expect("HEAD length", int(headers["Content-Length"]) > 0, True)

with concurrent.futures.ThreadPoolExecutor(max_workers=20) as pool:
    results = list(pool.map(lambda i: request("GET", f"/par/{i}"), range(200)))
expect("parallel statuses", {r[0] for r in results}, {200})
expect("parallel paths", sorted(r[3].decode().splitlines()[1] for r in results),
       sorted(f"path=/par/{i}" for i in range(200)))
print("python http.client: all checks passed")
