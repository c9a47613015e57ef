#!/usr/bin/env bash
# Runs bench/wine_idle.py against build/mingw32/bin in a private network
# namespace with wine's server inside it. A measurement, not a test.
# Usage: bench/wine_idle.sh [idle connections] [seconds] [silent connections]
#   as root or with sudo; needs build/mingw32 built first.
set -euo pipefail
cd "$(dirname "$0")/.."
sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
exec "${sudo_cmd[@]}" unshare -n bash -c '
  set -euo pipefail
  ip link set lo up
  source scripts/wine-env.sh
  wineserver -k 2>/dev/null || true
  KV_WINE=1 KV_BIN=${KV_BIN:-build/mingw32/bin} python3 bench/wine_idle.py "$@"
' bash "$@"
