#!/usr/bin/env bash
# Measures the 32-bit Windows executable under wine with the load generator
# (closed loop, a new connection per request), in a private network namespace,
# side by side with a bare Winsock reference server under the same wine (a few
# threads blocking in accept, one send of the product's own response bytes,
# close): requests/s, p50/p99 and the product's ratio to the reference at 64
# and 1000 connections. Also prints the product's address space (VmSize,
# VmPeak), resident memory and threads before and after, and the peaks while
# it runs. A measurement, not a test.
# Usage: bench/wine_load.sh [connections (64 and 1000)] [seconds (10)]
#   as root or with sudo; needs build/mingw32 and the bench preset's
#   bench_loadgen built first; builds the reference server itself.
# Environment: KV_BENCH_BARE_THREADS (default 4) accepting threads of the
#   reference server.
set -euo pipefail
cd "$(dirname "$0")/.."

bare=build/mingw32/bench/winsock_bare_server.exe
if [ -z "${KV_BENCH_IN_NETNS:-}" ]; then
  if [ ! -e "$bare" ] || [ bench/winsock_bare_server.cpp -nt "$bare" ]; then
    mkdir -p "$(dirname "$bare")"
    i686-w64-mingw32-g++-posix -std=c++20 -O2 -Wall -Wextra -Wshadow -static \
      -o "$bare" bench/winsock_bare_server.cpp -lws2_32
  fi
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # wine's server owns the sockets of wine programs, so it is started in
  # the namespace too (by wine-env.sh below).
  exec "${sudo_cmd[@]}" unshare -n env KV_BENCH_IN_NETNS=1 \
    KV_BENCH_BARE_THREADS="${KV_BENCH_BARE_THREADS:-4}" bash "$0" "$@"
fi

read -ra counts <<<"${1:-64 1000}"
seconds=${2:-10}
loadgen=build/bench/bin/bench_loadgen
ours_port=80
bare_port=8080
for f in build/mingw32/bin/kelvimoran.exe "$bare" "$loadgen" assets/pqx.dat; do
  [ -e "$f" ] || { echo "$f missing"; exit 1; }
done

ip link set lo up
ulimit -n "$(ulimit -Hn)"
source scripts/wine-env.sh
wineserver -k 2>/dev/null || true

work=$(mktemp -d)
cp build/mingw32/bin/kelvimoran.exe "$bare" assets/pqx.dat "$work/"
wine "$work/kelvimoran.exe" &
pid=$!
trap 'kill $pid $KV_XVFB_PID 2>/dev/null || true; wineserver -k 2>/dev/null || true
      wait 2>/dev/null || true; rm -rf "$work"' EXIT

get() ( # port -> the raw response to one GET, on stdout
  exec 3<>"/dev/tcp/127.0.0.1/$1"
  printf 'GET /banner.gif HTTP/1.1\r\nHost: ads.example.com\r\nConnection: close\r\n\r\n' >&3
  cat <&3
)

# The responder starts about 3 s after the process, wine adds its own start.
for _ in $(seq 300); do
  get "$ours_port" >"$work/ours.http" 2>/dev/null && [ -s "$work/ours.http" ] && break
  sleep 0.1
done
size=$(stat -c %s assets/pqx.dat)
tail -c "$size" "$work/ours.http" | cmp -s - assets/pqx.dat ||
  { echo "ours: no answer or not the payload"; exit 1; }

# The reference answers with the product's own bytes, header and body.
wine "$work/$(basename "$bare")" "$bare_port" "$work/ours.http" \
  "$KV_BENCH_BARE_THREADS" >/dev/null &
for _ in $(seq 300); do
  get "$bare_port" >"$work/bare.http" 2>/dev/null && [ -s "$work/bare.http" ] && break
  sleep 0.1
done
cmp -s "$work/ours.http" "$work/bare.http" ||
  { echo "bare: no answer or not the product's bytes"; exit 1; }

usage() {
  printf '%-7s %s\n' "$1" "$(grep -E '^(VmPeak|VmSize|VmRSS|Threads):' /proc/$pid/status | tr -s ' \t' ' ' | paste -sd,)"
}
field() { # line key -> value
  tr ' ' '\n' <<<"$1" | awk -F= -v k="$2" '$1 == k { print $2 }'
}

usage before
for port in "$ours_port" "$bare_port"; do
  "$loadgen" -p "$port" -c 16 -d 1 closed >/dev/null
done

# Peaks while the load runs, sampled every 0.1 s: threads and address space.
touch "$work/running"
(
  threads=0 vm=0
  while [ -e "$work/running" ]; do
    read -r t v < <(awk '/^Threads:/ {t = $2} /^VmSize:/ {v = $2} END {print t, v}' /proc/$pid/status)
    [ "$t" -gt "$threads" ] && threads=$t
    [ "$v" -gt "$vm" ] && vm=$v
    sleep 0.1
  done
  echo "peak    Threads: $threads, VmSize: $vm kB"
) >"$work/peaks" &
sampler=$!

echo "Closed loop under wine, a new connection per request, $seconds s each;" \
  "bare: $KV_BENCH_BARE_THREADS Winsock threads blocking in accept"
printf '%-6s %-10s %11s %9s %9s %10s %9s  %s\n' conns server "requests/s" "p50 ms" "p99 ms" \
  "max ms" "over 2 s" lost
for c in "${counts[@]}"; do
  declare -A rps=() p99=()
  for s in ours bare; do
    [ "$s" = ours ] && port=$ours_port || port=$bare_port
    line=$("$loadgen" -p "$port" -c "$c" -d "$seconds" -l "$s" closed | grep '^mode=')
    echo "$line" >>"$work/results.txt"
    rps[$s]=$(field "$line" rps)
    p99[$s]=$(field "$line" p99_ms)
    printf '%-6s %-10s %11s %9s %9s %10s %9s  %s\n' "$c" "$s" "${rps[$s]}" \
      "$(field "$line" p50_ms)" "${p99[$s]}" "$(field "$line" max_ms)" \
      "$(field "$line" slow)" "$(field "$line" lost)"
    kill -0 "$pid" 2>/dev/null || { echo "the product exited"; exit 1; }
    sleep 1
  done
  awk -v c="$c" -v o="${rps[ours]}" -v b="${rps[bare]}" -v op="${p99[ours]}" \
    -v bp="${p99[bare]}" 'BEGIN {
      printf "%-6s ours/bare: requests/s %.2f, p99 %.2f\n", c,
        (b > 0 ? o / b : 0), (bp > 0 ? op / bp : 0) }'
done
rm "$work/running"
wait $sampler
echo
cat "$work/peaks"
usage after
sleep 3
usage 3s-later
echo
echo "Raw results:"
cat "$work/results.txt"
