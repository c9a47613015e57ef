#!/usr/bin/env bash
# Measures the 32-bit Windows executable under wine with the load generator
# (closed loop, a new connection per request), in a private network namespace,
# and prints the wine process's address space (VmSize, VmPeak), resident
# memory and threads before and after, and the peaks while it runs. A measurement, not a test.
# Usage: bench/wine_load.sh [connections (1000)] [seconds (10)]
#   as root or with sudo; needs build/mingw32 and the bench preset's
#   bench_loadgen built first.
set -euo pipefail
cd "$(dirname "$0")/.."

if [ -z "${KV_BENCH_IN_NETNS:-}" ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  # wine's server owns the sockets of wine programs, so it is started in
  # the namespace too (by wine-env.sh below).
  exec "${sudo_cmd[@]}" unshare -n env KV_BENCH_IN_NETNS=1 bash "$0" "$@"
fi

connections=${1:-1000}
seconds=${2:-10}
loadgen=build/bench/bin/bench_loadgen
for f in build/mingw32/bin/kelvimoran.exe "$loadgen" assets/pqx.dat; do
  [ -e "$f" ] || { echo "$f missing"; exit 1; }
done

ip link set lo up
ulimit -n "$(ulimit -Hn)"
source scripts/wine-env.sh
wineserver -k 2>/dev/null || true

work=$(mktemp -d)
cp build/mingw32/bin/kelvimoran.exe assets/pqx.dat "$work/"
wine "$work/kelvimoran.exe" &
pid=$!
trap 'kill $pid $KV_XVFB_PID 2>/dev/null || true; wineserver -k 2>/dev/null || true
      wait 2>/dev/null || true; rm -rf "$work"' EXIT

# The responder starts about 3 s after the process, wine adds its own start.
for _ in $(seq 300); do
  (exec 3<>/dev/tcp/127.0.0.1/80) 2>/dev/null && break
  sleep 0.1
done

usage() {
  printf '%-7s %s\n' "$1" "$(grep -E '^(VmPeak|VmSize|VmRSS|Threads):' /proc/$pid/status | tr -s ' \t' ' ' | paste -sd,)"
}
usage before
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
) &
sampler=$!
"$loadgen" -p 80 -c "$connections" -d "$seconds" -l kelvimoran.exe closed
rm "$work/running"
wait $sampler
usage after
sleep 3
usage 3s-later
