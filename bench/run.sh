#!/usr/bin/env bash
# Measures the GIF server built on the HTTP server against nginx's empty_gif
# on loopback with wrk, one request per connection, at 64 and 512
# connections; prints requests/s, p50 and p99 latency and the ratio.
# Usage: bench/run.sh [path/to/bench_gif_server] (default: the bench preset's, built first)
# Environment: KV_BENCH_SECONDS (default 10) per measurement.
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/bench/bin/bench_gif_server}
seconds=${KV_BENCH_SECONDS:-10}
if [ $# -eq 0 ]; then
  bash scripts/deps.sh
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "${KV_JOBS:-2}" --target bench_gif_server >/dev/null
fi
[ -x "$server" ] || { echo "$server missing"; exit 1; }
command -v wrk >/dev/null || { echo "wrk missing"; exit 1; }
command -v nginx >/dev/null || { echo "nginx missing"; exit 1; }

work=$(mktemp -d)
ours_pid=
nginx_pid=
cleanup() {
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

# nginx in the foreground with a private configuration.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port backlog=4096;
    location / { empty_gif; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

"$server" 0 $((seconds * 8 + 60)) >"$work/ours.port" &
ours_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ours.port" ] && curl -s -o /dev/null "http://127.0.0.1:$nginx_port/" && break
  sleep 0.1
done
ours_port=$(head -n1 "$work/ours.port")

# Both serve a 43-byte transparent GIF (nginx's differs from ours in three
# colour-index bytes); ours must be exactly the payload.
gif=47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b
curl -s "http://127.0.0.1:$ours_port/x.gif" >"$work/ours.gif"
curl -s "http://127.0.0.1:$nginx_port/x.gif" >"$work/nginx.gif"
[ "$(od -An -v -tx1 "$work/ours.gif" | tr -d ' \n')" = "$gif" ] || { echo "ours: wrong body"; exit 1; }
[ "$(stat -c %s "$work/nginx.gif")" -eq 43 ] || { echo "nginx: body is not 43 bytes"; exit 1; }

# wrk's latency figures in milliseconds.
to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'
}

measure() { # name port connections -> "rps p50 p99 errors"
  local out=$work/wrk-$1-$3.txt
  wrk -t2 -c"$3" -d"${seconds}s" --timeout 10s --latency -H "Connection: close" \
    "http://127.0.0.1:$2/banner.gif" >"$out" 2>&1 || true
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print "connect=" $4 " timeout=" $10}' "$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") ${errors:-none}"
}

# Warm both up briefly.
wrk -t2 -c16 -d1s -H "Connection: close" "http://127.0.0.1:$ours_port/" >/dev/null 2>&1 || true
wrk -t2 -c16 -d1s -H "Connection: close" "http://127.0.0.1:$nginx_port/" >/dev/null 2>&1 || true

printf '%-6s %-6s %12s %10s %10s  %s\n' conns server "requests/s" "p50 ms" "p99 ms" "socket errors"
for c in 64 512; do
  read -r o_rps o_p50 o_p99 o_err < <(measure ours "$ours_port" "$c")
  read -r n_rps n_p50 n_p99 n_err < <(measure nginx "$nginx_port" "$c")
  printf '%-6s %-6s %12s %10s %10s  %s\n' "$c" ours "$o_rps" "$o_p50" "$o_p99" "$o_err"
  printf '%-6s %-6s %12s %10s %10s  %s\n' "$c" nginx "$n_rps" "$n_p50" "$n_p99" "$n_err"
  awk -v o="$o_rps" -v n="$n_rps" -v c="$c" 'BEGIN { if (n > 0) printf "%-6s ratio ours/nginx: %.2f\n", c, o / n }'
done
