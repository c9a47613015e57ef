#!/usr/bin/env bash
# Measures kelvimoran-ctl block with a list of 200,000 names on the system
# hosts file, in a private mount namespace (a copy of /etc over /etc): the
# import, list and status, and what the list costs glibc's resolver
# (getent hosts, a name in the list and one not in it, against the same
# lookups with the hand-written file alone).
# Usage: bench/block.sh (as root, or with sudo; builds kelvimoran-ctl first)
# Environment: KV_BLOCK_NAMES (default 200000), KV_BLOCK_LOOKUPS (default 20).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=${KV_JOBS:-2}
cmake --preset linux >/dev/null
cmake --build --preset linux -j "$jobs" --target kelvimoran-ctl >/dev/null
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
exec "${sudo_cmd[@]}" unshare -m --propagation private env KV_BLOCK_NAMES="${KV_BLOCK_NAMES:-200000}" \
  KV_BLOCK_LOOKUPS="${KV_BLOCK_LOOKUPS:-20}" bash -s "$PWD/build/linux/bin/kelvimoran-ctl" <<'EOF'
set -euo pipefail
ctl=$1
work=$(mktemp -d)
trap 'umount /etc 2>/dev/null || true; rm -rf "$work"' EXIT
cp -a /etc "$work/etc"
mount --bind "$work/etc" /etc
printf '127.0.0.1 localhost\n::1 localhost ip6-localhost ip6-loopback\n' > /etc/hosts
seq 1 "$KV_BLOCK_NAMES" | sed 's/^/0.0.0.0 ad/; s/$/.tracker.example.net/' > "$work/list"
# "WALL s (CPU s)" for one run of the command given: on a busy machine the
# processor time tells what the command costs.
seconds() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time "$@" >/dev/null; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%.3f s (CPU %.3f s)", f[1], f[2] + f[3] }'
}
# "WALL ms (CPU ms)" per lookup of name, over KV_BLOCK_LOOKUPS runs of getent.
lookup() {
  local TIMEFORMAT='%R %U %S' t
  t=$({ time for ((i = 0; i < KV_BLOCK_LOOKUPS; i++)); do getent hosts "$1" >/dev/null || true; done; } 2>&1)
  awk -v t="$t" -v n="$KV_BLOCK_LOOKUPS" \
    'BEGIN { split(t, f, " "); printf "%.1f ms (CPU %.1f ms)", f[1] * 1000 / n, (f[2] + f[3]) * 1000 / n }'
}
small_hit=$(lookup localhost); small_miss=$(lookup absent.example.org)
import=$(seconds "$ctl" block import "$work/list")
list=$(seconds "$ctl" block list)
status=$(seconds "$ctl" block status)
big_hit=$(lookup "ad$((KV_BLOCK_NAMES / 2)).tracker.example.net")
big_miss=$(lookup absent.example.org)
size=$(stat -c %s /etc/hosts)
clear=$(seconds "$ctl" block clear)
printf 'names: %d, hosts file: %d bytes\n' "$KV_BLOCK_NAMES" "$size"
printf 'block import: %s   list: %s   status: %s   clear: %s\n' \
  "$import" "$list" "$status" "$clear"
printf 'getent hosts, ms per lookup   hand-written file: hit %s, miss %s   with the list: hit %s, miss %s\n' \
  "$small_hit" "$small_miss" "$big_hit" "$big_miss"
EOF
