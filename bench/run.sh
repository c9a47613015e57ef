#!/usr/bin/env bash
# Measures the banner responder (the real kelvimoran executable, on port 80)
# against nginx's empty_gif side by side, both in a private network namespace
# with the load generator, a new connection per request: closed loop at 64
# and 1000 connections (requests/s, p50/p99, requests over 2 s, lost, ratios)
# and bursts of 30, 100 and 300 connections opened at once.
# Usage: bench/run.sh (as root, or with sudo; builds what it needs first)
# Environment: KV_BENCH_SECONDS (default 10) per closed-loop measurement,
#   KV_BENCH_ROUNDS (default 20) per burst size, KV_BENCH_FRAMEWORK=1 adds the
#   framework-only GIF server, KV_BENCH_NGINX_CONNECTIONS (default 4096, so that
#   nginx loses nothing at 1000 connections) sets its worker_connections.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KV_BENCH_IN_NETNS:-}" ]; then
  jobs=${KV_JOBS:-2}
  bash scripts/deps.sh
  cmake --preset linux >/dev/null
  cmake --build --preset linux -j "$jobs" --target kelvimoran >/dev/null
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$jobs" --target bench_loadgen bench_gif_server >/dev/null
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # The product needs port 80, and nothing else on the machine may share the
  # loopback with the measurement: everything runs in a new network namespace.
  exec "${sudo_cmd[@]}" unshare -n env KV_BENCH_IN_NETNS=1 \
    KV_BENCH_SECONDS="${KV_BENCH_SECONDS:-10}" KV_BENCH_ROUNDS="${KV_BENCH_ROUNDS:-20}" \
    KV_BENCH_FRAMEWORK="${KV_BENCH_FRAMEWORK:-}" \
    KV_BENCH_NGINX_CONNECTIONS="${KV_BENCH_NGINX_CONNECTIONS:-4096}" bash "$0"
fi

seconds=${KV_BENCH_SECONDS:-10}
rounds=${KV_BENCH_ROUNDS:-20}
loadgen=build/bench/bin/bench_loadgen
ours_port=80
nginx_port=8080
framework_port=8081
for f in build/linux/bin/kelvimoran "$loadgen" build/bench/bin/bench_gif_server assets/pqx.dat; do
  [ -e "$f" ] || { echo "$f missing"; exit 1; }
done
command -v nginx >/dev/null || { echo "nginx missing"; exit 1; }

ip link set lo up
# 1000 connections need more descriptors than the usual soft limit.
ulimit -n "$(ulimit -Hn)"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The product as a user runs it: the executable with pqx.dat beside it.
mkdir -p "$work/ours" "$work/nginx"
cp build/linux/bin/kelvimoran assets/pqx.dat "$work/ours/"
(cd "$work/ours" && exec ./kelvimoran) &
pids+=($!)
ours_pid=$!

# nginx with two workers and its defaults otherwise (listen backlog,
# worker_connections); no access log, as the product writes none.
cat >"$work/nginx/nginx.conf" <<CONF
daemon off;
worker_processes 2;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections $KV_BENCH_NGINX_CONNECTIONS; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / { empty_gif; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)

servers=(ours nginx)
declare -A port=([ours]=$ours_port [nginx]=$nginx_port [framework]=$framework_port)
if [ -n "${KV_BENCH_FRAMEWORK:-}" ]; then
  build/bench/bin/bench_gif_server "$framework_port" 100000 >/dev/null &
  pids+=($!)
  servers+=(framework)
fi

# Wait for every server to answer (the product starts serving about 3 s
# after launch), then check the bytes: ours must be exactly pqx.dat.
for s in "${servers[@]}"; do
  for _ in $(seq 1 150); do
    curl -s -o "$work/$s.gif" "http://127.0.0.1:${port[$s]}/banner.gif" && break
    sleep 0.1
  done
done
cmp -s "$work/ours.gif" assets/pqx.dat || { echo "ours: no answer or not the payload"; exit 1; }
for s in "${servers[@]:1}"; do
  [ "$(stat -c %s "$work/$s.gif")" -eq 43 ] || { echo "$s: body is not 43 bytes"; exit 1; }
done

run() { # server loadgen-args... -> the key=value line, also kept in results.txt
  "$loadgen" -p "${port[$1]}" -l "$1" "${@:2}" | grep '^mode=' | tee -a "$work/results.txt"
  kill -0 "$ours_pid" 2>/dev/null || { echo "the product exited" >&2; exit 1; }
}
field() { # line key -> value
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'
}
lost_detail() { # line -> "n" or "n (kind n, ...)"
  local line=$1 detail="" k v
  for k in refused reset early timeout badstatus other; do
    v=$(field "$line" "$k")
    [ "$v" != 0 ] && detail+="${detail:+, }$k $v"
  done
  echo "$(field "$line" lost)${detail:+ ($detail)}"
}

for s in "${servers[@]}"; do
  "$loadgen" -p "${port[$s]}" -c 16 -d 1 closed >/dev/null
done

echo "Closed loop, a new connection per request, $seconds s each"
printf '%-6s %-10s %11s %9s %9s %10s %9s  %s\n' conns server "requests/s" "p50 ms" "p99 ms" \
  "max ms" "over 2 s" lost
for c in 64 1000; do
  declare -A rps=() p99=()
  nginx_lost=0
  for s in "${servers[@]}"; do
    line=$(run "$s" -c "$c" -d "$seconds" closed)
    rps[$s]=$(field "$line" rps)
    p99[$s]=$(field "$line" p99_ms)
    printf '%-6s %-10s %11s %9s %9s %10s %9s  %s\n' "$c" "$s" "${rps[$s]}" \
      "$(field "$line" p50_ms)" "${p99[$s]}" "$(field "$line" max_ms)" \
      "$(field "$line" slow)" "$(lost_detail "$line")"
    [ "$s" = nginx ] && nginx_lost=$(field "$line" lost)
    sleep 1
  done
  if [ "$nginx_lost" != 0 ]; then
    # With more connections than worker_connections, nginx closes accepted
    # connections that have not sent their request yet to make room.
    echo "       nginx lost requests: worker_connections $KV_BENCH_NGINX_CONNECTIONS is too few" \
      "for $c connections (KV_BENCH_NGINX_CONNECTIONS=4096 lifts it)"
  fi
  awk -v c="$c" -v o="${rps[ours]}" -v n="${rps[nginx]}" -v op="${p99[ours]}" \
    -v np="${p99[nginx]}" 'BEGIN {
      printf "%-6s ours/nginx: requests/s %.2f, p99 %.2f\n", c,
        (n > 0 ? o / n : 0), (np > 0 ? op / np : 0) }'
done

echo
echo "Bursts: all connections opened at once, each round waits for all, $rounds rounds"
printf '%-6s %-10s %11s %16s %15s %9s  %s\n' conns server "slowest ms" "median round ms" \
  "rounds > 200ms" "over 2 s" lost
for b in 30 100 300; do
  for s in "${servers[@]}"; do
    line=$(run "$s" -c "$b" -r "$rounds" burst)
    printf '%-6s %-10s %11s %16s %15s %9s  %s\n' "$b" "$s" "$(field "$line" worst_ms)" \
      "$(field "$line" median_round_max_ms)" "$(field "$line" rounds_over_200ms)" \
      "$(field "$line" slow)" "$(lost_detail "$line")"
    sleep 1
  done
done

echo
echo "Raw results:"
cat "$work/results.txt"
