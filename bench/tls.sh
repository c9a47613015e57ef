#!/usr/bin/env bash
# TLS benchmark: the GIF server behind the TLS intercept against nginx
# serving empty_gif over TLS with an ECDSA P-256 certificate, side by side,
# on loopback: a new TLS connection per request at 64 connections, first
# with wrk, then with bench_tls_loadgen in two modes, full handshakes and
# handshakes that resume the session of the connection before (TLS 1.3
# tickets on both sides, no server-side session cache); handshakes
# (requests) per second, p50 and p99 latency, the servers' processor time
# per handshake and the ratios. Then the cost of the first request to a new
# host (minting) and the leaf cache's memory at 1024 hosts.
# Usage: bench/tls.sh [path/to/bench_tls_server [path/to/bench_tls_loadgen]]
# (default: the bench preset's, built first). Environment: KV_BENCH_SECONDS
# (default 10), KV_TLS_CONNECTIONS (default 64).
set -euo pipefail
cd "$(dirname "$0")/.."
server=${1:-build/bench/bin/bench_tls_server}
loadgen=${2:-$(dirname "$server")/bench_tls_loadgen}
seconds=${KV_BENCH_SECONDS:-10}
connections=${KV_TLS_CONNECTIONS:-64}
if [ $# -eq 0 ]; then
  bash scripts/deps.sh
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "${KV_JOBS:-2}" --target bench_tls_server bench_tls_loadgen >/dev/null
fi
[ -x "$server" ] || { echo "$server missing"; exit 1; }
[ -x "$loadgen" ] || { echo "$loadgen missing"; exit 1; }
for tool in wrk nginx openssl curl; do
  command -v "$tool" >/dev/null || { echo "$tool missing"; exit 1; }
done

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

# nginx: an ECDSA P-256 certificate for localhost, TLS 1.2 and 1.3, no
# session cache, session tickets with keys in memory, like ours.
mkdir -p "$work/nginx"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost -keyout "$work/nginx/key.pem" -out "$work/nginx/cert.pem" \
  2>/dev/null
nginx_port=$(free_port)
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
    listen 127.0.0.1:$nginx_port ssl backlog=4096;
    ssl_certificate $work/nginx/cert.pem;
    ssl_certificate_key $work/nginx/key.pem;
    ssl_protocols TLSv1.2 TLSv1.3;
    ssl_session_cache none;
    ssl_session_tickets on;
    location / { empty_gif; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!

"$server" serve 0 $((seconds * 4 + 60)) >"$work/ours.port" &
ours_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/ours.port" ] && curl -sk -o /dev/null "https://localhost:$nginx_port/" && break
  sleep 0.1
done
ours_port=$(head -n1 "$work/ours.port")

gif=47494638396101000100800000000000ffffff21f90401000000002c00000000010001000002024401003b
curl -sk "https://localhost:$ours_port/x.gif" >"$work/ours.gif"
[ "$(od -An -v -tx1 "$work/ours.gif" | tr -d ' \n')" = "$gif" ] || { echo "ours: wrong body"; exit 1; }
[ "$(curl -sk "https://localhost:$nginx_port/x.gif" | wc -c)" -eq 43 ] || { echo "nginx: no GIF"; exit 1; }

to_ms() {
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u);
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000;
    printf "%.2f", n }'
}

# The host name "localhost" is sent as the server name: ours answers from
# its leaf cache, the steady state of a browser's repeat requests.
measure() { # name port -> "rps p50 p99 errors"
  local out=$work/wrk-$1.txt
  wrk -t2 -c"$connections" -d"${seconds}s" --timeout 10s --latency -H "Connection: close" \
    "https://localhost:$2/banner.gif" >"$out" 2>&1 || true
  local rps p50 p99 errors
  rps=$(awk '/^Requests\/sec:/ {print $2}' "$out")
  p50=$(awk '$1 == "50%" {print $2}' "$out")
  p99=$(awk '$1 == "99%" {print $2}' "$out")
  errors=$(awk '/Socket errors:/ {gsub(",", ""); print "connect=" $4 " read=" $6 " timeout=" $10}' "$out")
  echo "$rps $(to_ms "$p50") $(to_ms "$p99") ${errors:-none}"
}

wrk -t2 -c16 -d1s -H "Connection: close" "https://localhost:$ours_port/" >/dev/null 2>&1 || true
wrk -t2 -c16 -d1s -H "Connection: close" "https://localhost:$nginx_port/" >/dev/null 2>&1 || true

printf '%-6s %-6s %14s %10s %10s  %s\n' conns server "handshakes/s" "p50 ms" "p99 ms" "socket errors"
read -r o_rps o_p50 o_p99 o_err < <(measure ours "$ours_port")
read -r n_rps n_p50 n_p99 n_err < <(measure nginx "$nginx_port")
printf '%-6s %-6s %14s %10s %10s  %s\n' "$connections" ours "$o_rps" "$o_p50" "$o_p99" "$o_err"
printf '%-6s %-6s %14s %10s %10s  %s\n' "$connections" nginx "$n_rps" "$n_p50" "$n_p99" "$n_err"
awk -v o="$o_rps" -v n="$n_rps" -v c="$connections" \
  'BEGIN { if (n > 0) printf "%-6s ratio ours/nginx: %.2f\n", c, o / n }'

# Full and resumed handshakes, each server in turn, same client. Beside the
# rates, the server's own processor time (user and system, all its threads or
# processes) per answered handshake: on a shared machine it varies less than
# the rates.
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p"; }
cpu_ticks() { # pids -> user + system clock ticks
  local total=0 pid
  for pid in "$@"; do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
hz=$(getconf CLK_TCK)
echo
printf '%-8s %-6s %14s %10s %10s %8s %16s\n' mode server "handshakes/s" "p50 ms" "p99 ms" lost \
  "cpu us/handshake"
for mode in full resumed; do
  declare -A rps=()
  for side in ours nginx; do
    port=$ours_port
    pids=$ours_pid
    if [ "$side" = nginx ]; then
      port=$nginx_port
      pids="$nginx_pid $(pgrep -P "$nginx_pid" | tr '\n' ' ')"
    fi
    # shellcheck disable=SC2086 # a list of pids
    before=$(cpu_ticks $pids)
    line=$("$loadgen" "$port" "$seconds" "$connections" "$mode" "$side")
    # shellcheck disable=SC2086
    after=$(cpu_ticks $pids)
    rps[$side]=$(field rps <<<"$line")
    cpu=$(awk -v t=$((after - before)) -v hz="$hz" -v n="$(field answered <<<"$line")" \
      'BEGIN { if (n > 0) printf "%.0f", t * 1e6 / hz / n; else print "-" }')
    printf '%-8s %-6s %14s %10s %10s %8s %16s\n' "$mode" "$side" "${rps[$side]}" \
      "$(field p50_ms <<<"$line")" "$(field p99_ms <<<"$line")" "$(field lost <<<"$line")" "$cpu"
  done
  awk -v o="${rps[ours]}" -v n="${rps[nginx]}" -v m="$mode" \
    'BEGIN { if (n > 0) printf "%-8s ratio ours/nginx: %.2f\n", m, o / n }'
done
echo

"$server" mint 1024
