#!/usr/bin/env bash
# Runs real HTTP clients (curl, Python's http.client, wrk) against the echo
# server given as $1 on loopback and checks their answers. Bounded in time.
set -euo pipefail
server=${1:?usage: run.sh path/to/http_echo_server}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then kill "$pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
check() { # name, expected, actual
  if [ "$2" == "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    printf 'FAIL %s\n--- expected\n%s\n--- actual\n%s\n' "$1" "$2" "$3"
  fi
}

"$server" 240 >"$work/port" &
pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  sleep 0.1
done
port=$(head -n1 "$work/port")
[ -n "$port" ] || { echo "server did not start"; exit 1; }
base="http://127.0.0.1:$port"

# curl: GET, POST with a body, HEAD (whose body comes too; curl stops at the header).
check "curl GET" "$(printf 'method=GET\npath=/a/b.gif\nversion=HTTP/1.1\nhost=127.0.0.1:%s\nparam=x=1\nparam=y=two words\nraw=x=1&y=two+words' "$port")" \
  "$(curl -sS --max-time 10 "$base/a/b.gif?x=1&y=two+words")"
check "curl POST" "$(printf 'method=POST\npath=/form\nversion=HTTP/1.1\nhost=127.0.0.1:%s\nparam=a=1\nparam=b=%%\nraw=a=1&b=%%25' "$port")" \
  "$(curl -sS --max-time 10 --data 'a=1&b=%25' "$base/form")"
check "curl HEAD status" "200" \
  "$(curl -sS --max-time 10 -I -o /dev/null -w '%{http_code}' "$base/h")"
check "curl HTTP/1.0" "200 text/plain" \
  "$(curl -sS --max-time 10 --http1.0 -o /dev/null -w '%{http_code} %{content_type}' "$base/")"
check "curl parallel" "50" \
  "$(seq 1 50 | xargs -P 10 -I{} curl -sS --max-time 20 "$base/n{}" | grep -c '^method=GET$')"

# Python's http.client.
if python3 "$here/clients.py" "$port"; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL python http.client"
fi

# wrk: every response must be a 2xx; one request per connection.
wrk -t2 -c32 -d2s --timeout 5s -H "Connection: close" "$base/w" >"$work/wrk.txt" 2>&1 || true
requests=$(awk '/requests in/ {print $1}' "$work/wrk.txt")
non2xx=$(awk '/Non-2xx/ {print $NF}' "$work/wrk.txt")
if [ -n "$requests" ] && [ "$requests" -gt 100 ] && [ -z "$non2xx" ]; then
  passed=$((passed + 1))
else
  failed=$((failed + 1))
  echo "FAIL wrk"; cat "$work/wrk.txt"
fi

curl -sS --max-time 10 -o /dev/null "$base/quit" || true
wait "$pid" || { failed=$((failed + 1)); echo "FAIL server exit status"; }
pid=

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
